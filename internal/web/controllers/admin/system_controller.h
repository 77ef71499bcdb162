// The administration endpoints of the site itself: the page cache, the
// options, the site status and the scheduled jobs. Namespace nabix::admin
// (folder internal/web/controllers/admin).
//
// On the "/api/admin" group (bearer and read-only guards):
//   POST /cache/flush                     "Page cache cleared successfully"
//   GET  /cache/stats                     data {hits, misses, total_pages}
//   GET  /options                         data: every option (credential
//                                         keys left out); admin_only_keys
//                                         {keys, prefixes}: the secret keys,
//                                         which only an administrator writes
//   POST /options                         "Options updated successfully"
//   GET  /status                          data {post_count, term_count,
//                                         media_count, server_time}
//   GET  /languages                       data {default_language,
//                                         supported_langs}: what new items
//                                         get and what language fields offer
//   with a scheduler:
//   GET  /scheduler/jobs                  data: the jobs' states
//   POST /scheduler/jobs/{id:string}/run  "任务已触发异步执行"; 400 with the
//                                         scheduler's text
//
// POST /options refuses a body with more keys than kMaxOptionKeys, or with a
// key longer than options::kMaxKeyBytes or holding a control character, with
// 400, so that one request's work stays bounded; a save that would take the
// stored options past the store's bounds (options::ErrTableFull) is 400 too,
// and stores nothing. It writes all keys in one transaction and announces
// them in one event ("options.updated"). Secret keys (options/keys.h) are
// the administrator's to write and go out masked in the event; credential
// keys are never listed.
//
// Thread safety: the handlers hold only the services below, each of which
// guards itself.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "internal/bus/eventbus/eventbus.h"
#include "internal/database/db.h"
#include "internal/options/store.h"
#include "internal/platform/http/router.h"
#include "internal/scheduler/scheduler.h"
#include "internal/web/middlewares/page_cache.h"

namespace nabix::admin {

// Keys one POST /options may carry at most.
inline constexpr std::size_t kMaxOptionKeys = 1000;

// What the endpoints use; every service must outlive the serving of the
// routes.
struct SystemServices {
  db::DB& db;
  middlewares::PageCache& cache;
  options::Store* store = nullptr;            // may be null: nothing listed or saved
  bus::EventBus* bus = nullptr;               // may be null: saves announce nothing
  scheduler::Scheduler* scheduler = nullptr;  // null: no scheduler routes
  // The site's default language as the language middleware takes it
  // (router::DefaultLangFunc); empty: the answer's default is "".
  std::function<std::string()> default_lang;
  // The configuration's languages, in their configured order.
  std::vector<std::string> supported_langs;
};

// Registers the routes above on `admin` (the "/api/admin" group).
void RegisterSystemRoutes(http::Routes& admin, const SystemServices& services);

}  // namespace nabix::admin
