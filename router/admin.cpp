// The administration endpoints that live in the route table: page cache,
// options, site status and scheduled jobs.
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/platform/text/text.h"
#include "internal/web/middlewares/auth.h"
#include "internal/web/middlewares/auth.h"
#include "internal/platform/timefmt/timefmt.h"
#include "router/handlers.h"

namespace nabix::router::internal {

namespace {

using OrderedJSON = nlohmann::ordered_json;

// Listed by nobody: the AI settings show their keys masked, the cloud token
// never leaves the server.
constexpr std::string_view kHiddenOptions[] = {"site_ai_config", "cloud_site_token"};

void Reply(http::Context& ctx, int status, std::string_view message) {
  ctx.json(status, OrderedJSON{{"code", status == 200 ? 0 : status}, {"message", message}});
}

void ReplyData(http::Context& ctx, OrderedJSON data) {
  ctx.json(200, OrderedJSON{{"code", 0}, {"data", std::move(data)}});
}

// A request with no role in its context is not an administrator. The role is compared without
// regard to case, so "Admin" passes.
bool IsAdmin(const http::Context& ctx) {
  const std::string* role = ctx.value(middlewares::kUserRoleKey);
  return role != nullptr && text::ToLower(*role) == "admin";
}

// A failed query counts as 0, so /status still answers when a table cannot be read. The table name
// is joined into the SQL text as it stands, so pass only fixed names, as the /status handler does.
int64_t CountRows(db::DB& database, std::string_view table) {
  Result<int64_t> n = database.ReadDB().QueryInt("SELECT COUNT(*) FROM " + std::string(table));
  return n.ok() ? *n : 0;
}

void ListOptions(options::Store* store, http::Context& ctx) {
  nlohmann::json all = store != nullptr ? store->GetAll() : nlohmann::json::object();
  // Erasing by key does nothing when the key is absent, so this also works on the empty object
  // used without a store.
  for (std::string_view key : kHiddenOptions) all.erase(std::string(key));
  ReplyData(ctx, OrderedJSON(all));
}

void SaveOptions(const SystemServices& s, http::Context& ctx) {
  Result<nlohmann::json> body = ctx.bind_json();
  if (!body.ok()) {
    Reply(ctx, 400, "Invalid JSON");
    return;
  }
  // Provider keys and the cloud binding are the administrator's alone; the
  // administration application never posts them here.
  if (!IsAdmin(ctx)) {
    // This pass ends before the first write, so a body refused here changes no option.
    for (const auto& [key, value] : body->items()) {
      if (SecretOptionKey(key)) {
        Reply(ctx, 403, "Permission denied");
        return;
      }
    }
  }
  for (const auto& [key, value] : body->items()) {
    // Without a store the first key already fails, and the caller gets the 500 below.
    Error err = s.store != nullptr ? s.store->Set(key, value, true)
                                   : errors::New("options store is not available");
    if (err) {
      Reply(ctx, 500, fmt::format("Failed to update option '{}': {}", key, err));
      return;
    }
  }
  if (s.bus != nullptr) {
    // Every webhook receives this event: secrets go out masked.
    json::Value data = std::move(*body);
    // Runs after the real values went to the store and changes only the event's data, which has
    // taken over the parsed body; body must not be read from here on.
    for (auto& [key, value] : data.items()) {
      if (SecretOptionKey(key)) value = "****";
    }
    s.bus->Publish("options.updated", std::move(data));
  }
  Reply(ctx, 200, "Options updated successfully");
}

}  // namespace

// Decides both which keys need an administrator to write them and which the event masks. A key
// shorter than six characters is compared whole, so "cloud" is not secret while "cloud_site_token"
// is.
bool SecretOptionKey(std::string_view key) {
  return key == "site_ai_config" || key.substr(0, 6) == "cloud_";
}

void RegisterSystemRoutes(http::Routes& admin, const SystemServices& services) {
  middlewares::PageCache* cache = services.cache;
  db::DB* database = services.db;
  options::Store* store = services.store;

  admin.post("/cache/flush", [cache](http::Context& ctx) {
    cache->Flush();
    Reply(ctx, 200, "Page cache cleared successfully");
  });
  admin.get("/cache/stats", [cache](http::Context& ctx) {
    middlewares::PageCacheStats stats = cache->Stats();
    ReplyData(ctx, OrderedJSON{{"hits", stats.hits},
                               {"misses", stats.misses},
                               {"total_pages", stats.total_pages}});
  });
  admin.get("/options", [store](http::Context& ctx) { ListOptions(store, ctx); });
  // Copies the whole struct because SaveOptions needs both store and bus, and the handler runs
  // later, when the object behind the reference parameter may be gone.
  admin.post("/options", [services](http::Context& ctx) { SaveOptions(services, ctx); });
  admin.get("/status", [database](http::Context& ctx) {
    ReplyData(ctx, OrderedJSON{{"post_count", CountRows(*database, "posts")},
                               {"term_count", CountRows(*database, "terms")},
                               {"media_count", CountRows(*database, "media")},
                               {"server_time", timefmt::FormatRFC3339Nano(timefmt::NowUTC())}});
  });
}

// The handlers keep a reference to sched, so it must outlive the routes.
void RegisterSchedulerRoutes(http::Routes& admin, scheduler::Scheduler& sched) {
  admin.get("/scheduler/jobs", [&sched](http::Context& ctx) {
    // Starts as an array so that having no jobs is answered with [] and not null.
    OrderedJSON jobs = OrderedJSON::array();
    for (const scheduler::JobStatus& job : sched.ListJobs()) jobs.push_back(scheduler::ToJSON(job));
    ReplyData(ctx, std::move(jobs));
  });
  admin.post("/scheduler/jobs/{id:string}/run", [&sched](http::Context& ctx) {
    // RunNow's own message goes to the client, with 400 whatever the error's kind.
    if (Error err = sched.RunNow(ctx.param("id"))) {
      Reply(ctx, 400, err.message());
      return;
    }
    Reply(ctx, 200, "任务已触发异步执行");
  });
}

}  // namespace nabix::router::internal
