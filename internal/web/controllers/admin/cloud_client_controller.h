// The cloud-centre binding: the site's permanent id, a site token obtained
// through the cloud centre's sign-in page or a bind code, a live status check
// and a local disconnect. Namespace nabix::admin (folder
// internal/web/controllers/admin).
//
// On the "/api/admin" group (bearer and read-only guards), each route behind
// RequireRole({"admin"}) (403 "Permission denied" for other roles):
//   GET  /cloud/status           data {site_id, cloud_url, is_dev, bound,
//                                email, remote_data} and, with a token,
//                                token_prefix and remote_error
//   POST /cloud/oauth/start      {cloud_url?, callback_url} -> data
//                                {authorize_url, state, site_id}
//   POST /cloud/oauth/callback   {code, state, cloud_url?} -> the centre's
//                                data without site_token
//   POST /cloud/bind-by-code     {bind_code, cloud_url?} -> as the callback
//   POST /cloud/disconnect       "Local Cloud service binding disconnected"
//
// Options (JSON texts, saved with autoload on): cloud_site_id (a UUID v4 made
// once), cloud_base_url (stored only by a development build), cloud_site_token
// and cloud_bound_email. Read: site_title, site_url.
//
// The cloud centre's base URL is the request's `cloud_url`, else option
// cloud_base_url, else "https://<official host>", every trailing "/"
// removed, and must pass version::ValidateReleaseURL with the installation's
// anchors; nothing is sent to a URL that fails it, so the site token only
// ever goes to a trusted host. Outgoing calls use one client: 15 s for the
// whole exchange, no redirects followed, https only unless the anchors are a
// development build's, `ca_file` trusted besides the system's store; reply
// bodies are read up to kMaxCloudReplyBytes. They run with a context of
// their own, so an administrator who leaves does not cut a binding in half.
//
// The site token is never logged and never in a reply: the status shows at
// most 14 of its bytes and never more than half of it, then "...".
//
// Thread safety: handlers run on request threads at once. The pending
// authorization states are guarded by one mutex (a state is taken out and
// tested under it, so it works once); the site id's creation by another, so
// two first requests agree on one id. The options store guards itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "internal/platform/context/context.h"
#include "internal/platform/http/router.h"
#include "internal/version/trust.h"

namespace nabix::options {
class Store;
}

namespace nabix::admin {

// How long an authorization state of the sign-in page stays valid.
inline constexpr ctx::Clock::duration kCloudStateLifetime = std::chrono::minutes(10);
// The most bytes of a cloud centre's reply that are read.
inline constexpr std::size_t kMaxCloudReplyBytes = std::size_t{1} << 20;

// What the routes use; the store must outlive the serving of the routes.
struct CloudClientServices {
  options::Store& options;
  // The installation's release trust (config::BuildTrustAnchors); copied.
  version::TrustAnchors anchors;
  // PEM file of extra certificate authorities (updates.ca_file); empty: none.
  std::string ca_file;
  // The clock of the authorization states; ctx::Clock::now when empty.
  std::function<ctx::Clock::time_point()> now;
};

// Registers the routes above on `admin` (the "/api/admin" group).
void RegisterCloudClientRoutes(http::Routes& admin, const CloudClientServices& services);

// What the status shows of `token`: its first min(14, size / 2) bytes and
// "..."; "" for an empty token.
std::string CloudTokenPrefix(std::string_view token);

}  // namespace nabix::admin
