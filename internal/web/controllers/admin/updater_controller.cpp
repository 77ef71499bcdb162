/*
 * Reports what is installed, compares it with a release feed and starts updates of the program, a
 * theme or a plugin, all through one updater service. The handlers are free functions that take
 * the service and the request, and registration wraps each in a closure holding a pointer to the
 * service. A check also accepts a manifest whose signature did not verify and says so in its
 * reply. The local theme and plugin lists are read again for each request that shows them. A
 * service failure that stops a request becomes a 400 with the service's message, while the status
 * reply shows an unresolved feed as an empty value.
 */
#include "internal/web/controllers/admin/updater_controller.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/options/store.h"
#include "internal/platform/http/bind.h"
#include "internal/platform/http/multipart.h"
#include "internal/platform/text/text.h"
#include "internal/theme/engine.h"
#include "internal/version/trust.h"
#include "internal/version/version.h"
#include "internal/web/middlewares/auth.h"
#include "internal/web/reply.h"

namespace nabix::admin {

namespace {

namespace reply = web::reply;
using OrderedJSON = nlohmann::ordered_json;

constexpr std::string_view kMsgAdminOnly = "仅超级管理员可执行系统更新操作";
constexpr std::string_view kMsgInvalidJSON = "Invalid JSON payload";
constexpr std::string_view kMsgTooLarge = "downloaded package exceeds maximum allowed size";

// The JSON library reads a list of two-element lists that start with a string as an object, and
// ordered_json keeps the keys in the order written here.
OrderedJSON MetaJSON(const updater::LocalPackageMeta& m) {
  return {{"id", m.id}, {"name", m.name}, {"version", m.version}, {"active", m.active}};
}

// The installed themes, each marked active when it is the active theme;
// nothing without a manager or when the listing fails.
std::vector<updater::LocalPackageMeta> LocalThemes(const updater::Service& svc) {
  std::vector<updater::LocalPackageMeta> out;
  if (svc.theme_mgr == nullptr) return out;
  Result<std::vector<theme::ThemeInfo>> themes = svc.theme_mgr->ListThemes();
  if (!themes.ok()) return out;
  // Taken once before the loop, so that all themes are compared with the same active theme even if
  // another is activated meanwhile; the shared pointer keeps it alive until the list is built.
  std::shared_ptr<const theme::ActiveTheme> active = svc.theme_mgr->GetActiveTheme();
  for (const theme::ThemeInfo& t : *themes) {
    // The active theme's `name` is matched against the id of the installed theme, not against its
    // display name.
    out.push_back({.id = t.id,
                   .name = t.name,
                   .version = t.version,
                   .active = active != nullptr && active->name == t.id});
  }
  return out;
}

// A list as the status shows it: null when empty.
OrderedJSON MetaList(const std::vector<updater::LocalPackageMeta>& items) {
  if (items.empty()) return nullptr;
  OrderedJSON list = OrderedJSON::array();
  for (const updater::LocalPackageMeta& m : items) list.push_back(MetaJSON(m));
  return list;
}

// `release_url` of an optional body; a body that does not read counts as
// empty.
std::string OptionalReleaseURL(http::Context& ctx) {
  Result<nlohmann::json> body = ctx.bind_json();
  if (!body.ok() || !body->is_object()) return {};
  auto it = body->find("release_url");
  // get<std::string>() throws on a value of another type, so the is_string() test has to come
  // first. A null or a number therefore counts as no URL.
  return it != body->end() && it->is_string() ? it->get<std::string>() : std::string();
}

// "" when the installation names no official host: there is no feed then.
std::string OfficialFeedURL(const updater::Service& svc) {
  return svc.anchors.official_host.empty() ? std::string() : svc.OfficialReleaseURL();
}

void GetStatus(updater::Service& svc, http::Context& ctx) {
  // Resolved with an empty URL, as for a request that names none. A failure here does not fail the
  // status: `release_url` is then shown as "".
  Result<std::string> release_url = svc.ResolveReleaseURL("");
  // Read once into a local, so that `restart_pending` and `restart_error` describe the same
  // moment.
  const updater::Service::RestartState restart = svc.LastRestart();
  reply::OK(ctx, {{"version", version::Version},
                  {"build_time", version::BuildTime},
                  {"git_commit", version::GitCommit},
                  {"platform", version::Platform()},
                  {"is_dev", svc.anchors.dev_build},
                  {"official_url", OfficialFeedURL(svc)},
                  {"release_url", release_url.ok() ? *release_url : std::string()},
                  {"local_themes", MetaList(LocalThemes(svc))},
                  {"local_plugins", MetaList(svc.ListLocalPlugins())},
                  // The screen waiting for a restart reads these from the
                  // process that still serves.
                  {"restart_pending", restart.pending},
                  {"restart_error", restart.failure}});
}

// Joins the feed's packages with the installed ones by id. The result follows the feed: an
// installed package the feed does not offer is left out, and an offered one that is not installed
// still appears.
OrderedJSON PackageItems(const std::vector<updater::PackageRelease>& offered,
                         const std::vector<updater::LocalPackageMeta>& installed) {
  // The map holds pointers into `installed`, which stay valid because that vector is not changed
  // while the function runs. If an id occurs twice, emplace keeps the first entry.
  std::map<std::string, const updater::LocalPackageMeta*> by_id;
  for (const updater::LocalPackageMeta& m : installed) by_id.emplace(m.id, &m);
  OrderedJSON items = OrderedJSON::array();
  for (const updater::PackageRelease& p : offered) {
    auto it = by_id.find(p.id);
    const updater::LocalPackageMeta* local = it == by_id.end() ? nullptr : it->second;
    // Each use of `local` is guarded by its null test, so a package that is not installed gets ""
    // and three false flags. With 1.2.0 installed, an offered 1.3.0 sets `has_update`; an offered
    // 1.2.0 or 1.1.0 compares as 0 or less and does not.
    items.push_back(
        {{"id", p.id},
         {"name", p.name},
         {"version", p.version},
         {"local_version", local != nullptr ? local->version : std::string()},
         {"installed", local != nullptr},
         {"active", local != nullptr && local->active},
         {"has_update", local != nullptr && version::CompareSemver(p.version, local->version) > 0},
         {"description", p.description},
         {"changelog", p.changelog},
         {"url", p.url},
         {"sha256", p.sha256}});
  }
  return items;
}

void CheckUpdates(updater::Service& svc, http::Context& ctx) {
  // Without the signature requirement an unsigned feed can still be looked at;
  // `signature_verified` in the reply tells the screen which kind it got.
  Result<updater::FetchedManifest> fetched =
      svc.FetchManifest(OptionalReleaseURL(ctx), /*require_signature=*/false);
  if (!fetched.ok()) return reply::Message(ctx, 400, fetched.error().message());
  // Refers into `fetched`, which must therefore stay alive and unmoved until the reply is built.
  const updater::ReleaseManifest& m = fetched->manifest;
  const std::string platform = version::Platform();

  // Used as it stands when the manifest names no core release, so the screen finds the same keys
  // in both cases.
  OrderedJSON core = {{"version", ""},
                      {"published_at", ""},
                      {"changelog", ""},
                      {"has_update", false},
                      {"artifact", nullptr}};
  if (m.core) {
    const std::string_view current = version::Version;
    // An empty version or the running one is never an update. Running 1.4.0, an offered 1.5.0 is
    // newer and 1.3.0 is not. In a development build the comparison is skipped, so 1.3.0 counts as
    // well: a differing version is enough there.
    const bool newer =
        !m.core->version.empty() && m.core->version != current &&
        (svc.anchors.dev_build || version::CompareSemver(m.core->version, current) > 0);
    // Stays null when the release has no build for this platform. `has_update` does not depend on
    // it, so a newer version can be reported without anything to download.
    OrderedJSON artifact = nullptr;
    if (auto it = m.core->platforms.find(platform); it != m.core->platforms.end()) {
      artifact = {{"url", it->second.url}, {"sha256", it->second.sha256}};
    }
    core = {{"version", m.core->version},
            {"published_at", m.core->published_at},
            {"changelog", m.core->changelog},
            {"has_update", newer},
            {"artifact", std::move(artifact)}};
  }
  reply::OK(ctx, {{"signature_verified", fetched->verified},
                  {"key_id", m.key_id},
                  {"platform", platform},
                  {"core", std::move(core)},
                  {"themes", PackageItems(m.themes, LocalThemes(svc))},
                  {"plugins", PackageItems(m.plugins, svc.ListLocalPlugins())}});
}

void SaveConfig(updater::Service& svc, http::Context& ctx) {
  Result<nlohmann::json> body = ctx.bind_json();
  if (!body.ok() || !body->is_object()) return reply::Message(ctx, 400, kMsgInvalidJSON);
  auto it = body->find("release_url");
  if (it != body->end() && !it->is_null()) {
    if (!it->is_string()) return reply::Message(ctx, 400, kMsgInvalidJSON);
    // Trimmed before the check, so the URL that is validated is exactly the one stored. A value of
    // spaces alone becomes "" and is saved without validation, like an explicit "".
    const std::string url = text::TrimSpace(it->get<std::string>());
    if (!url.empty()) {
      if (Error err = version::ValidateReleaseURL(url, svc.anchors)) {
        return reply::Message(ctx, 400, err.message());
      }
    }
    // A failed save is not reported: the feed falls back to the official one.
    if (svc.opt_store != nullptr) (void)svc.opt_store->Set("updater_release_url", url, false);
  }
  reply::Message(ctx, 200, "saved");
}

void ApplyCore(updater::Service& svc, http::Context& ctx) {
  Result<std::string> installed = svc.ApplyCoreUpdate(OptionalReleaseURL(ctx));
  if (!installed.ok()) return reply::Message(ctx, 400, installed.error().message());
  // `restarting` is a constant: it announces the restart. Whether one is pending or has failed is
  // read later from GetStatus.
  reply::OK(ctx, {{"version", *installed}, {"restarting", true}});
}

// The upload stays in the form's own temporary file (mode 0600), which the
// request removes when it ends; the new executable is copied out of it.
void ApplyManualCore(updater::Service& svc, http::Context& ctx) {
  Result<http::MultipartForm*> form = http::ReadMultipart(ctx);
  // A form that could not be read and a form without a "file" part both end as null and get the
  // same answer.
  const http::UploadedFile* file = form.ok() ? (*form)->file("file") : nullptr;
  if (file == nullptr) return reply::Message(ctx, 400, "请上传有效的升级包文件");
  // The route's body limit leaves 1 MiB (1024 * 1024 bytes) above kMaxPackageBytes for the other
  // form parts, so a file can pass that limit and still be too large. This test is on the file
  // alone.
  if (file->size > static_cast<uint64_t>(svc.max_package_bytes)) {
    return reply::Message(ctx, 400, kMsgTooLarge);
  }
  // Dereferencing `form` is valid here because `file` is non-null only when the form was read.
  const std::string expected = text::TrimSpace((*form)->value("expected_sha256"));
  Result<std::string> digest = svc.ApplyManualCoreUpdate(file->temp_path, file->filename, expected);
  if (!digest.ok()) return reply::Message(ctx, 400, digest.error().message());
  reply::OK(ctx, {{"sha256", *digest}, {"restarting", true}});
}

void ApplyPackage(updater::Service& svc, http::Context& ctx) {
  Result<nlohmann::json> body = ctx.bind_json();
  std::string type, id, release_url;
  // When the body did not parse there is no value to read fields from, so its own error is carried
  // on. `err` is tested first below for the same reason: body->is_object() may run only on a
  // parsed body.
  Error err = body.ok() ? http::JsonFields(*body)
                              .get("product_type", type)
                              .get("product_id", id)
                              .get("release_url", release_url)
                              .error()
                        : body.error();
  if (err || !body->is_object()) return reply::Message(ctx, 400, kMsgInvalidJSON);
  Result<std::string> installed = svc.InstallOrUpdatePackage(type, id, release_url);
  if (!installed.ok()) return reply::Message(ctx, 400, installed.error().message());
  reply::OK(ctx, {{"product_type", type}, {"product_id", id}, {"version", *installed}});
}

}  // namespace

void RegisterUpdaterRoutes(http::Routes& admin, const UpdaterServices& services) {
  // The handlers keep a pointer to the service itself. `services` is only a parameter and may be
  // gone by the time a request arrives.
  updater::Service* svc = &services.svc;
  auto bind = [svc](void (*handler)(updater::Service&, http::Context&)) {
    return http::Handler([svc, handler](http::Context& ctx) { handler(*svc, ctx); });
  };
  // The role check and its own refusal text belong to the group, so all the routes below share
  // them and the handlers do not check the role again.
  http::Group updates =
      admin.group("/updates", {middlewares::RequireRole({std::string(middlewares::kRoleAdmin)},
                                                        std::string(kMsgAdminOnly))});
  updates.get("/status", bind(&GetStatus));
  updates.post("/check", bind(&CheckUpdates));
  updates.post("/config", bind(&SaveConfig));
  updates.post("/apply-core", bind(&ApplyCore));
  // Past the body limit the upload is refused as one past the ceiling is,
  // without reading it.
  updates.post("/apply-manual", bind(&ApplyManualCore))
      .body_limit(kMaxManualUpdateBodyBytes)
      .body_limit_answer(400, "application/json; charset=utf-8",
                         reply::MessageBody(400, kMsgTooLarge));
  updates.post("/apply-package", bind(&ApplyPackage));
}

}  // namespace nabix::admin
