/*
 * Binds the site to a cloud centre, by browser authorization or by a typed bind code, and reports
 * or drops that binding. Both ways end in one exchange that trades the code for a site token, kept
 * in the options store and later sent as the bearer of the status check. The browser way takes two
 * calls in order: the start leaves a random state in memory and the callback must bring it back
 * before it expires, so a restart in between ends the attempt. Each base URL passes the trust
 * anchors' check before a request or link is built on it.
 */
#include "internal/web/controllers/admin/cloud_client_controller.h"

#include <openssl/rand.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/options/keys.h"
#include "internal/options/store.h"
#include "internal/platform/http/bind.h"
#include "internal/platform/httpclient/httpclient.h"
#include "internal/platform/json/json.h"
#include "internal/platform/log/log.h"
#include "internal/platform/text/text.h"
#include "internal/platform/uuid/uuid.h"
#include "internal/web/middlewares/auth.h"
#include "internal/web/reply.h"

namespace nabix::admin {

namespace {

using nlohmann::json;
using OrderedJSON = nlohmann::ordered_json;
namespace reply = web::reply;
using namespace std::chrono_literals;

constexpr std::string_view kDefaultSiteName = "orvane Site";
// Upper bound on the token bytes that CloudTokenPrefix shows.
constexpr size_t kMaxPrefixBytes = 14;

constexpr std::string_view kInvalidJSON = "Invalid JSON payload";
constexpr std::string_view kInitSiteIDFailed = "Failed to initialize site_id";
constexpr std::string_view kReadSiteIDFailed = "Failed to read site_id";

// A cloud centre's reply, decoded as a record {code int, message string,
// data object}: keys matched as bind.h matches them, a value of another type
// fails, and a missing one stays empty.
struct CloudReply {
  // Zero means success and is also what a missing "code" leaves, so a reply without one counts as
  // successful.
  int64_t code = 0;
  std::string message;
  json data;  // an object or null
};

// Checks the shape only; callers judge the code and the HTTP status. A body of plain null yields
// the empty record, which a bind then turns down for lack of a site_token.
Result<CloudReply> DecodeCloudReply(std::string_view body) {
  Result<json> parsed = nabix::json::Parse(body);
  if (!parsed.ok()) return parsed.error();
  CloudReply out;
  if (parsed->is_null()) return out;
  if (!parsed->is_object()) return errors::New("reply is not a JSON object");
  if (Error err = http::JsonFields(*parsed)
                      .get("code", out.code)
                      .get("message", out.message)
                      .get("data", out.data)
                      .error()) {
    return err;
  }
  // An array or a text under "data" is refused here, so callers have only an object or null to
  // deal with.
  if (!out.data.is_null() && !out.data.is_object()) return errors::New("data is not an object");
  return out;
}

// The text under `key` of an object, "" when missing or not a text.
std::string TextMember(const json& object, std::string_view key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// Returns two lower-case digits per byte, so 16 bytes give 32 characters, or "" when the random
// source fails. Callers must treat "" as an error, never as a usable value.
std::string RandomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) {
    return "";
  }
  std::string hex;
  hex.reserve(bytes * 2);
  // Reading each byte as unsigned with two padded digits keeps the length fixed: 0x0a becomes "0a"
  // and 0xff becomes "ff".
  for (unsigned char b : raw) hex += fmt::format("{:02x}", b);
  return hex;
}

std::string WithoutTrailingSlashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// One instance serves all the routes on concurrent request threads, so its two mutable parts, the
// making of the site id and the pending states, each have a mutex. The two mutexes are never held
// together.
class Controller {
 public:
  // Redirects stay off because only the first URL is checked against the anchors; following one
  // could carry the token or a code to another host. Plain http is possible only in a development
  // build.
  explicit Controller(const CloudClientServices& s)
      : options_(s.options),
        anchors_(s.anchors),
        now_(s.now ? s.now : [] { return ctx::Clock::now(); }),
        client_(httpclient::Options{.timeout = 15s,
                                    .follow_redirects = false,
                                    .https_only = !s.anchors.dev_build,
                                    .ca_file = s.ca_file}) {}

