/*
 * Gives plugin scripts blocking HTTP GET and POST calls. Both members build a request, pass it to
 * Send, which streams the body into memory under a size cap, and turn the text into a script value
 * with Answer. Error text passes through Redacted before a script sees it, so queries and
 * credentials in the URL are not echoed. The response status is not consulted, and a body is
 * answered alike for any status.
 */
#include "internal/plugin/host_http.h"

#include <fmt/core.h>

#include "internal/platform/json/json.h"
#include "internal/platform/text/text.h"
#include "internal/plugin/sandbox.h"
#include "internal/plugin/values.h"

namespace nabix::plugin {
namespace {

using js::Args;
using js::HostValue;

// The search resumes after the inserted text, so a replacement that contains `from` is not
// replaced again and the loop ends.
void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty() || from == to) return;
  for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size()) {
    text.replace(pos, from.size(), to);
  }
}

// `url` without user-info, query and fragment.
std::string BareURL(std::string_view url) {
  std::string bare = httpclient::RedactURL(url);
  if (size_t cut = bare.find_first_of("?#"); cut != std::string::npos) bare.resize(cut);
  return bare;
}

// The client's error text with every form of `url` it may hold (as given,
// without user-info, quoted or not) shown bare.
std::string Redacted(std::string message, const std::string& url) {
  const std::string bare = BareURL(url);
  const std::string redacted = httpclient::RedactURL(url);
  std::string escaped = text::Quote(redacted);  // how the client quotes a "%w" in a URL
  ReplaceAll(escaped, "%w", "%25w");
  // Quoted forms are replaced as a whole because quoting may escape characters, and a search for
  // the plain URL would then miss them. The URL as given goes before its shorter redacted form. A
  // URL ending in p?k=1#x is left ending in p.
  ReplaceAll(message, escaped, text::Quote(bare));
  for (const std::string& form : {url, redacted}) {
    ReplaceAll(message, text::Quote(form), text::Quote(bare));
    ReplaceAll(message, form, bare);
  }
  return message;
}

// Sends `request` with the clock paused and answers the body, cut off with
// an error past the cap; an error after the headers keeps what was read.
Result<std::string> Send(const HostContext& host, const httpclient::Request& request) {
  std::string body;
  bool answered = false;
  bool too_large = false;
  httpclient::StreamHandlers handlers;
  handlers.on_response = [&](const httpclient::Response&) {
    answered = true;
    return true;
  };
  handlers.on_data = [&](std::string_view chunk) {
    // Written as a subtraction because body never grows past the cap, so the right side cannot
    // wrap below zero. A body of exactly the cap is accepted; one byte more stops the stream.
    if (chunk.size() > kMaxHttpBodyBytes - body.size()) {
      too_large = true;
      return false;
    }
    body.append(chunk);
    return true;
  };
  Error err;
  host.WithSlowIO([&] {
    auto response = host.http_client->Stream(host.RunContext(), request, handlers);
    if (!response.ok()) err = response.error();
  });
  // Tested before err, since stopping the stream from on_data may itself be reported as an error,
  // and the size is the cause worth telling.
  if (too_large) return errors::New("response body exceeds 32 MiB");
  if (err && !answered) return errors::New(Redacted(err.message(), request.url));
  return body;
}

// The text decides the type, not the Content-Type header: a body of 5 becomes the number 5, while
// hello is not JSON and comes back as a string.
HostValue Answer(const std::string& body) {
  auto parsed = json::Parse(body, json::Numbers::kFloat64);
  if (parsed.ok()) return FromJSON(*parsed);
  return HostValue(body);
}

Error Failed(std::string_view what, const Error& cause) {
  return errors::Errorf("HTTP {} request failed: {}", what, cause.message());
}

}  // namespace

httpclient::Options PluginHTTPOptions(const netaddr::RangeSet& allowed_networks,
                                      timefmt::Duration timeout) {
  httpclient::Options o;
  o.timeout = timeout;
  o.follow_redirects = true;
  o.max_redirects = 10;
  o.public_addresses_only = true;
  o.allowed_networks = allowed_networks;
  return o;
}

js::ObjectSpec HttpMembers(const HostContext* host) {
  js::ObjectSpec http;
  http.Function("Get", [host](const Args& args) -> Result<HostValue> {
    auto url = args.String(0);
    if (!url.ok()) return url.error();
    auto request = httpclient::NewRequest("GET", *url);
    // A request that cannot be built may quote the URL in its error, so this text is redacted
    // here; Send does the same for its own errors.
    if (!request.ok()) return Failed("Get", errors::New(Redacted(request.error().message(), *url)));
    auto body = Send(*host, *request);
    if (!body.ok()) return Failed("Get", body.error());
    return Answer(*body);
  });
  http.Function("Post", [host](const Args& args) -> Result<HostValue> {
    auto url = args.String(0);
    if (!url.ok()) return url.error();
    auto value = args.Host(1);
    if (!value.ok()) return value.error();
    auto encoded = json::MarshalStrict(ToJSON(*value));
    auto request = httpclient::NewRequest("POST", *url, encoded.ok() ? *encoded : "");
    if (!request.ok()) {
      return Failed("Post", errors::New(Redacted(request.error().message(), *url)));
    }
    request->headers.push_back({"Content-Type", "application/json"});
    auto body = Send(*host, *request);
    if (!body.ok()) return Failed("Post", body.error());
    return Answer(*body);
  });
  return http;
}

}  // namespace nabix::plugin
