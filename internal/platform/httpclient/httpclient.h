// The HTTP client for every outgoing call of the server (webhooks, AI
// providers, the release feed, plugins).
//
// Rules every request follows:
//   - only http and https, redirects included (at most `max_redirects`; a
//     303, and a 301 or 302 after POST, turn the request into a GET without
//     body; 307 and 308 resend it);
//   - no proxy, whatever the environment says;
//   - no "Expect: 100-continue", no default Content-Type or Accept header;
//   - header names and values with CR, LF or NUL are refused;
//   - error texts never show the user-info part (user:password@) of a URL.
//
// Time limits: `timeout` bounds the whole exchange (connecting, sending,
// headers and body; for HeadersOnly, up to the final headers);
// `header_timeout` bounds the wait for the final headers only. The caller's
// context cancels the exchange at once when it is done.
//
// Errors read like Go's net/http client errors, `Post "http://host/p":
// <reason>`. A cancelled context gives an error wrapping its Err(), so
// errors::Is(err, ctx::ErrCanceled) holds; a time-out of the client or of
// the context wraps ctx::ErrDeadlineExceeded.
//
// A Client is immutable and thread-safe; one may serve any number of
// requests at once. Each request uses its own connection.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/netaddr/netaddr.h"
#include "internal/platform/timefmt/timefmt.h"

namespace nabix::httpclient {

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

// The value of the first header called `name` (compared without regard to
// ASCII case); "" when there is none.
std::string HeaderValue(const Headers& headers, std::string_view name);

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;  // sent when not empty, or always for POST, PUT and PATCH
};

// Go's http.NewRequest: checks that the method is a token and that the URL
// parses (Go's url.Parse), else fails with `net/http: invalid method "x"` or
// the parse error (`parse "http://[::1": missing ']' in host`). A URL that
// parses but has no usable scheme fails later, when sent.
Result<Request> NewRequest(std::string method, std::string url, std::string body = "");

struct Response {
  int status = 0;    // of the final answer
  Headers headers;   // of the final answer, in the order received
  std::string body;  // the whole body (Do only)
  std::string url;   // the URL of the final answer, after redirects
};

struct Options {
  timefmt::Duration timeout{0};         // the whole exchange; 0: no limit
  timefmt::Duration header_timeout{0};  // until the final headers; 0: no limit
  // Setting up each connection, TLS handshake included; 0: libcurl's default.
  timefmt::Duration connect_timeout{0};
  bool follow_redirects = true;
  int max_redirects = 10;
  // Asked before each redirect is followed, with the absolute URL it leads
  // to; an error stops the transfer, which fails with the error's message.
  // Empty: every redirect is followed.
  std::function<Error(std::string_view url)> check_redirect;
  // For URLs that outside text names: every connection's address is checked
  // as it opens (each DNS answer, each redirect hop), and one in a
  // special-purpose range (loopback, private, link-local, …; see
  // netaddr::SpecialRange) is refused with "refused to connect to <address>
  // (<range>)" unless `allowed_networks` holds it.
  bool public_addresses_only = false;
  netaddr::RangeSet allowed_networks;
  // Only https, redirects included: an http URL or a redirect to one fails
  // without a request.
  bool https_only = false;
  // A PEM file of certificate authorities this client trusts in addition to
  // the system's; empty: the system's alone. A file that cannot be read
  // fails every https request.
  std::string ca_file;
};

// Receives a streamed answer. Either function may return false to stop the
// transfer early; the call then succeeds with what was received.
struct StreamHandlers {
  // Once, when the final status and headers are in (body still empty).
  std::function<bool(const Response& response)> on_response;
  // For each piece of the body as it arrives.
  std::function<bool(std::string_view chunk)> on_data;
};

class Client {
 public:
  explicit Client(Options options = {});

  // Sends `request` and reads the whole answer.
  Result<Response> Do(const ctx::Context& ctx, const Request& request) const;

  // Sends `request` and returns once the final status and headers are in;
  // the body is never read. The status alone decides, as for webhooks.
  Result<Response> HeadersOnly(const ctx::Context& ctx, const Request& request) const;

  // Sends `request` and hands the answer to `handlers` as it arrives. The
  // returned response has the final status and headers, and no body.
  Result<Response> Stream(const ctx::Context& ctx, const Request& request,
                          const StreamHandlers& handlers) const;

  const Options& options() const { return options_; }

 private:
  enum class Mode { kWholeBody, kHeadersOnly, kStream };
  Result<Response> Perform(const ctx::Context& ctx, const Request& request, Mode mode,
                           const StreamHandlers* handlers) const;

  Options options_;
};

// `url` without its user-info part: "http://user:pw@host/p" gives
// "http://host/p". The user-info is everything up to the last "@" of the
// authority (after "//", up to the first "/", "?" or "#"), as Go's url.Parse
// reads it; this holds also for text that fails to parse as a URL.
std::string RedactURL(std::string_view url);

// Test hook: a PEM file of certificate authorities that every client trusts
// in addition to the system's (for a TLS server on loopback). Empty turns it
// off. Not for production use.
void SetExtraCAFileForTesting(std::string path);

}  // namespace nabix::httpclient