  // Only a failure to get the site id fails the request. Trouble with the centre is reported
  // inside a normal reply, so the page can still show the local binding.
  void GetStatus(http::Context& ctx) {
    Result<std::string> site_id = EnsureSiteID();
    if (!site_id.ok()) {
      reply::Message(ctx, 500, kInitSiteIDFailed);
      return;
    }
    // Passing "" selects the stored or official address and never stores anything. A refused
    // address shows as an empty cloud_url.
    Result<std::string> base = ResolveCloudURL("");
    const std::string cloud_url = base.ok() ? *base : "";
    const std::string token = text::TrimSpace(options_.GetString(options::kCloudSiteToken));
    std::string email = text::TrimSpace(options_.GetString(options::kCloudBoundEmail));
    OrderedJSON data = {
        {"site_id", *site_id}, {"cloud_url", cloud_url}, {"is_dev", anchors_.dev_build}};
    if (token.empty()) {
      data["bound"] = false;
      data["email"] = "";
      data["remote_data"] = nullptr;
      reply::OK(ctx, std::move(data));
      return;
    }

    // The binding is presumed to hold until the centre itself denies it with 401 or 403. A
    // time-out or a 500 therefore leaves the stored token in place.
    bool bound = true;
    json remote_data;
    std::string remote_error;
    if (!base.ok()) {
      // Nothing is sent to a host the rule refuses: the token stays here.
      remote_error = base.error().message();
    } else if (Result<httpclient::Request> request =
                   httpclient::NewRequest("GET", cloud_url + "/api/cloud/site/status");
               request.ok()) {
      request->headers = {{"Authorization", "Bearer " + token}, {"X-Site-ID", *site_id}};
      Result<httpclient::Response> answer = Send(*request);
      if (!answer.ok()) {
        remote_error = answer.error().message();
      } else if (answer->status == 401 || answer->status == 403) {
        // The centre no longer accepts this token, so it is dropped; the next status call finds
        // none and makes no remote request.
        StoreText(options::kCloudSiteToken, "");
        StoreText(options::kCloudBoundEmail, "");
        bound = false;
        remote_error = "Site authorization has expired or been unbound on the Cloud Center";
      } else if (answer->status == 200) {
        Result<CloudReply> decoded = DecodeCloudReply(answer->body);
        if (decoded.ok() && decoded->code == 0) {
          remote_data = std::move(decoded->data);
          // The centre's address takes precedence over the stored one for this reply only; the
          // stored option is not updated.
          if (std::string remote_email = TextMember(remote_data, "email"); !remote_email.empty()) {
            email = std::move(remote_email);
          }
        }
      }
    }
    data["bound"] = bound;
    data["email"] = email;
    // The page gets just enough to recognise the token, not the token itself.
    data["token_prefix"] = CloudTokenPrefix(token);
    data["remote_data"] = OrderedJSON(remote_data);
    data["remote_error"] = remote_error;
    reply::OK(ctx, std::move(data));
  }

  void StartOAuth(http::Context& ctx) {
    std::string cloud_url, callback_url;
    // The body is optional: a missing or unreadable one counts as no fields given.
    if (Result<json> body = ctx.bind_json(); body.ok()) {
      if (http::JsonFields(*body)
              .get("cloud_url", cloud_url)
              .get("callback_url", callback_url)
              .error()) {
        // A field read before the failing one may already be filled, so both are emptied rather
        // than using half a body.
        cloud_url.clear();
        callback_url.clear();
      }
    }
    Result<std::string> site_id = EnsureSiteID();
    if (!site_id.ok()) {
      reply::Message(ctx, 500, kInitSiteIDFailed);
      return;
    }
    Result<std::string> base = ResolveCloudURL(cloud_url);
    if (!base.ok()) {
      reply::Message(ctx, 400, base.error().message());
      return;
    }
    const std::string state = RandomHex(16);
    if (state.empty()) {
      reply::Message(ctx, 500, "Failed to create authorization state");
      return;
    }
    {
      std::lock_guard lock(states_mu_);
      const ctx::Clock::time_point now = now_();
      // Dropping expired entries at each start keeps abandoned attempts from piling up. An entry
      // exactly at its expiry stays, matching the check in TakeState.
      std::erase_if(states_, [now](const auto& entry) { return now > entry.second; });
      states_[state] = now + kCloudStateLifetime;
    }
    auto [site_name, site_url] = SiteMeta();
    if (site_url.empty()) site_url = WithoutTrailingSlashes(std::string(ctx.host()));
    // Keys in byte order, as a form encoder that sorts them writes them.
    const std::string query =
        "callback_url=" + text::QueryEscape(text::TrimSpace(callback_url)) +
        "&site_id=" + text::QueryEscape(*site_id) + "&site_name=" + text::QueryEscape(site_name) +
        "&site_url=" + text::QueryEscape(site_url) + "&state=" + text::QueryEscape(state);
    reply::OK(ctx, {{"authorize_url", *base + "/admin/cloud-auth?" + query},
                    {"state", state},
                    {"site_id", *site_id}});
  }

