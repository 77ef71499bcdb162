// The public site through the real route table, for front tests: a TestSite
// whose default theme is written and active, a page cache, and the services
// the route table needs (route_services.h). A fixture derives from it, sets the configuration,
// calls StartTheme(), adds rows, then Build() before its requests.
//
//   class LinksTest : public testsupport::FrontSite {
//     void SetUp() override { cfg_.default_lang = "en"; StartTheme(); Build(); }
//   };
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "internal/config/config.h"
#include "internal/i18n/middleware.h"
#include "internal/options/store.h"
#include "internal/platform/http/server.h"
#include "internal/theme/engine.h"
#include "internal/web/middlewares/page_cache.h"
#include "router/router.h"
#include "tests/support/expect_ok.h"
#include "tests/support/log_capture.h"
#include "tests/support/route_services.h"
#include "tests/support/test_site.h"
#include "themes/embed.h"

namespace nabix::testsupport {

class FrontSite : public ::testing::Test {
 protected:
  explicit FrontSite(std::string jwt_secret = TestSite::kDefaultSecret)
      : site_(std::move(jwt_secret)) {}

  // Writes the embedded default theme and makes it the active one.
  void StartTheme() {
    ASSERT_OK(themes::EnsureDefaultTheme(site_.themes_dir() + "/default"));
    auto mgr = theme::NewManager(site_.themes_dir(), "default", &site_.db(), store_, nullptr);
    ASSERT_OK(mgr);
    theme_ = std::move(*mgr);
  }

  // A new route table over the site as it stands (the page cache is kept).
  void Build() {
    app_ = std::make_unique<http::App>();
    app_->use(i18n::LocaleMiddleware(router::SiteLocale(cfg_, store_)));
    router::Dependencies deps = services_.Dependencies(cache_);
    deps.theme_mgr = theme_.get();
    router::SetupRoutes(*app_, deps);
  }

  LogCapture log_;
  TestSite site_;
  config::Config& cfg_ = site_.config();
  options::Store* const store_ = &site_.options();
  RouteServices services_{site_};
  middlewares::PageCache cache_;
  std::unique_ptr<theme::Manager> theme_;
  std::unique_ptr<http::App> app_;
};

}  // namespace nabix::testsupport
