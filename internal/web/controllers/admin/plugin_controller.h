// The plugins over HTTP: the public event beacon and the plugin
// administration under "/api/admin". Namespace nabix::admin (folder
// internal/web/controllers/admin).
//
// Beacon, POST /api/plugins/{id:string}/events, no token; it answers 204 or
// 403 without a body of its own:
//   1. a plugin that is not enabled (unknown ids included): 204, before any
//      header is read;
//   2. not IsSameOriginCollectRequest: 403;
//   3. a body beyond kMaxBeaconBodyBytes: 413 without a body (beyond
//      kBeaconRouteBodyLimit the server refuses it before the handler);
//   4. the body, when not empty, as a JSON object; anything else is {};
//   5. the event name is `event` trimmed when it is text that is not blank,
//      else "beacon" (the key stays in the data);
//   6. `ip` (the client address), `ua`, `referer` and `host` (the Host
//      header, port included) are added where the body lacks the key, even
//      when it holds it empty or of another type: plugins must treat a
//      body's `ip` as the visitor's word;
//   7. EnqueueEvent: an error is 403; otherwise 204, also when the event
//      was dropped.
//
// Administration (the "/api/admin" group; its guards run first, so a viewer
// may only GET). Every reply has `code`: 0, or the status repeated.
//   GET  /plugins                    `data`: every manifest found, by id
//   GET  /plugins/active-ui          `data`: the enabled plugins as {id,
//                                    name, version, ui, post_meta_schema}
//                                    (the last two null when absent)
//   GET  /plugins/{id}/health        `data`: the sandbox's health; 404 with
//                                    the runtime's text when none runs
//   POST /plugins/reload             "Plugins reloaded successfully"; 500
//                                    "Failed to reload plugins" with `error`
//   POST /plugins/{id}/toggle|enable|disable   `message`, `active`,
//                                    `cascaded`
//   DELETE /plugins/{id}, POST /plugins/{id}/uninstall   `message`,
//                                    `cascaded`
//     The four answer 400 with the runtime's text on failure. Messages:
//     "插件 '%s' 已启用" + " (已自动级联启用依赖: %s)", "插件 '%s' 已停用" +
//     " (已自动级联停用依赖: %s)", "插件 '%s' 已卸载" + " (已自动停用依赖: %s)",
//     the part in brackets only when something cascaded (ids joined with
//     ", "); `cascaded` is null, not [], when nothing did.
//   POST /plugins/{id}/action/{action}   `data`: the action's result for the
//                                    body as an object ({} when it is not
//                                    one); 400 with the runtime's text
//   GET  /plugins/{id}/settings      `data`: the stored settings, {} when
//                                    there are none or they cannot be read;
//                                    a viewer gets "****" for every value
//                                    but those of keys the loaded
//                                    manifest's settings_schema lists with
//                                    a type other than "password" or
//                                    "secret" (trimmed, any case): secret
//                                    fields and keys the schema does not
//                                    list (the script's own) are masked
//   POST /plugins/{id}/settings      every key of the object body stored
//                                    (one key's failure skipped); 400
//                                    "Invalid JSON body"; "Settings saved
//                                    successfully"
//   GET  /plugins/{id}/audits/{postId:uint}   `data`: {post_id, score,
//                                    audit, updated_at} or null
//   POST /plugins/{id}/audits/{postId:uint}   `score` a whole number and
//                                    `audit` any value; 400 "Invalid body",
//                                    500 with the storage's text; "Post
//                                    audit saved successfully"
// The settings and audit routes use the id only when it is a single folder
// name (not empty, ".", "..", and without "/" or "\"); for any other they
// read nothing and store nothing, and answer as when nothing is stored.
// Reads never create the plugin's database. A successful reload, toggle,
// enable, disable, uninstall or settings save raises the site's change
// signal (bus/events.h); a settings save also publishes "options.updated"
// with {"plugin_id": id}.
//
// Thread safety: the handlers keep no state; the manager and the storage
// guard themselves.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/platform/http/server.h"

namespace nabix::bus {
class EventBus;
class SiteChanged;
}  // namespace nabix::bus
namespace nabix::middlewares {
class ClientAddress;
}  // namespace nabix::middlewares
namespace nabix::plugin {
class Manager;
}

namespace nabix::admin {

inline constexpr std::size_t kMaxBeaconBodyBytes = 64 * 1024;
inline constexpr std::size_t kBeaconRouteBodyLimit = 1024 * 1024;

// What the plugin routes use; every referenced and pointed-to service must
// outlive the serving of the routes.
struct PluginServices {
  plugin::Manager& plugins;
  // Raised after every successful change of the plugins or their settings.
  bus::SiteChanged& site_changed;
  // Where the beacon reads the visitor's address and whether forwarding
  // headers are trusted.
  const middlewares::ClientAddress& client_address;
  // Where a settings save is announced; may be null.
  bus::EventBus* bus = nullptr;
};

// POST /api/plugins/{id:string}/events on `app`; the administration rows on
// `admin` (the "/api/admin" group).
void RegisterPluginRoutes(http::Routes& app, http::Routes& admin, const PluginServices& routes);

// The host name of a Host-style text, lower-cased, without port or
// brackets ("[::1]:8080" is "::1"); "" for a blank text.
std::string ExtractHostname(std::string_view text);

// True when the request comes from a page of this site:
//   - `Sec-Fetch-Site` "cross-site" (trimmed, any case) refuses;
//   - the site's host is `X-Forwarded-Host` (before its first comma,
//     trimmed) when the peer is a trusted proxy and the header is not
//     blank, else the Host header, through ExtractHostname; "" refuses;
//   - `Origin` and `Referer` (trimmed) both empty refuse; each one present
//     must parse as a URL with scheme http or https whose host without
//     port is the site's host in any case, and `Origin` must not be "null".
// A port difference alone never refuses.
bool IsSameOriginCollectRequest(http::Context& ctx, const middlewares::ClientAddress& addresses);

}  // namespace nabix::admin
