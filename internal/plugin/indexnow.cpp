/*
 * Submits page URLs to the IndexNow search endpoints, by a JSON POST for a list or a GET for a
 * single URL, and offers both to scripts. A publish call cleans up host, key and URLs, copies the
 * endpoints in use, and tries them in turn through SendSearchRequest until one accepts.
 * PublishIndexNowBoth runs the two ways one after the other and fails only when both did. The
 * script members at the end convert arguments and results around these functions. The endpoints
 * are the only shared state and are guarded by a mutex.
 */
#include "internal/plugin/indexnow.h"

#include <fmt/core.h>

#include <mutex>

#include "internal/platform/json/json.h"
#include "internal/platform/text/text.h"
#include "internal/plugin/host_http.h"
#include "internal/plugin/sandbox.h"

namespace nabix::plugin {
namespace {

using js::Args;
using js::HostValue;

// Added to the success message for HTTP 202 only, where the request has been accepted but its
// processing is not finished.
constexpr std::string_view kAsyncSuffix = "，必应已接收并将异步执行密钥验证与索引";

// Held just while the endpoints are copied or replaced, so no request runs under the lock.
std::mutex endpoints_mu;
SearchEndpoints endpoints_in_use;  // guarded by endpoints_mu

// Trimmed, without a leading "https://" and then "http://", cut at the
// first "/" and then at the first ":".
std::string BareHost(std::string_view host) {
  std::string h = text::TrimSpace(host);
  if (h.starts_with("https://")) h.erase(0, 8);
  if (h.starts_with("http://")) h.erase(0, 7);
  h = h.substr(0, h.find('/'));
  return h.substr(0, h.find(':'));
}

std::string KeyLocation(std::string_view given, const std::string& host, const std::string& key) {
  std::string location = text::TrimSpace(given);
  if (!location.empty()) return location;
  return fmt::format("https://{}/{}.txt", host, key);
}

std::string Suffix(int status) { return status == 202 ? std::string(kAsyncSuffix) : ""; }

// An error from here means that no request could be built or no answer came. An HTTP error status
// is a normal reply, which the callers judge.
Result<SearchReply> Send(const SearchNetwork& network, std::string method, std::string url,
                         std::string body, httpclient::Headers headers) {
  auto request = httpclient::NewRequest(std::move(method), std::move(url), std::move(body));
  if (!request.ok()) return request.error();
  request->headers = std::move(headers);
  return SendSearchRequest(network, *request);
}

// The nested record of PublishBoth, with capitalised keys. It holds the key and the raw answer,
// which ScriptResult leaves out.
js::MapPtr ResultRecord(const IndexNowResult& r) {
  auto urls = js::NewList();
  for (const std::string& u : r.urls) urls->push_back(u);
  auto m = js::NewMap();
  (*m)["Success"] = r.success;
  (*m)["StatusCode"] = int64_t{r.status_code};
  (*m)["Endpoint"] = r.endpoint;
  (*m)["Message"] = r.message;
  (*m)["Host"] = r.host;
  (*m)["Key"] = r.key;
  (*m)["URLs"] = urls;
  if (!r.raw.empty()) (*m)["Raw"] = r.raw;
  return m;
}

// One way's outcome inside PublishBoth's map. A failed way has an empty result and its error text;
// one that got through has an empty error text, so a script can test either field.
js::MapPtr WayRecord(const Result<IndexNowResult>& r) {
  auto m = js::NewMap();
  (*m)["success"] = r.ok() && r->success;
  (*m)["result"] = r.ok() ? HostValue(ResultRecord(*r)) : HostValue();
  (*m)["error"] = r.ok() ? std::string() : r.error().message();
  return m;
}

// What Publish and PublishGet return: lower-case keys, without the key or the raw answer.
HostValue ScriptResult(const IndexNowResult& r) {
  auto urls = js::NewList();
  for (const std::string& u : r.urls) urls->push_back(u);
  auto m = js::NewMap();
  (*m)["success"] = r.success;
  (*m)["status_code"] = int64_t{r.status_code};
  (*m)["endpoint"] = r.endpoint;
  (*m)["message"] = r.message;
  (*m)["host"] = r.host;
  (*m)["urls"] = urls;
  return m;
}

// Built anew for each call, because the run context belongs to the script run in progress; through
// it a cancelled run also ends its request.
SearchNetwork Network(const HostContext* host) {
  SearchNetwork network;
  if (host->fetch_allowed_networks) network.allowed_networks = *host->fetch_allowed_networks;
  network.cancel = host->RunContext();
  return network;
}

struct OneURL {
  std::string site, key, url, location;
};

// Host, key and URL in their text forms, then the key location.
Result<OneURL> OneURLArgs(const Args& args) {
  auto site = args.String(0);
  if (!site.ok()) return site.error();
  auto key = args.String(1);
  if (!key.ok()) return key.error();
  auto url = args.String(2);
  if (!url.ok()) return url.error();
  auto location = OptionalTextArg(args, 3);
  if (!location.ok()) return location.error();
  return OneURL{std::move(*site), std::move(*key), std::move(*url), std::move(*location)};
}

// Publish's URLs: an array's non-empty texts, a non-empty text, else none.
Result<std::vector<std::string>> URLsArg(const Args& args) {
  auto value = args.Host(2);
  if (!value.ok()) return value.error();
  std::vector<std::string> urls;
  // Items that are not strings are passed over without an error: ["/a", "", 5] gives just "/a". If
  // nothing is left, PublishIndexNowURLs reports the empty list.
  if (const js::ListPtr* list = value->AsList(); list && *list) {
    for (const HostValue& item : **list) {
      if (const std::string* s = item.AsString(); s && !s->empty()) urls.push_back(*s);
    }
  } else if (const std::string* s = value->AsString(); s && !s->empty()) {
    urls.push_back(*s);
  }
  return urls;
}

}  // namespace

// Returns a copy, so a publish call works with one set of endpoints even if they are replaced
// meanwhile.
SearchEndpoints SearchEndpointsInUse() {
  std::lock_guard lock(endpoints_mu);
  return endpoints_in_use;
}

void SetSearchEndpointsForTesting(SearchEndpoints endpoints) {
  std::lock_guard lock(endpoints_mu);
  endpoints_in_use = std::move(endpoints);
}

// Sends one request and returns status and body, the body cut at kMaxSearchReplyBytes. The timeout
// holds for each request, so a publish that tries both endpoints may take twice as long, and
// PublishIndexNowBoth, with up to four requests, four times.
Result<SearchReply> SendSearchRequest(const SearchNetwork& network,
                                      const httpclient::Request& request) {
  const httpclient::Client client(PluginHTTPOptions(network.allowed_networks, network.timeout));
  SearchReply reply;
  bool answered = false;
  httpclient::StreamHandlers handlers;
  handlers.on_response = [&](const httpclient::Response& response) {
    answered = true;
    reply.status = response.status;
    return true;
  };
  handlers.on_data = [&](std::string_view chunk) {
    // Cannot wrap below zero, since no more than the remaining room is ever appended. With 10
    // bytes left, a chunk of 25 adds 10 and asks for the transfer to stop; a chunk of exactly 10
    // stops it as well.
    const size_t room = kMaxSearchReplyBytes - reply.body.size();
    reply.body.append(chunk.substr(0, room));
    return chunk.size() < room;
  };
  auto response = client.Stream(network.cancel, request, handlers);
  // Once a status has arrived, a broken or stopped transfer still counts as an answer: the status
  // decides the outcome, and the body is only quoted in messages. An error is returned only if
  // nothing came back.
  if (!response.ok() && !answered) return response.error();
  if (response.ok()) reply.status = response->status;
  return reply;
}

// Makes a URL absolute and gives its path one uniform escaping. A blank URL gives an empty string,
// which callers treat as no URL.
std::string NormalizeIndexNowURL(std::string_view url, std::string_view host) {
  std::string absolute = text::TrimSpace(url);
  if (absolute.empty()) return "";
  if (!absolute.starts_with("http://") && !absolute.starts_with("https://")) {
    std::string_view rest = absolute;
    if (rest.starts_with('/')) rest.remove_prefix(1);
    absolute = fmt::format("https://{}/{}", host, rest);
  }
  auto parsed = text::ParseURL(absolute);
  // What cannot be parsed is sent as it stands, so that the endpoint judges it.
  if (!parsed.ok()) return absolute;
  // The path is decoded and the stored escaped form dropped, so String escapes it afresh: a path
  // given raw and the same path given percent-encoded end up alike. If decoding fails, the path
  // stays as parsed.
  if (auto decoded = text::PathUnescape(parsed->path)) parsed->path = std::move(*decoded);
  parsed->escaped_path.clear();
  return parsed->String();
}

// Submits a list in one POST. An endpoint that cannot be reached or answers with an unlisted
// status gives way to the next one; 200 and 202 end the call with success, and 400, 403, 422 and
// 429 end it with an error at once.
Result<IndexNowResult> PublishIndexNowURLs(const SearchNetwork& network, std::string_view host_arg,
                                           std::string_view key_arg,
                                           const std::vector<std::string>& urls,
                                           std::string_view key_location_arg) {
  const std::string host = BareHost(host_arg);
  const std::string key = text::TrimSpace(key_arg);
  if (host.empty()) return errors::New("IndexNow 提交失败: host 不能为空");
  if (key.empty()) return errors::New("IndexNow 提交失败: key 不能为空");
  if (urls.empty()) return errors::New("IndexNow 提交失败: urlList 不能为空");
  std::vector<std::string> normalized;
  for (const std::string& u : urls) {
    // Blank entries are dropped here, so the count in the success message can be lower than the
    // number of URLs passed in.
    if (std::string n = NormalizeIndexNowURL(u, host); !n.empty()) normalized.push_back(n);
  }
  const std::string key_location = KeyLocation(key_location_arg, host, key);

  // The body is built once, before the loop, because both endpoints get the same text.
  json::OrderedValue payload = json::OrderedValue::object();
  payload["host"] = host;
  payload["key"] = key;
  payload["keyLocation"] = key_location;
  payload["urlList"] = json::OrderedValue::array();
  for (const std::string& n : normalized) payload["urlList"].push_back(n);
  const std::string body = json::MarshalOrdered(payload);

  const SearchEndpoints endpoints = SearchEndpointsInUse();
  Error last;
  for (const std::string& endpoint : {endpoints.indexnow, endpoints.bing}) {
    auto reply = Send(network, "POST", endpoint, body,
                      {{"Content-Type", "application/json; charset=utf-8"},
                       {"User-Agent", std::string(kIndexNowUserAgent)}});
    if (!reply.ok()) {
      last = errors::Wrapf(reply.error(), "请求 {} 异常: %w", endpoint);
      continue;
    }
    const std::string raw = text::TrimSpace(reply->body);
    const int status = reply->status;
    switch (status) {
      case 200:
      case 202:
        return IndexNowResult{
            .status_code = status,
            .endpoint = endpoint,
            .message = fmt::format("已向 {} 成功推送 {} 个 URL (HTTP {}){}", endpoint,
                                   normalized.size(), status, Suffix(status)),
            .host = host,
            .key = key,
            .urls = normalized,
            .raw = raw,
        };
      // These four statuses speak about the request itself, its key, host or rate, so the same
      // body is not sent on to the second endpoint.
      case 400:
        return errors::New("IndexNow 请求格式无效 (HTTP 400): " + raw);
      case 403:
        return errors::New("IndexNow 密钥验证失败 (HTTP 403: Key not valid): 必应在 " +
                           key_location + " 验证该密钥未通过");
      case 422:
        return errors::New(
            "IndexNow 提交的 URL 域名与 host 不匹配 (HTTP 422: Host mismatch): host 为 " + host);
      case 429:
        return errors::New("IndexNow 提交频率超限 (HTTP 429: Too many requests)");
      default:
        // Kept, not returned, so that the next endpoint gets its turn. If that one fails too, its
        // error replaces this one.
        last = errors::New(
            fmt::format("IndexNow 端点 {} 响应异常 (HTTP {}): {}", endpoint, status, raw));
    }
  }
  return last;
}

// Submits one URL in the query string. It asks the endpoints in the opposite order to the POST
// way, and any status but 200 or 202 moves on to the next, with no status that ends the call
// early.
Result<IndexNowResult> PublishIndexNowURLGET(const SearchNetwork& network,
                                             std::string_view host_arg, std::string_view key_arg,
                                             std::string_view url_arg,
                                             std::string_view key_location_arg) {
  const std::string host = BareHost(host_arg);
  const std::string key = text::TrimSpace(key_arg);
  const std::string url = text::TrimSpace(url_arg);
  if (host.empty()) return errors::New("IndexNow GET 提交失败: host 不能为空");
  if (key.empty()) return errors::New("IndexNow GET 提交失败: key 不能为空");
  const std::string normalized = NormalizeIndexNowURL(url, host);
  if (normalized.empty()) return errors::New("IndexNow GET 提交失败: url 规范化后为空");
  const std::string key_location = KeyLocation(key_location_arg, host, key);
  // All three values are escaped, because the submitted URL may hold "?" and "&" of its own, which
  // would otherwise end its parameter early.
  const std::string query =
      fmt::format("?url={}&key={}&keyLocation={}", text::QueryEscape(normalized),
                  text::QueryEscape(key), text::QueryEscape(key_location));

  const SearchEndpoints endpoints = SearchEndpointsInUse();
  Error last;
  for (const std::string& endpoint : {endpoints.bing, endpoints.indexnow}) {
    const std::string request_url = endpoint + query;
    auto reply =
        Send(network, "GET", request_url, "", {{"User-Agent", std::string(kIndexNowUserAgent)}});
    if (!reply.ok()) {
      last = errors::Wrapf(reply.error(), "GET 请求 {} 异常: %w", request_url);
      continue;
    }
    const std::string raw = text::TrimSpace(reply->body);
    const int status = reply->status;
    if (status == 200 || status == 202) {
      return IndexNowResult{
          .status_code = status,
          .endpoint = request_url,
          .message = fmt::format("已通过 IndexNow 官方方式一 (HTTP GET) 成功向 {} 提交 (HTTP {}){}",
                                 request_url, status, Suffix(status)),
          .host = host,
          .key = key,
          .urls = {normalized},
          .raw = raw,
      };
    }
    last = errors::New(
        fmt::format("IndexNow GET 端点 {} 响应异常 (HTTP {}): {}", request_url, status, raw));
  }
  return last;
}

// Runs both ways even when the first succeeds, so the URL may be submitted twice. The map is
// complete in every case and is returned along with the error.
std::pair<js::MapPtr, Error> PublishIndexNowBoth(const SearchNetwork& network,
                                                 std::string_view host, std::string_view key,
                                                 std::string_view url,
                                                 std::string_view key_location) {
  const auto get = PublishIndexNowURLGET(network, host, key, url, key_location);
  const auto post = PublishIndexNowURLs(network, host, key, {std::string(url)}, key_location);
  auto m = js::NewMap();
  (*m)["url"] = std::string(url);
  (*m)["method_1_get"] = WayRecord(get);
  (*m)["method_2_post"] = WayRecord(post);
  Error err;
  // One success is enough for no error; a caller that needs to know which way failed must look at
  // the two inner records.
  if (!get.ok() && !post.ok()) {
    err = errors::New(fmt::format("IndexNow 两种提交方式均失败: GET({}); POST({})",
                                  get.error().message(), post.error().message()));
  }
  return {m, err};
}

// Null and undefined count as left out, so that a script can pass null for the key location and
// still get the default one.
Result<std::string> OptionalTextArg(const js::Args& args, size_t i) {
  if (i >= args.size() || args.IsUndefinedOrNull(i)) return std::string();
  return args.String(i);
}

// Argument errors are returned before a request goes out. The lambdas keep the bare pointer, so
// the context must outlive the runtime that holds these members.
js::ObjectSpec IndexNowMembers(const HostContext* host) {
  // Host, key and URL (or URLs) from the arguments, then the key location.
  js::ObjectSpec spec;
  spec.Function("Publish", [host](const Args& args) -> Result<HostValue> {
    auto site = args.String(0);
    if (!site.ok()) return site.error();
    auto key = args.String(1);
    if (!key.ok()) return key.error();
    auto urls = URLsArg(args);
    if (!urls.ok()) return urls.error();
    auto location = OptionalTextArg(args, 3);
    if (!location.ok()) return location.error();
    auto r = PublishIndexNowURLs(Network(host), *site, *key, *urls, *location);
    if (!r.ok()) return r.error();
    return ScriptResult(*r);
  });
  spec.Function("PublishGet", [host](const Args& args) -> Result<HostValue> {
    auto a = OneURLArgs(args);
    if (!a.ok()) return a.error();
    auto r = PublishIndexNowURLGET(Network(host), a->site, a->key, a->url, a->location);
    if (!r.ok()) return r.error();
    return ScriptResult(*r);
  });
  spec.Function("PublishBoth", [host](const Args& args) -> Result<HostValue> {
    auto a = OneURLArgs(args);
    if (!a.ok()) return a.error();
    auto [m, err] = PublishIndexNowBoth(Network(host), a->site, a->key, a->url, a->location);
    // The map is dropped here: when both ways fail the script gets the error, whose text holds
    // both causes.
    if (err) return err;
    return HostValue(m);
  });
  return spec;
}

}  // namespace nabix::plugin
