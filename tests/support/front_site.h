// The public site through the real route table, for front tests: a TestSite
// whose default theme is written and active, a page cache, and the services
// the route table needs. A fixture derives from it, sets the configuration,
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
#include "internal/content/service.h"
#include "internal/i18n/middleware.h"
#include "internal/options/store.h"
#include "internal/permalink/engine.h"
#include "internal/platform/http/server.h"
#include "internal/theme/engine.h"
#include "internal/web/middlewares/page_cache.h"
#include "internal/web/middlewares/real_ip.h"
#include "router/router.h"
#include "tests/support/expect_ok.h"
#include "tests/support/log_capture.h"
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
    router::SetupRoutes(*app_, router::Dependencies{.config = cfg_,
                                                    .db = site_.db(),
                                                    .page_cache = cache_,
                                                    .client_address = addresses_,
                                                    .password_hasher = hasher_,
                                                    .themes_dir = site_.themes_dir(),
                                                    .options = store_,
                                                    .theme_mgr = theme_.get(),
                                                    .content = &content_,
                                                    .shutdown_func = [] {}});
  }

  LogCapture log_;
  TestSite site_;
  config::Config& cfg_ = site_.config();
  options::Store* const store_ = &site_.options();
  router::PasswordHasher hasher_{{.threads = 1, .queue_capacity = 4}};
  const middlewares::ClientAddress addresses_;
  middlewares::PageCache cache_;
  const permalink::Engine permalinks_{.opt_store = store_, .db = &site_.db().ReadDB()};
  content::Service content_{{.db = site_.db(), .permalink = &permalinks_}};
  std::unique_ptr<theme::Manager> theme_;
  std::unique_ptr<http::App> app_;
};

}  // namespace nabix::testsupport
