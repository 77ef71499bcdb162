/*
 * Turns each bus event into signed HTTP POSTs to the endpoints subscribed to it. Dispatch runs on
 * a bus worker: it reads the endpoints, filters them by their event list and submits one task for
 * each match to the dispatcher's own pool. On a pool thread, Deliver builds the body and signature
 * once and then makes the tries, watching the pool's stop context between them. A failure is
 * logged and goes no further, so neither the publisher nor the other endpoints notice it.
 */
#include "internal/bus/webhook/webhook.h"

#include <array>
#include <utility>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "internal/bus/events.h"
#include "internal/database/mapper.h"
#include "internal/options/keys.h"
#include "internal/platform/json/json.h"
#include "internal/platform/log/log.h"
#include "internal/platform/text/text.h"
#include "internal/platform/timefmt/timefmt.h"
#include "internal/platform/uuid/uuid.h"

namespace nabix::webhook {
namespace {

using namespace std::chrono_literals;

constexpr int kAttempts = 3;
// Indexed by the try just failed, minus one, so it needs at least kAttempts - 1 entries; raising
// kAttempts alone would read past the end.
constexpr std::chrono::milliseconds kRetryWaits[] = {100ms, 200ms};

std::string DeliveryID() { return uuid::New(); }

// An error text with the raw URL (as Go's %q shows it) replaced by the URL
// without user-info.
std::string RedactIn(const std::string& message, std::string_view url) {
  std::string quoted = text::Quote(url);
  std::string shown = text::Quote(httpclient::RedactURL(url));
  std::string out = message;
  // The search resumes after the inserted text, so a replacement that contains the searched text
  // cannot make the loop endless.
  for (size_t pos = 0; (pos = out.find(quoted, pos)) != std::string::npos; pos += shown.size()) {
    out.replace(pos, quoted.size(), shown);
  }
  return out;
}

}  // namespace

EndpointSource ActiveEndpoints(db::ReadPool& read) {
  return [&read]() -> Result<std::vector<models::WebhookEndpoint>> {
    return db::From<models::WebhookEndpoint>(read).Where("active = ?", true).Find();
  };
}

bool IsSubscribed(std::string_view events, std::string_view event_name) {
  if (events.empty()) return false;
  auto parsed = json::Parse(events);
  if (!parsed.ok() || !parsed->is_array()) return false;
  // A match does not end the loop, because a later item that is not text must still void the whole
  // list.
  bool match = false;
  for (const auto& item : *parsed) {
    if (!item.is_string()) return false;  // the whole list fails to decode
    const std::string& name = item.get_ref<const std::string&>();
    match = match || name == "*" || text::EqualFold(name, event_name);
  }
  return match;
}

Result<std::string> BuildBody(const bus::Event& event) {
  // Works on a copy: the payload is shared with the other handlers of the event, which must still
  // see the keys erased below.
  json::Value data = *event.data;
  if (event.name == bus::kOptionsUpdated && data.is_object()) {
    // Credentials never reach an endpoint, not even masked.
    for (std::string_view key : options::kCredentialKeys) data.erase(std::string(key));
  }
  json::Value body = json::Value::object();
  body["data"] = std::move(data);
  body["event"] = event.name;
  body["timestamp"] = timefmt::FormatRFC3339(event.timestamp.UTC());
  return json::MarshalStrict(body);
}

std::string Sign(std::string_view secret, std::string_view body) {
  // Sized for the largest digest OpenSSL has; SHA-256 fills 32 bytes, so the result is 7 + 64 = 71
  // characters long.
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(body.data()), body.size(), mac, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "sha256=";
  for (unsigned int i = 0; i < len; ++i) {
    // The high half comes first: the byte 0xaf is written "af".
    out.push_back(kHex[mac[i] >> 4]);
    out.push_back(kHex[mac[i] & 0xf]);
  }
  return out;
}

Dispatcher::Dispatcher(EndpointSource endpoints, httpclient::Client client, Options options)
    : endpoints_(std::move(endpoints)),
      client_(std::move(client)),
      pool_(executor::Options{.log_prefix = "[Webhook]",
                              .workers = options.workers,
                              .queue_capacity = options.queue_capacity,
                              .thread_name = "webhook"}) {}

// The deadline is already reached, so queued deliveries get no extra time. The tasks hold `this`,
// so the pool has to stop before the members they use are destroyed.
Dispatcher::~Dispatcher() { pool_.Shutdown(ctx::Clock::now()); }

void Dispatcher::RegisterToEventBus(bus::EventBus& bus) {
  bus.SubscribeAsync("*", [this](const bus::Event& event) { Dispatch(event); });
}

Error Dispatcher::Shutdown(std::chrono::milliseconds timeout) { return pool_.Shutdown(timeout); }

void Dispatcher::Dispatch(const bus::Event& event) {
  // Read anew for each event on the bus worker's thread, so a changed endpoint row counts from the
  // next event on.
  auto endpoints = endpoints_();
  if (!endpoints.ok()) {
    log::Printf("[Webhook] Failed to query webhook endpoints: {}\n", endpoints.error());
    return;
  }
  for (models::WebhookEndpoint& endpoint : *endpoints) {
    if (!IsSubscribed(endpoint.events.raw, event.name)) continue;
    std::string shown_url = httpclient::RedactURL(endpoint.url);
    // The task owns copies of the event and the endpoint, since both the caller's event and this
    // vector may be gone when it runs.
    bool queued = pool_.Submit(
        [this, event, endpoint](const ctx::Context& stop) { Deliver(stop, event, endpoint); });
    // A refused task costs only this endpoint its delivery; the loop goes on with the others.
    if (!queued) {
      log::Printf("[Webhook] Delivery queue is full, dropping event '{}' for {}\n", event.name,
                  shown_url);
    }
  }
}

void Dispatcher::Deliver(const ctx::Context& stop, const bus::Event& event,
                         const models::WebhookEndpoint& endpoint) const {
  const std::string shown_url = httpclient::RedactURL(endpoint.url);
  auto body = BuildBody(event);
  if (!body.ok()) {
    log::Printf("[Webhook] Failed to marshal payload for {}: {}\n", shown_url, body.error());
    return;
  }
  // Id and signature are made before the loop, so a receiver can recognise a repeated try by its
  // unchanged id.
  const std::string delivery_id = DeliveryID();
  const std::string signature = endpoint.secret.empty() ? "" : Sign(endpoint.secret, *body);

  Error last_error;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    auto request = httpclient::NewRequest("POST", endpoint.url, *body);
    // A request that cannot be built would fail the same way again, so this ends the delivery
    // without using up the tries.
    if (!request.ok()) {
      log::Printf("[Webhook] Error building request for {}: {}\n", shown_url,
                  RedactIn(request.error().message(), endpoint.url));
      return;
    }
    request->headers = {{"Content-Type", "application/json"},
                        {"User-Agent", "Nabix-Webhook-Dispatcher/1.0"},
                        {"X-CMS-Event", event.name},
                        {"X-CMS-Delivery", delivery_id}};
    if (!signature.empty()) request->headers.push_back({"X-CMS-Signature", signature});

    auto response = client_.HeadersOnly(stop, *request);
    if (response.ok() && response->status >= 200 && response->status <= 299) return;
    // Keeps only the latest try's transport error; an answer with a status outside 2xx resets it
    // to an empty Error.
    last_error = response.ok() ? Error() : response.error();
    if (stop.Done()) return;  // shutting down: no further try, no failure line
    // The first failure waits 100 ms, the second 200 ms and the third not at all. A stop during
    // the wait ends the delivery quietly.
    if (attempt < kAttempts && stop.WaitFor(kRetryWaits[attempt - 1])) return;
  }
  log::Printf("[Webhook] Failed to deliver event '{}' to {} after {} attempts (err: {})\n",
              event.name, shown_url, kAttempts, last_error);
}

}  // namespace nabix::webhook
