// The update screen's endpoints: what is installed, a check of the release
// feed, the custom feed setting, the core update from the feed or an
// upload, and the install or update of one theme or plugin. Namespace
// nabix::admin (folder internal/web/controllers/admin).
//
// On the "/api/admin" group (bearer and read-only guards), behind
// RequireRole({"admin"}) with its own refusal, 403 "仅超级管理员可执行系统
// 更新操作":
//   GET  /updates/status         build, feeds, installed themes and plugins
//   POST /updates/check          {"release_url"}: the feed against what is
//                                installed (signature not required)
//   POST /updates/config         {"release_url"}: absent or null keeps the
//                                custom feed, "" clears it; "saved"
//   POST /updates/apply-core     {"release_url"}: {"version","restarting"}
//   POST /updates/apply-manual   multipart "file" (+ "expected_sha256"):
//                                {"sha256","restarting"}
//   POST /updates/apply-package  {"product_type","product_id","release_url"}
// Failures of the service answer 400 with its message.
//
// Thread safety: no state of its own; the service serialises updates.
#pragma once

#include <cstddef>

#include "internal/platform/http/router.h"
#include "internal/updater/service.h"

namespace nabix::admin {

// The manual upload's body limit: the largest package and its form.
inline constexpr std::size_t kMaxManualUpdateBodyBytes =
    static_cast<std::size_t>(updater::kMaxPackageBytes) + 1024 * 1024;

struct UpdaterServices {
  // Must outlive the serving of the routes.
  updater::Service& svc;
};

void RegisterUpdaterRoutes(http::Routes& admin, const UpdaterServices& services);

}  // namespace nabix::admin