  void CompleteOAuth(http::Context& ctx) {
    std::string code, state, cloud_url;
    Result<json> body = ctx.bind_json();
    if (!body.ok() || http::JsonFields(*body)
                          .get("code", code)
                          .get("state", state)
                          .get("cloud_url", cloud_url)
                          .error()) {
      reply::Message(ctx, 400, kInvalidJSON);
      return;
    }
    // The state is used up before anything is sent, so a failed exchange cannot be retried with
    // it; the user has to start again.
    if (!TakeState(text::TrimSpace(state))) {
      reply::Message(ctx, 400, "Invalid or expired authorization state, please try again");
      return;
    }
    BindAtCentre(ctx, cloud_url, "/api/cloud/oauth/exchange", "code", text::TrimSpace(code));
  }

  // Needs no pending state, since the code is typed in by the signed-in administrator instead of
  // arriving through a browser redirect.
  void BindByCode(http::Context& ctx) {
    std::string bind_code, cloud_url;
    Result<json> body = ctx.bind_json();
    if (!body.ok() ||
        http::JsonFields(*body).get("bind_code", bind_code).get("cloud_url", cloud_url).error()) {
      reply::Message(ctx, 400, kInvalidJSON);
      return;
    }
    bind_code = text::TrimSpace(bind_code);
    if (bind_code.empty()) {
      reply::Message(ctx, 400, "Please enter the bind code");
      return;
    }
    BindAtCentre(ctx, cloud_url, "/api/cloud/bind-by-code", "bind_code", bind_code);
  }

  // Sends the site's id, name and address with `key` = `value` to the
  // centre's `path` and stores the token it gives.
  void BindAtCentre(http::Context& ctx, const std::string& cloud_url, std::string_view path,
                    const char* key, const std::string& value) {
    Result<std::string> site_id = EnsureSiteID();
    if (!site_id.ok()) {
      reply::Message(ctx, 500, kReadSiteIDFailed);
      return;
    }
    Result<std::string> base = ResolveCloudURL(cloud_url);
    if (!base.ok()) {
      reply::Message(ctx, 400, base.error().message());
      return;
    }
    auto [site_name, site_url] = SiteMeta();
    ExchangeRemoteBind(
        ctx, *base + std::string(path),
        {{key, value}, {"site_id", *site_id}, {"site_name", site_name}, {"site_url", site_url}});
  }

  // Purely local: the centre is not told, and the site id stays, so a later bind presents the same
  // site.
  void Disconnect(http::Context& ctx) {
    StoreText(options::kCloudSiteToken, "");
    StoreText(options::kCloudBoundEmail, "");
    reply::Message(ctx, 200, "Local Cloud service binding disconnected");
  }

 private:
  // The stored id, or a new one stored now. Under site_id_mu_, so two first
  // requests cannot each store an id of their own.
  Result<std::string> EnsureSiteID() {
    std::lock_guard lock(site_id_mu_);
    std::string id = text::TrimSpace(options_.GetString(options::kCloudSiteID));
    if (!id.empty()) return id;
    id = uuid::New();
    // An id that could not be saved is not handed out; otherwise the centre could bind an id that
    // the next call would replace.
    if (Error err = options_.Set(options::kCloudSiteID, id, true)) return err;
    return id;
  }

  // The base URL for `given` (see the header); stored as cloud_base_url when
  // given and the build is a development build.
  Result<std::string> ResolveCloudURL(std::string_view given) {
    std::string url = text::TrimSpace(given);
    if (url.empty()) url = text::TrimSpace(options_.GetString(options::kCloudBaseURL));
    if (url.empty()) url = "https://" + anchors_.official_host;
    url = WithoutTrailingSlashes(std::move(url));
    // Stored addresses are checked too, and the check comes before the save, so a refused address
    // is never stored.
    if (Error err = version::ValidateReleaseURL(url, anchors_)) return err;
    if (!given.empty() && anchors_.dev_build) StoreText(options::kCloudBaseURL, url);
    return url;
  }

  // The site name (site_title trimmed, kDefaultSiteName when empty) and URL
  // (site_url trimmed, possibly empty).
  std::pair<std::string, std::string> SiteMeta() const {
    std::string name = text::TrimSpace(options_.GetString("site_title"));
    if (name.empty()) name = kDefaultSiteName;
    return {std::move(name), text::TrimSpace(options_.GetString("site_url"))};
  }

  // True when `state` was pending and has not expired; it is gone either way.
  bool TakeState(const std::string& state) {
    std::lock_guard lock(states_mu_);
    auto it = states_.find(state);
    if (it == states_.end()) return false;
    const bool valid = now_() <= it->second;
    states_.erase(it);
    return valid;
  }

