// Outgoing webhooks: every bus event is offered to the active rows of
// `webhook_endpoints`; each endpoint subscribed to the event gets one JSON
// POST, signed with its secret when it has one, with up to three tries.
//
// The body is {"data":…,"event":…,"timestamp":…}: compact, keys sorted at
// every level, "<", ">" and "&" escaped, the timestamp the publish time in
// RFC 3339 UTC with whole seconds. For "options.updated" the two options
// holding credentials (site_ai_config, cloud_site_token) are left out of the
// data, as the options listing leaves them out.
//
// Headers: Content-Type "application/json", User-Agent
// "Nabix-Webhook-Dispatcher/1.0", X-CMS-Event (the name), X-CMS-Delivery (a
// random UUID, the same for every try) and, with a secret, X-CMS-Signature
// "sha256=" + hex HMAC-SHA256 of the body bytes.
//
// Tries: a 2xx status is success (the body is never read); after a failed
// try the next comes 100 ms, then 200 ms later. Deliveries run on a bounded
// pool of their own, so they never hold a bus worker; a full pool drops the
// delivery with a log line. Log lines never show a URL's user-info part, and
// never the secret.
//
// Thread-safety: Dispatch may run on several bus workers at once. The
// dispatcher must outlive the bus's workers (close the bus first), and
// Shutdown must come before the database closes.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/bus/eventbus/eventbus.h"
#include "internal/database/handle.h"
#include "internal/models/models.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/executor/executor.h"
#include "internal/platform/httpclient/httpclient.h"

namespace nabix::webhook {

// Where the endpoints come from: the active rows, in the database's order.
using EndpointSource = std::function<Result<std::vector<models::WebhookEndpoint>>()>;

// The active rows of webhook_endpoints, read through `read` on each call.
// `read` must outlive the returned function.
EndpointSource ActiveEndpoints(db::ReadPool& read);

struct Options {
  std::size_t workers = 16;           // deliveries running at once
  std::size_t queue_capacity = 1024;  // deliveries waiting for a worker
};

class Dispatcher {
 public:
  // `client` carries the time-out of one try (start-up gives 5 s).
  Dispatcher(EndpointSource endpoints, httpclient::Client client, Options options = {});
  // Shuts down at once (see Shutdown).
  ~Dispatcher();

  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Subscribes Dispatch to every event ("*").
  void RegisterToEventBus(bus::EventBus& bus);

  // Reads the endpoints and queues one delivery for each endpoint subscribed
  // to the event; does not wait for them. A failed read is logged as
  // "[Webhook] Failed to query webhook endpoints: <error>".
  void Dispatch(const bus::Event& event);

  // Stops taking deliveries, lets queued and running ones go on until
  // `timeout`, then cancels those still running (their HTTP calls and waits
  // end at once) and joins the pool. Returns the pool's error when queued
  // deliveries had to be dropped. Later calls return at once.
  Error Shutdown(std::chrono::milliseconds timeout);

 private:
  void Deliver(const ctx::Context& stop, const bus::Event& event,
               const models::WebhookEndpoint& endpoint) const;

  EndpointSource endpoints_;
  const httpclient::Client client_;
  executor::Executor pool_;
};

// True when the endpoint's `events` text, a JSON list of texts, holds "*" or
// the event name under Unicode simple case folding. Empty text, text that is
// not such a list (null, "*", [1], ["*",1]) and no match give false.
bool IsSubscribed(std::string_view events, std::string_view event_name);

// The exact body bytes for `event`; fails (as the Go encoder does) on a NaN
// or infinite number in the data.
Result<std::string> BuildBody(const bus::Event& event);

// "sha256=" followed by the lower-case hex HMAC-SHA256 of `body` keyed with
// `secret`.
std::string Sign(std::string_view secret, std::string_view body);

}  // namespace nabix::webhook
