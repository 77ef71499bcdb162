/*
 * Puts the plugin manager on HTTP: a beacon route through which the site's pages send events to an
 * active plugin, and administration routes that list, switch, reload and remove plugins, run their
 * actions and read or save their settings and post audits. The handlers are free functions that
 * take the shared services, call the manager and turn its result into a reply; after a change to
 * plugins or settings they raise site_changed. Settings and audits go through the manager's
 * storage, after a check that the id is a single folder name.
 */
#include "internal/web/controllers/admin/plugin_controller.h"

#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "internal/bus/eventbus/eventbus.h"
#include "internal/bus/events.h"
#include "internal/options/keys.h"
#include "internal/platform/http/bind.h"
#include "internal/platform/json/json.h"
#include "internal/platform/text/text.h"
#include "internal/platform/timefmt/timefmt.h"
#include "internal/plugin/manager.h"
#include "internal/plugin/values.h"
#include "internal/web/middlewares/auth.h"
#include "internal/web/middlewares/real_ip.h"
#include "internal/web/reply.h"

namespace nabix::admin {

namespace {

using OrderedJSON = nlohmann::ordered_json;
namespace reply = web::reply;

// Go's net.SplitHostPort: "host:port" or "[v6]:port"; false for anything
// else (no colon, too many colons, stray brackets).
bool SplitHostPort(std::string_view hostport, std::string& host) {
  // For "[::1]:8080" the "]" must sit right before the last colon, and the host is "::1". Without
  // brackets a second colon is refused, so "::1" fails. `host` may have been written even when the
  // result is false.
  const size_t last = hostport.rfind(':');
  if (last == std::string_view::npos) return false;
  size_t j = 0, k = 0;
  if (!hostport.empty() && hostport.front() == '[') {
    const size_t end = hostport.find(']');
    if (end == std::string_view::npos || end + 1 != last) return false;
    host = std::string(hostport.substr(1, end - 1));
    j = 1;
    k = end + 1;
  } else {
    host = std::string(hostport.substr(0, last));
    if (host.find(':') != std::string::npos) return false;
  }
  if (hostport.substr(j).find('[') != std::string_view::npos) return false;
  if (hostport.substr(k).find(']') != std::string_view::npos) return false;
  return true;
}

// `host` comes from ExtractHostname, in lower case and without a port. The scheme has to be http
// or https, but the two are not told apart.
bool SameSiteURL(const std::string& raw, const std::string& host) {
  auto url = text::ParseURL(raw);
  if (!url.ok()) return false;
  if (url->scheme != "http" && url->scheme != "https") return false;
  return text::EqualFold(url->hostname(), host);
}

// The id of a folder directly under the plugins folder.
bool SingleFolderName(const std::string& id) {
  // Handlers check this before they hand an id to the plugin storage: ".." or "a/b" would name
  // something other than one folder below the plugins folder.
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string::npos &&
         id.find('\\') == std::string::npos;
}

// Null for a text that is not JSON.
OrderedJSON ParseOrdered(const std::string& text) {
  OrderedJSON v = OrderedJSON::parse(text, nullptr, /*allow_exceptions=*/false);
  return v.is_discarded() ? OrderedJSON(nullptr) : v;
}

// A free JSON value of a manifest; null when absent.
OrderedJSON FreeJSON(const std::string& text) {
  return text.empty() ? OrderedJSON(nullptr) : ParseOrdered(text);
}

// An empty cascade is sent as null, not as an empty array, so clients have to expect both forms.
OrderedJSON Cascaded(const std::vector<std::string>& ids) {
  if (ids.empty()) return nullptr;
  return OrderedJSON(ids);
}

std::string Confirmation(const std::string& id, std::string_view done, std::string_view cascade,
                         const std::vector<std::string>& ids) {
  std::string message = fmt::format("插件 '{}' {}", id, done);
  if (ids.empty()) return message;
  std::string joined;
  for (const std::string& dep : ids) joined += (joined.empty() ? "" : ", ") + dep;
  return message + fmt::format(" ({}: {})", cascade, joined);
}

std::string Enabled(const std::string& id, const std::vector<std::string>& cascaded) {
  return Confirmation(id, "已启用", "已自动级联启用依赖", cascaded);
}
std::string Disabled(const std::string& id, const std::vector<std::string>& cascaded) {
  return Confirmation(id, "已停用", "已自动级联停用依赖", cascaded);
}

// The common end of Toggle, Enable and Disable. Call it after the manager has made the change, so
// that site_changed is not raised for a switch that failed.
void Switched(const PluginServices& r, http::Context& ctx, const std::string& message, bool active,
              const std::vector<std::string>& cascaded) {
  r.site_changed.Raise();
  reply::Envelope(ctx, 200, 0,
                  {{"message", message}, {"active", active}, {"cascaded", Cascaded(cascaded)}});
}

// The map a host value holds; an empty one for anything else.
js::MapPtr AsMap(const js::HostValue& value) {
  const js::MapPtr* m = value.AsMap();
  return m && *m ? *m : js::NewMap();
}

// A whole number as Go decodes one into an int: an integer within int64, or
// a number without fraction.
bool WholeNumber(const nlohmann::json& v, int64_t& out) {
  if (v.is_number_integer()) {
    // is_number_integer() is true for unsigned values too; one above the int64_t maximum would
    // wrap in the conversion below, so it is turned down first.
    if (v.is_number_unsigned() &&
        v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return false;
    }
    out = v.get<int64_t>();
    return true;
  }
  if (!v.is_number_float()) return false;
  const double d = v.get<double>();
  // The lower bound is allowed and the upper is not: -2^63 fits an int64_t, 2^63 does not. So 85.0
  // gives 85, while 85.5 and 9223372036854775808.0 are refused.
  if (!std::isfinite(d) || std::trunc(d) != d || d < -9223372036854775808.0 ||
      d >= 9223372036854775808.0) {
    return false;
  }
  out = static_cast<int64_t>(d);
  return true;
}

// Takes one event from a page and queues it for the plugin. An inactive plugin gets 204 and a
// foreign origin 403 before this handler asks for the body. A 204 at the end means the event was
// queued, not that the plugin has handled it.
void Beacon(const PluginServices& r, http::Context& ctx) {
  const std::string id = ctx.param("id");
  if (!r.plugins.IsPluginActive(id)) {
    ctx.no_content();
    return;
  }
  if (!IsSameOriginCollectRequest(ctx, r.client_address)) {
    ctx.set_status(403);
    return;
  }
  auto body = ctx.body();
  if (!body.ok()) return;  // too large: the server answers 413
  if (body->size() > kMaxBeaconBodyBytes) {
    ctx.set_status(413);
    return;
  }
  js::MapPtr data = js::NewMap();
  // A body that is empty, broken or no JSON object still counts as an event; it just carries no
  // fields of its own.
  if (!body->empty()) {
    auto parsed = json::Parse(*body);
    if (parsed.ok() && parsed->is_object()) data = AsMap(plugin::FromJSON(*parsed));
  }
  // " click " gives the event "click"; a missing, blank or non-text value leaves "beacon". The
  // field in `data` keeps the text as sent.
  std::string event = "beacon";
  if (auto it = data->find("event"); it != data->end()) {
    if (const std::string* s = it->second.AsString()) {
      std::string trimmed = text::TrimSpace(*s);
      if (!trimmed.empty()) event = std::move(trimmed);
    }
  }
  // try_emplace adds a key that is absent and leaves one that is there, so for these four names a
  // value in the body stays in place of the one taken from the request.
  data->try_emplace("ip", r.client_address.Of(ctx).client);
  data->try_emplace("ua", std::string(ctx.header("User-Agent")));
  data->try_emplace("referer", std::string(ctx.header("Referer")));
  data->try_emplace("host", std::string(ctx.host()));
  auto queued = r.plugins.EnqueueEvent(id, event, std::move(data));
  if (!queued.ok()) {
    ctx.set_status(403);
    return;
  }
  ctx.no_content();
}

// Each manifest, with whether a sandbox runs it and, when none runs it and
// the manager knows why (LoadErrors), why.
void List(const PluginServices& r, http::Context& ctx) {
  OrderedJSON out = OrderedJSON::array();
  const std::map<std::string, std::string> load_errors = r.plugins.LoadErrors();
  for (const plugin::Manifest& m : r.plugins.GetLoadedPlugins()) {
    OrderedJSON item = ParseOrdered(plugin::ManifestJSON(m));
    item["loaded"] = r.plugins.GetSandbox(m.id) != nullptr;
    if (auto it = load_errors.find(m.id); it != load_errors.end()) item["load_error"] = it->second;
    out.push_back(std::move(item));
  }
  reply::OK(ctx, std::move(out));
}

void ActiveUI(const PluginServices& r, http::Context& ctx) {
  OrderedJSON out = OrderedJSON::array();
  for (const plugin::Manifest& m : r.plugins.GetLoadedPlugins()) {
    if (!m.is_active) continue;
    out.push_back({{"id", m.id},
                   {"name", m.name},
                   {"version", m.version},
                   {"ui", FreeJSON(m.ui_json)},
                   {"post_meta_schema", FreeJSON(m.post_meta_schema_json)}});
  }
  reply::OK(ctx, std::move(out));
}

void Health(const PluginServices& r, http::Context& ctx) {
  auto health = r.plugins.GetPluginHealth(ctx.param("id"));
  if (!health.ok()) {
    reply::Message(ctx, 404, health.error().message());
    return;
  }
  reply::OK(ctx, ParseOrdered(plugin::SandboxHealthJSON(*health)));
}

void Reload(const PluginServices& r, http::Context& ctx) {
  if (Error err = r.plugins.Reload()) {
    reply::MessageWithError(ctx, 500, "Failed to reload plugins", err);
    return;
  }
  r.site_changed.Raise();
  reply::Message(ctx, 200, "Plugins reloaded successfully");
}

// The manager picks the new state, and the reply is built from what it reports. Repeating the
// request can therefore undo it, whereas Enable and Disable name their target.
void Toggle(const PluginServices& r, http::Context& ctx) {
  const std::string id = ctx.param("id");
  auto toggled = r.plugins.TogglePlugin(id);
  if (!toggled.ok()) {
    reply::Message(ctx, 400, toggled.error().message());
    return;
  }
  const std::string message =
      toggled->enabled ? Enabled(id, toggled->cascaded) : Disabled(id, toggled->cascaded);
  Switched(r, ctx, message, toggled->enabled, toggled->cascaded);
}

void Enable(const PluginServices& r, http::Context& ctx) {
  const std::string id = ctx.param("id");
  auto cascaded = r.plugins.EnablePlugin(id);
  if (!cascaded.ok()) {
    reply::Message(ctx, 400, cascaded.error().message());
    return;
  }
  Switched(r, ctx, Enabled(id, *cascaded), true, *cascaded);
}

void Disable(const PluginServices& r, http::Context& ctx) {
  const std::string id = ctx.param("id");
  auto cascaded = r.plugins.DisablePlugin(id);
  if (!cascaded.ok()) {
    reply::Message(ctx, 400, cascaded.error().message());
    return;
  }
  Switched(r, ctx, Disabled(id, *cascaded), false, *cascaded);
}

// Serves both the DELETE route and the POST route. The reply has no "active" field, so it is built
// here and not by Switched.
void Uninstall(const PluginServices& r, http::Context& ctx) {
  const std::string id = ctx.param("id");
  auto cascaded = r.plugins.UninstallPlugin(id);
  if (!cascaded.ok()) {
    reply::Message(ctx, 400, cascaded.error().message());
    return;
  }
  r.site_changed.Raise();
  reply::Envelope(ctx, 200, 0,
                  {{"message", Confirmation(id, "已卸载", "已自动停用依赖", *cascaded)},
                   {"cascaded", Cascaded(*cascaded)}});
}

void Action(const PluginServices& r, http::Context& ctx) {
  js::MapPtr params = js::NewMap();
  // A missing, broken or non-object body does not stop the action; it is called with empty
  // parameters.
  if (auto body = ctx.bind_json(); body.ok()) params = AsMap(plugin::FromJSON(*body));
  auto result = r.plugins.CallAdminAction(ctx.param("id"), ctx.param("action"), std::move(params));
  if (!result.ok()) {
    reply::Message(ctx, 400, result.error().message());
    return;
  }
  reply::OK(ctx, OrderedJSON(plugin::ToJSON(*result)));
}

// Whether the asking user may read a plugin's secrets: every role but the
// read-only "viewer", compared as the write guard compares it; nobody when
// no user is known.
bool ReadsPluginSecrets(const http::Context& ctx) {
  const middlewares::JWTClaims* user = middlewares::CurrentUser(ctx);
  return user != nullptr && !middlewares::HasRole(user->role, middlewares::kRoleViewer);
}

bool SecretFieldType(std::string_view type) {
  // Normalised first, so " Password " in a schema is secret as well; any type but these two counts
  // as plain.
  const std::string t = text::ToLower(text::TrimSpace(type));
  return t == "password" || t == "secret";
}

// The settings keys that plugin `id`'s schema lists as fields that are not
// secret. A key listed once as secret stays secret; a plugin that is not
// loaded has none.
std::set<std::string> PlainSettingKeys(const plugin::Manager& plugins, const std::string& id) {
  // Both sets are gathered in full before the secret keys are taken out, so a key listed as "text"
  // and later as "password" ends up secret whatever the order.
  std::set<std::string> plain;
  std::set<std::string> secret;
  for (const plugin::Manifest& m : plugins.GetLoadedPlugins()) {
    if (m.id != id || !m.settings_schema) continue;
    for (const plugin::SettingFieldConfig& field : *m.settings_schema) {
      (SecretFieldType(field.type) ? secret : plain).insert(field.key);
    }
  }
  for (const std::string& key : secret) plain.erase(key);
  return plain;
}

// Every value a viewer may not read becomes one fixed mask, whatever it
// holds: the API-key mask keeps 7 characters, most of a short password.
void MaskSecretSettings(const plugin::Manager& plugins, const std::string& id,
                        nlohmann::json& settings) {
  // Masks by exclusion: a stored key that the schema does not list is masked too, and for a plugin
  // that is not loaded the plain set is empty, so each value is masked.
  const std::set<std::string> plain = PlainSettingKeys(plugins, id);
  for (auto& [key, value] : settings.items()) {
    if (!plain.contains(key)) value = options::kMaskedValue;
  }
}

// An unsuitable id, a failed read and stored data that is no object are answered alike, with an
// empty object. Masking changes the loaded value just before the reply.
void ReadSettings(const PluginServices& r, http::Context& ctx) {
  const std::string id = ctx.param("id");
  if (SingleFolderName(id)) {
    auto all = r.plugins.storage_manager().GetAllKV(id);
    if (all.ok() && all->is_object()) {
      if (!ReadsPluginSecrets(ctx)) MaskSecretSettings(r.plugins, id, *all);
      reply::OK(ctx, OrderedJSON(*all));
      return;
    }
  }
  reply::OK(ctx, OrderedJSON::object());
}

void SaveSettings(const PluginServices& r, http::Context& ctx) {
  auto body = ctx.bind_json();
  if (!body.ok()) {
    reply::Message(ctx, 400, "Invalid JSON body");
    return;
  }
  const std::string id = ctx.param("id");
  if (SingleFolderName(id)) {
    // Writes key by key, so a setting the body does not mention is not touched.
    for (const auto& [key, value] : body->items()) {
      (void)r.plugins.storage_manager().SetKV(id, key, value);
    }
  }
  // The signal and the event come after the writes, so a listener that reads the settings again
  // does so after them. The bus may be null.
  r.site_changed.Raise();
  if (r.bus) r.bus->Publish(bus::kOptionsUpdated, bus::PluginOptionsEvent(id));
  reply::Message(ctx, 200, "Settings saved successfully");
}

void ReadAudit(const PluginServices& r, http::Context& ctx) {
  const std::string id = ctx.param("id");
  const uint64_t post_id = ctx.param_uint("postId").value_or(0);
  if (SingleFolderName(id)) {
    auto audit = r.plugins.storage_manager().GetPostAudit(id, post_id);
    if (audit.ok()) {
      // The stored audit is text; parsing it nests it in the reply as JSON instead of a quoted
      // string.
      reply::OK(ctx, {{"post_id", audit->post_id},
                      {"score", audit->score},
                      {"audit", ParseOrdered(audit->audit_json)},
                      {"updated_at", timefmt::FormatRFC3339Nano(audit->updated_at)}});
      return;
    }
  }
  reply::OK(ctx, nullptr);
}

void SaveAudit(const PluginServices& r, http::Context& ctx) {
  auto body = ctx.bind_json();
  int64_t score = 0;
  nlohmann::json audit;
  bool readable = body.ok();
  if (readable) {
    http::JsonFields fields(*body);
    // An absent or null score stays 0. A score of 85.0 is taken as 85, while 85.5 or "85" makes
    // the whole body invalid and nothing is saved.
    if (const nlohmann::json* s = fields.find("score"); s != nullptr && !s->is_null()) {
      readable = WholeNumber(*s, score);
    }
    fields.get("audit", audit);
  }
  if (!readable) {
    reply::Message(ctx, 400, "Invalid body");
    return;
  }
  const std::string id = ctx.param("id");
  if (SingleFolderName(id)) {
    const uint64_t post_id = ctx.param_uint("postId").value_or(0);
    if (Error err = r.plugins.storage_manager().SavePostAudit(id, post_id, score, audit)) {
      reply::Message(ctx, 500, err.message());
      return;
    }
  }
  reply::Message(ctx, 200, "Post audit saved successfully");
}

}  // namespace

// " Example.com:8080 " gives "example.com". A text without a colon, or one that SplitHostPort
// refuses, is taken whole with its outer brackets cut off: "[::1]" and "::1" both give "::1".
std::string ExtractHostname(std::string_view raw) {
  const std::string trimmed = text::TrimSpace(raw);
  if (trimmed.empty()) return "";
  std::string host;
  if (trimmed.find(':') != std::string::npos && SplitHostPort(trimmed, host)) {
    return text::ToLower(host);
  }
  std::string_view bare = trimmed;
  while (!bare.empty() && (bare.front() == '[' || bare.front() == ']')) bare.remove_prefix(1);
  while (!bare.empty() && (bare.back() == '[' || bare.back() == ']')) bare.remove_suffix(1);
  return text::ToLower(bare);
}

// Settles the site's host name first, then measures Origin and Referer against it. Each of the two
// that is present must match, and at least one must be present.
bool IsSameOriginCollectRequest(http::Context& ctx, const middlewares::ClientAddress& addresses) {
  if (text::EqualFold(text::TrimSpace(ctx.header("Sec-Fetch-Site")), "cross-site")) return false;
  std::string site;
  // Only a proxy the site trusts may name the host; anyone else could
  // forge it to match a foreign Origin.
  if (addresses.trusted().Contains(addresses.Of(ctx).peer)) {
    site = text::TrimSpace(ctx.header("X-Forwarded-Host"));
    // The header may hold a list, of which the first name counts: "blog.example, inner:8080" gives
    // "blog.example".
    if (size_t comma = site.find(','); comma != std::string::npos) {
      site = text::TrimSpace(std::string_view(site).substr(0, comma));
    }
  }
  if (site.empty()) site = std::string(ctx.host());
  const std::string host = ExtractHostname(site);
  if (host.empty()) return false;
  const std::string origin = text::TrimSpace(ctx.header("Origin"));
  const std::string referer = text::TrimSpace(ctx.header("Referer"));
  if (origin.empty() && referer.empty()) return false;
  // Browsers send the text "null" as Origin for pages with an opaque origin, such as sandboxed
  // frames; it matches no site.
  if (!origin.empty() && (text::EqualFold(origin, "null") || !SameSiteURL(origin, host))) {
    return false;
  }
  if (!referer.empty() && !SameSiteURL(referer, host)) return false;
  return true;
}

// The beacon goes on `app` with its own body limit, the rest on `admin`. Each handler holds a copy
// of the services, so `routes` need not outlive this call, though the objects it refers to must.
void RegisterPluginRoutes(http::Routes& app, http::Routes& admin, const PluginServices& routes) {
  const PluginServices r = routes;
  app.post("/api/plugins/{id:string}/events", [r](http::Context& ctx) { Beacon(r, ctx); })
      .body_limit(kBeaconRouteBodyLimit);

  auto bind = [r](void (*handler)(const PluginServices&, http::Context&)) {
    return [r, handler](http::Context& ctx) { handler(r, ctx); };
  };
  // Fixed names first, so they are never read as an {id}.
  admin.get("/plugins", bind(List));
  admin.get("/plugins/active-ui", bind(ActiveUI));
  admin.post("/plugins/reload", bind(Reload));
  admin.get("/plugins/{id}/health", bind(Health));
  admin.post("/plugins/{id}/toggle", bind(Toggle));
  admin.post("/plugins/{id}/enable", bind(Enable));
  admin.post("/plugins/{id}/disable", bind(Disable));
  admin.del("/plugins/{id}", bind(Uninstall));
  admin.post("/plugins/{id}/uninstall", bind(Uninstall));
  admin.post("/plugins/{id}/action/{action}", bind(Action));
  admin.get("/plugins/{id}/settings", bind(ReadSettings));
  admin.post("/plugins/{id}/settings", bind(SaveSettings));
  admin.get("/plugins/{id}/audits/{postId:uint}", bind(ReadAudit));
  admin.post("/plugins/{id}/audits/{postId:uint}", bind(SaveAudit));
}

}  // namespace nabix::admin
