// The theme studio as the route table mounts it: route order against the
// other theme routes, the guards, and the "/themes" folder hiding dot entries.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/ai/engine.h"
#include "internal/database/mapper.h"
#include "internal/models/models.h"
#include "internal/platform/http/server.h"
#include "internal/web/middlewares/auth.h"
#include "internal/web/middlewares/page_cache.h"
#include "router/router.h"
#include "tests/support/expect_ok.h"
#include "tests/support/log_capture.h"
#include "tests/support/route_services.h"
#include "tests/support/test_site.h"

namespace nabix::router {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The same value goes to TestSite and to GenerateScopedToken. The two have to agree, or the tokens
// signed here would not pass the bearer check.
constexpr const char* kSecret = "studio-routes-secret";

// Gives each test its own site, with theme files on disk, an admin and a viewer account with a
// full-scope token each, and the real route table mounted on an in-process app. Tests send
// requests through Call() and compare the status, or the text that Message() takes from the JSON
// reply.
class ThemeStudioRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path theme = fs::path(site_.themes_dir()) / "default";
    fs::create_directories(theme / "views");
    std::ofstream(theme / "views/index.html") << "i";
    // The dot entries really exist on disk, so a 404 for them comes from the hiding rule and not
    // from a missing file.
    fs::create_directories(theme / ".snapshots/snap_1");
    std::ofstream(theme / ".snapshots/snap_1/meta.json") << "{}";
    std::ofstream(theme / ".env") << "X=1";
    admin_ = AddUser("root", "admin");
    viewer_ = AddUser("vi", "viewer");
    SetupRoutes(app_, services_.Dependencies(cache_));
  }

  // The insert has to come before the signing: the token carries u.id, which is read back from the
  // model after db::Create.
  std::string AddUser(const std::string& name, const std::string& role) {
    models::User u{.username = name, .password_hash = "x", .email = name + "@x", .role = role};
    EXPECT_OK(db::Create(site_.db().WriteDB(), u));
    return middlewares::GenerateScopedToken(
               kSecret, {.id = static_cast<uint64_t>(u.id), .username = name, .role = role},
               middlewares::kFullTokenLifetime, middlewares::kScopeFull)
        .value();
  }

  // An empty token sends no Authorization header at all, which is how the 401 case is produced. An
  // empty body likewise leaves out Content-Type.
  http::LocalResponse Call(const std::string& method, const std::string& target,
                           const std::string& token = "", const std::string& body = "") {
    http::LocalRequest req;
    req.method = method;
    req.target = target;
    req.body = body;
    if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
    if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
    return app_.serve_local(req);
  }

  // A JSON object without a "message" key gives an empty string.
  static std::string Message(const http::LocalResponse& r) {
    return json::parse(r.body, nullptr, false).value("message", "");
  }

  // Declaration order matters: services_ is built from site_, and destruction runs in reverse, so
  // app_ and its routes go before the cache, services and site they were set up with.
  testsupport::LogCapture log_;
  testsupport::TestSite site_{kSecret};
  testsupport::RouteServices services_{site_};
  middlewares::PageCache cache_;
  http::App app_;
  std::string admin_, viewer_;
};

TEST_F(ThemeStudioRoutesTest, RoutesGuardsAndOrder) {
  EXPECT_EQ(Call("GET", "/api/admin/themes/default/files", admin_).status, 200);
  EXPECT_EQ(Call("GET", "/api/admin/themes/default/files").status, 401);
  // "active" is not a static match for the studio's routes.
  EXPECT_EQ(Message(Call("GET", "/api/admin/themes/active/files", admin_)),
            "theme 'active' directory does not exist");
  // "create" is a static segment and wins over the theme id.
  EXPECT_EQ(Message(Call("POST", "/api/admin/themes/create", admin_, "{}")),
            "Theme ID is required");
  // The viewer may read but not write: this POST is refused with 403, while the GET on the same
  // path below returns the file written by SetUp().
  EXPECT_EQ(Call("POST", "/api/admin/themes/default/file", viewer_,
                 R"({"path":"views/x.html","content":"x"})")
                .status,
            403);
  EXPECT_EQ(Call("GET", "/api/admin/themes/default/file?path=views/index.html", viewer_).status,
            200);
  // No prompt is sent, yet the expected reply is about the engine, so that check has to answer
  // first.
  EXPECT_EQ(Message(Call("POST", "/api/admin/themes/default/copilot", admin_)),
            "AI Engine is not available");

  auto preview = Call("GET", "/api/admin/studio/preview-token", admin_);
  // Stops the test on failure, because the next line would throw if the body held no token string.
  ASSERT_EQ(preview.status, 200);
  const std::string token = json::parse(preview.body)["data"]["preview_token"].get<std::string>();
  // The preview token was issued to the same admin who got 200 on this path above, so the refusal
  // depends on the token and not on the account's role.
  auto refused = Call("GET", "/api/admin/themes/default/files", token);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(Message(refused), "Full admin authentication required");
}

// Builds its own app instead of using the fixture, because the engine must be in the dependencies
// before SetupRoutes runs.
TEST(ThemeStudioCopilotRoute, TheRouteTableBuildsTheCopilotOverItsEngine) {
  testsupport::LogCapture log;
  testsupport::TestSite site{kSecret};
  testsupport::RouteServices services{site};
  middlewares::PageCache cache;
  ai::Engine engine(&site.db());  // the default configuration: switched off
  http::App app;
  Dependencies deps = services.Dependencies(cache);
  // The address of a local is stored here, so engine is declared before app and outlives it.
  deps.ai_eng = &engine;
  SetupRoutes(app, deps);
  models::User u{.username = "root", .password_hash = "x", .email = "root@x", .role = "admin"};
  ASSERT_OK(db::Create(site.db().WriteDB(), u));
  const std::string token =
      middlewares::GenerateScopedToken(
          kSecret, {.id = static_cast<uint64_t>(u.id), .username = "root", .role = "admin"},
          middlewares::kFullTokenLifetime, middlewares::kScopeFull)
          .value();
  http::LocalRequest req{.method = "POST", .target = "/api/admin/themes/default/copilot"};
  // With a prompt present, the 400 can only be about the engine's configuration, as the message
  // check confirms.
  req.body = R"({"prompt":"x"})";
  req.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
  http::LocalResponse r = app.serve_local(req);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(json::parse(r.body, nullptr, false).value("message", ""),
            "AI service is disabled or API Key is not configured. Please enable it in Admin "
            "Settings first.");
  (void)engine.Shutdown(ctx::Clock::now());
}

TEST_F(ThemeStudioRoutesTest, ThemesFolderHidesDotEntries) {
  // Shows that the folder is served without a token, so the 404s below are not a matter of login
  // or of an unmounted route.
  EXPECT_EQ(Call("GET", "/themes/default/views/index.html").status, 200);
  // The dot name appears as a parent directory, as a file, as the requested directory itself and
  // directly under "/themes".
  for (const char* target : {"/themes/default/.snapshots/snap_1/meta.json", "/themes/default/.env",
                             "/themes/default/.snapshots/", "/themes/.x"}) {
    EXPECT_EQ(Call("GET", target).status, 404) << target;
  }
}

}  // namespace
}  // namespace nabix::router
