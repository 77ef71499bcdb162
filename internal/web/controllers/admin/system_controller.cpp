/*
 * Serves the site-wide administration requests by passing each one to a service that
 * RegisterSystemRoutes was given, then answering through the reply helpers. The lambdas registered
 * there carry references, pointers or a copy of the service struct, since they run long after
 * registration has returned. Saving options is the one path with a strict order: parse, check
 * bounds, check the role, store, then publish. Each step that refuses answers and returns at once,
 * so nothing is stored before all checks pass and nothing is announced before the store has
 * succeeded.
 */
#include "internal/web/controllers/admin/system_controller.h"

#include <string>
#include <utility>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "internal/bus/events.h"
#include "internal/options/keys.h"
#include "internal/options/store.h"
#include "internal/platform/timefmt/timefmt.h"
#include "internal/web/middlewares/auth.h"
#include "internal/web/reply.h"

namespace nabix::admin {

namespace {

using OrderedJSON = nlohmann::ordered_json;
namespace reply = web::reply;

// The table name is joined into the SQL because a name cannot be a bound parameter, so pass
// literals only, as the status route does. A failed count reads as 0, which lets the status answer
// go out regardless.
int64_t CountRows(db::DB& database, std::string_view table) {
  Result<int64_t> n = database.ReadDB().QueryInt("SELECT COUNT(*) FROM " + std::string(table));
  return n.ok() ? *n : 0;
}

// The secret keys as the administration application reads them: the keys
// themselves and the beginnings, which only an administrator may write.
OrderedJSON AdminOnlyKeys() {
  OrderedJSON keys = OrderedJSON::array();
  for (std::string_view key : options::kCredentialKeys) keys.push_back(key);
  OrderedJSON prefixes = OrderedJSON::array();
  for (std::string_view prefix : options::kSecretKeyPrefixes) prefixes.push_back(prefix);
  return {{"keys", std::move(keys)}, {"prefixes", std::move(prefixes)}};
}

void ListOptions(options::Store* store, http::Context& ctx) {
  // Without a store the list is an empty object; erasing keys from it does nothing and the answer
  // keeps its shape.
  nlohmann::json all = store != nullptr ? store->GetAll() : nlohmann::json::object();
  // The AI settings show their keys masked; the cloud token never leaves the
  // server.
  for (std::string_view key : options::kCredentialKeys) all.erase(std::string(key));
  reply::Envelope(ctx, 200, 0, {{"data", OrderedJSON(all)}, {"admin_only_keys", AdminOnlyKeys()}});
}

void SaveOptions(const SystemServices& s, http::Context& ctx) {
  Result<nlohmann::json> body = ctx.bind_json();
  if (!body.ok()) {
    reply::Message(ctx, 400, "Invalid JSON");
    return;
  }
  // Exactly kMaxOptionKeys keys still pass; one more is refused before any key is looked at.
  if (body->size() > kMaxOptionKeys) {
    reply::Message(ctx, 400,
                   fmt::format("Too many options (at most {} per request)", kMaxOptionKeys));
    return;
  }
  // Every key is checked before the save, so a bad last key refuses the request with nothing
  // stored.
  for (const auto& [key, value] : body->items()) {
    if (key.size() > options::kMaxKeyBytes) {
      reply::Message(ctx, 400,
                     fmt::format("Option key too long (at most {} bytes)", options::kMaxKeyBytes));
      return;
    }
    if (options::HasControlCharacter(key)) {
      reply::Message(ctx, 400, "Option key holds a control character");
      return;
    }
  }
  // Provider keys and the cloud binding are the administrator's alone; the
  // administration application never posts them here.
  const middlewares::JWTClaims* user = middlewares::CurrentUser(ctx);
  // A request without claims is treated like one from a lesser role. A single secret key then
  // refuses the whole body, ordinary keys included.
  if (user == nullptr || !middlewares::HasRole(user->role, middlewares::kRoleAdmin)) {
    for (const auto& [key, value] : body->items()) {
      if (options::IsSecretKey(key)) {
        reply::Message(ctx, 403, "Permission denied");
        return;
      }
    }
  }
  // One transaction: every key is saved, or none.
  std::string failed_key;
  Error err = s.store != nullptr ? s.store->SetMany(*body, true, &failed_key)
                                 : errors::New("options store is not available");
  // Tested before the general error branch, which would otherwise answer this refusal with 500
  // instead of 400.
  if (errors::Is(err, options::ErrTableFull)) {
    reply::Message(ctx, 400,
                   fmt::format("Too many options stored (at most {} options and {} MiB in all)",
                               options::kMaxOptions, options::kMaxOptionBytes >> 20));
    return;
  }
  if (err) {
    // SetMany never ran here, so no key was reported. The first key of the body stands in;
    // nlohmann::json sorts object keys, so {"b":1,"a":2} names 'a'. An empty body leaves the name
    // empty.
    if (s.store == nullptr && !body->empty()) failed_key = body->begin().key();
    reply::Message(ctx, 500, fmt::format("Failed to update option '{}': {}", failed_key, err));
    return;
  }
  if (s.bus != nullptr) {
    // Every webhook receives this event: secrets go out masked.
    json::Value data = std::move(*body);
    // The loop binds references, so masking changes the event's data in place. The store already
    // holds the real values, and body is not read again after the move.
    for (auto& [key, value] : data.items()) {
      if (options::IsSecretKey(key)) value = options::kMaskedValue;
    }
    s.bus->Publish(bus::kOptionsUpdated, std::move(data));
  }
  reply::Message(ctx, 200, "Options updated successfully");
}

void RegisterSchedulerRoutes(http::Routes& admin, scheduler::Scheduler& sched) {
  admin.get("/scheduler/jobs", [&sched](http::Context& ctx) {
    OrderedJSON jobs = OrderedJSON::array();
    for (const scheduler::JobStatus& job : sched.ListJobs()) jobs.push_back(scheduler::ToJSON(job));
    reply::OK(ctx, std::move(jobs));
  });
  admin.post("/scheduler/jobs/{id:string}/run", [&sched](http::Context& ctx) {
    // A set error means the run was refused, and its text becomes the 400 answer.
    if (Error err = sched.RunNow(ctx.param("id"))) {
      reply::Message(ctx, 400, err.message());
      return;
    }
    reply::Message(ctx, 200, "任务已触发异步执行");
  });
}

}  // namespace

void RegisterSystemRoutes(http::Routes& admin, const SystemServices& services) {
  // Bound to locals so that the lambdas refer to the services themselves and not to the `services`
  // parameter, which may be gone when a request arrives. Handlers needing several members copy the
  // struct instead.
  middlewares::PageCache& cache = services.cache;
  db::DB& database = services.db;
  options::Store* store = services.store;

  admin.post("/cache/flush", [&cache](http::Context& ctx) {
    cache.Flush();
    reply::Message(ctx, 200, "Page cache cleared successfully");
  });
  admin.get("/cache/stats", [&cache](http::Context& ctx) {
    middlewares::PageCacheStats stats = cache.Stats();
    reply::OK(ctx, OrderedJSON{{"hits", stats.hits},
                               {"misses", stats.misses},
                               {"total_pages", stats.total_pages}});
  });
  admin.get("/options", [store](http::Context& ctx) { ListOptions(store, ctx); });
  admin.post("/options", [services](http::Context& ctx) { SaveOptions(services, ctx); });
  admin.get("/status", [&database](http::Context& ctx) {
    reply::OK(ctx, OrderedJSON{{"post_count", CountRows(database, "posts")},
                               {"term_count", CountRows(database, "terms")},
                               {"media_count", CountRows(database, "media")},
                               {"server_time", timefmt::FormatRFC3339Nano(timefmt::NowUTC())}});
  });
  admin.get("/languages", [services](http::Context& ctx) {
    // Calling an empty std::function throws, hence the test. The function is called on each
    // request, whereas supported_langs is the copy taken at registration.
    reply::OK(ctx, OrderedJSON{{"default_language",
                                services.default_lang ? services.default_lang() : std::string()},
                               {"supported_langs", services.supported_langs}});
  });
  if (services.scheduler != nullptr) RegisterSchedulerRoutes(admin, *services.scheduler);
}

}  // namespace nabix::admin