  // Posts `fields` to `url` and answers the request with the outcome.
  void ExchangeRemoteBind(http::Context& ctx, const std::string& url, const json& fields) {
    Result<httpclient::Request> request =
        httpclient::NewRequest("POST", url, nabix::json::Marshal(fields));
    if (!request.ok()) {
      reply::Message(ctx, 500, request.error().message());
      return;
    }
    request->headers = {{"Content-Type", "application/json"}};
    Result<httpclient::Response> answer = Send(*request);
    if (!answer.ok()) {
      reply::Message(
          ctx, 502, fmt::format("Failed to connect to Cloud Center: {}", answer.error().message()));
      return;
    }
    // Decoded before the status is looked at: an error page that is not
    // JSON ends here, whatever its status.
    Result<CloudReply> decoded = DecodeCloudReply(answer->body);
    if (!decoded.ok()) {
      reply::Message(ctx, 502, "Invalid response format from Cloud Center");
      return;
    }
    if (answer->status >= 400 || decoded->code != 0) {
      // A centre error keeps its HTTP status, while a non-zero code under a lower status becomes
      // 400: status 409 answers 409, but status 200 with code 7 answers 400.
      reply::Message(ctx, answer->status >= 400 ? answer->status : 400, decoded->message);
      return;
    }
    json data = std::move(decoded->data);
    // The data may be null, so the iterator is looked up only in an object, and the test below
    // checks the type again before using it.
    auto token = data.is_object() ? data.find("site_token") : data.end();
    if (!data.is_object() || token == data.end() || !token->is_string() ||
        token->get_ref<const std::string&>().empty()) {
      reply::Message(ctx, 502, "Cloud Center did not return a valid site_token");
      return;
    }
    StoreText(options::kCloudSiteToken, token->get<std::string>());
    StoreText(options::kCloudBoundEmail, TextMember(data, "email"));
    // Removed so that the token does not reach the browser with the remaining data. This must
    // follow the save above, because erasing invalidates the iterator.
    data.erase("site_token");
    reply::OK(ctx, OrderedJSON(data));
  }

  // The answer with its body cut at kMaxCloudReplyBytes, on a context of its
  // own (bounded by the client's time-out).
  Result<httpclient::Response> Send(const httpclient::Request& request) const {
    std::string body;
    httpclient::StreamHandlers handlers{.on_data = [&body](std::string_view chunk) {
      // The body never grows past the cap, so the subtraction cannot wrap: with 10 bytes left, a
      // 4096-byte chunk adds 10 and the handler then returns false to stop.
      body.append(chunk.substr(0, kMaxCloudReplyBytes - body.size()));
      return body.size() < kMaxCloudReplyBytes;
    }};
    Result<httpclient::Response> answer = client_.Stream(ctx::Background(), request, handlers);
    if (answer.ok()) answer->body = std::move(body);
    return answer;
  }

  // Saves a text option with autoload on. A failure is logged by key only:
  // the value may be the site token.
  void StoreText(std::string_view key, const std::string& value) {
    if (Error err = options_.Set(key, value, true)) {
      log::Printf("[Cloud] Warning: failed to save option {}: {}\n", key, err);
    }
  }

  // Held by reference, so the store must outlive the routes.
  options::Store& options_;
  const version::TrustAnchors anchors_;
  const std::function<ctx::Clock::time_point()> now_;
  const httpclient::Client client_;

  std::mutex site_id_mu_;  // held while the site id is read and, once, made
  std::mutex states_mu_;
  // Pending authorization state -> expiry. Guarded by states_mu_.
  std::unordered_map<std::string, ctx::Clock::time_point> states_;
};

}  // namespace

// Shows at most half of the token, so a short one is not revealed whole: 40 bytes show 14, 10
// bytes show 5, and a single byte shows only the dots.
std::string CloudTokenPrefix(std::string_view token) {
  if (token.empty()) return "";
  return std::string(token.substr(0, std::min(kMaxPrefixBytes, token.size() / 2))) + "...";
}

void RegisterCloudClientRoutes(http::Routes& admin, const CloudClientServices& services) {
  // The handlers share this one controller and keep it alive through their captured pointers. They
  // must share it, since a state made by the start route is looked up by the callback route.
  auto c = std::make_shared<Controller>(services);
  const http::Middleware admin_only = middlewares::RequireRole({"admin"});
  admin.get("/cloud/status", {admin_only}, [c](http::Context& ctx) { c->GetStatus(ctx); });
  admin.post("/cloud/oauth/start", {admin_only}, [c](http::Context& ctx) { c->StartOAuth(ctx); });
  admin.post("/cloud/oauth/callback", {admin_only},
             [c](http::Context& ctx) { c->CompleteOAuth(ctx); });
  admin.post("/cloud/bind-by-code", {admin_only}, [c](http::Context& ctx) { c->BindByCode(ctx); });
  admin.post("/cloud/disconnect", {admin_only}, [c](http::Context& ctx) { c->Disconnect(ctx); });
}

}  // namespace nabix::admin
