// The services start-up builds once for the route table, built the same way
// over a TestSite for route tests: the password hasher, the sign-in limits
// and the second step's failure counts, the shared client limiter (trusting
// no proxy), the theme file service over the site's themes folder, the
// permalink engine over its options store and read pool and the content
// service over both (announcing nothing), and the change signal, to which
// the read memos and each page cache given to Dependencies() subscribe, as
// start-up wires them. Dependencies() fills a record with them and the
// site; a test sets the optional services it needs on the record before
// SetupRoutes.
//
//   testsupport::RouteServices services_{site_};
//   router::Dependencies deps = services_.Dependencies(cache_);
//   deps.event_bus = &bus_;
//   router::SetupRoutes(app, deps);
//
// The services must outlive the App they were given to: declare them before
// it.
#pragma once

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "internal/auth/password/hasher.h"
#include "internal/auth/signin/limiter.h"
#include "internal/auth/signin/second_step_failures.h"
#include "internal/bus/events.h"
#include "internal/content/service.h"
#include "internal/permalink/engine.h"
#include "internal/sitetools/host_env.h"
#include "internal/theme/fs_service.h"
#include "internal/web/middlewares/page_cache.h"
#include "internal/web/middlewares/rate_limit.h"
#include "internal/web/middlewares/real_ip.h"
#include "router/router.h"
#include "tests/support/test_site.h"

namespace nabix::testsupport {

class RouteServices {
 public:
  explicit RouteServices(TestSite& site_in) : site(site_in) {
    site_changed.Subscribe(
        [&read_pool = site.db().ReadDB()](const bus::SiteChange&) { read_pool.ForgetMemos(); });
  }
  RouteServices(const RouteServices&) = delete;
  RouteServices& operator=(const RouteServices&) = delete;

  // The site's configuration, database, options store and themes folder,
  // `page_cache` and the services above; every other optional service null.
  router::Dependencies Dependencies(middlewares::PageCache& page_cache) {
    if (std::find(subscribed_.begin(), subscribed_.end(), &page_cache) == subscribed_.end()) {
      page_cache.Subscribe(site_changed);
      subscribed_.push_back(&page_cache);
    }
    return router::Dependencies{.config = site.config(),
                                .db = site.db(),
                                .page_cache = page_cache,
                                .site_changed = site_changed,
                                .password_hasher = hasher,
                                .sign_in_limits = sign_in_limits,
                                .second_step_failures = second_step_failures,
                                .client_limiter = client_limiter,
                                .theme_files = theme_files,
                                .themes_dir = site.themes_dir(),
                                .options = &site.options(),
                                .content = &content,
                                .permalink = &permalink,
                                .host = &host};
  }

  // A host inside the site's folder, not root, whose commands never run: a
  // test through the route table can never tune or read the real machine.
  static sitetools::HostEnv TestHost(const TestSite& site) {
    const std::string root = (site.dir() / "host").string();
    sitetools::HostEnv env;
    env.root = root;
    env.proc = root + "/proc";
    env.sysctl_d = root + "/etc/sysctl.d";
    env.snapshot_path = root + "/sysctl_backup.json";
    env.is_root = [] { return false; };
    env.run = [](const std::string& program, const std::vector<std::string>&,
                 std::chrono::seconds) {
      return sitetools::CommandResult{.error = errors::New("test host runs no " + program)};
    };
    return env;
  }

  TestSite& site;
  const sitetools::HostEnv host = TestHost(site);
  const middlewares::ClientAddress addresses;
  password::Hasher hasher{{.threads = 2, .queue_capacity = 16}};
  signin::Limiter sign_in_limits{site.db()};
  signin::SecondStepFailures second_step_failures;
  middlewares::IPRateLimiter client_limiter{30, std::chrono::seconds(60), addresses};
  const theme::ThemeFSService theme_files{site.themes_dir()};
  const permalink::Engine permalink{.opt_store = &site.options(), .db = &site.db().ReadDB()};
  content::Service content{{.db = site.db(), .permalink = &permalink}};
  bus::SiteChanged site_changed;

 private:
  std::vector<const middlewares::PageCache*> subscribed_;
};

}  // namespace nabix::testsupport
