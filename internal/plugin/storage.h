// Plugin storage: every plugin owns one SQLite file, plugins/<id>/<id>.db,
// apart from the site's database, with two fixed tables (kv_store and
// post_audits) and, for plugins granted "db", raw SQL behind a guard that
// keeps statements inside that one file.
//
// Files: the folder is made with mode 0755 and the database with 0600 (its
// journal takes the same mode), journal mode DELETE, synchronous NORMAL,
// busy time-out 5000 ms. Existing files open as they are; tables, missing
// columns and the index idx_post_audits_score are added where missing.
//
// The SQL guard: a text scan refuses ATTACH, DETACH and PRAGMA
// database_list outside literals, identifiers and comments; the connection's
// authorizer refuses the same statements however they are quoted (also
// VACUUM INTO, which SQLite runs as an ATTACH), extensions stay off and the
// connection runs in defensive mode. Statements that a script issues may be
// given a stop test, checked while they run; once it answers true the
// statement fails with "interrupted".
//
// Opening: a database opens on the first operation that needs it and stays
// in the pool until closed; a closed one opens again on the next use, making
// the folder and the file anew when they are gone, unless its id is retired.
//
// Thread-safety: every member may be called from any thread. mu_ guards the
// pool and the retired ids; opening a file holds it for writing throughout,
// so no file is made for an id that is being retired. Each database has one
// connection, guarded by its own mutex for a whole statement, transaction or
// row read, so callers wait for it without time limit.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/platform/js/js.h"
#include "internal/platform/json/value_fwd.h"
#include "internal/platform/timefmt/timefmt.h"

namespace nabix::plugin {

// "forbidden cross-database SQL statement (ATTACH/DETACH is not allowed)".
extern const Error ErrForbiddenCrossDatabase;

// "the plugin was uninstalled" (kind not found), wrapped as "plugin
// database of '%s' is closed: %w": every operation on a retired id.
extern const Error ErrPluginUninstalled;

// The text guard: "sql query cannot be empty" or ErrForbiddenCrossDatabase.
Error ValidatePluginSQL(std::string_view sql);

// One audit row; audit_json still encoded.
struct PluginPostAudit {
  uint64_t post_id = 0;
  int64_t score = 0;
  std::string audit_json;
  timefmt::Time updated_at;
};

// Answers true when a running statement must stop.
using StopTest = std::function<bool()>;

class PluginDB;

class StorageManager {
 public:
  explicit StorageManager(std::string plugins_dir);
  ~StorageManager();  // CloseAll
  StorageManager(const StorageManager&) = delete;
  StorageManager& operator=(const StorageManager&) = delete;

  // The open database of plugin `id`, opened on first use. Refuses an id
  // that breaks the plugin id rule ("无效的插件 ID: %s") and a retired id
  // (ErrPluginUninstalled) before touching the file system. Other errors:
  // "failed to create plugin directory: %w", "failed to open plugin sqlite
  // db '%s': %w", "failed to auto migrate plugin tables for '%s': %w" (not
  // pooled; the next call tries again). A new file's creation and migration
  // cost a few disk syncs (one transaction); an existing one's none.
  Result<std::shared_ptr<PluginDB>> GetPluginDB(const std::string& id);
  // True when the next operation on `id` would open its database: the pool
  // does not hold it and the id is not retired.
  bool NeedsOpen(const std::string& id);

  // Values are stored as their JSON text and read back with numbers as
  // doubles; a stored text that is not JSON is answered as that text.
  // A missing key or audit gives db::ErrRecordNotFound ("record not found").
  Result<json::Value> GetKV(const std::string& id, const std::string& key);
  Error SetKV(const std::string& id, const std::string& key, const json::Value& value);
  // Reads create nothing: without the plugin's database file GetAllKV
  // answers an empty object and GetPostAudit db::ErrRecordNotFound.
  Result<json::Value> GetAllKV(const std::string& id);
  Error SavePostAudit(const std::string& id, uint64_t post_id, int64_t score,
                      const json::Value& audit);
  Result<PluginPostAudit> GetPostAudit(const std::string& id, uint64_t post_id);

  // Closes the plugin's database, after a statement under way; the next
  // use opens it again. Handles taken before fail from then on with "sql:
  // database is closed".
  Error ClosePluginDB(const std::string& id);
  void CloseAll();

  // For an uninstall: stops a statement under way on the plugin's database
  // (it fails with "interrupted"), closes the database and refuses every
  // later operation for `id` with ErrPluginUninstalled, creating nothing,
  // until Revive. A call of the plugin still running can then neither write
  // to the file nor make it again once its folder is removed. Answers the
  // close's error; the id is retired even then.
  Error Retire(const std::string& id);
  // Lets a retired id open its database again; call it before a plugin of
  // that id starts. An id that is not retired is left as it is.
  void Revive(const std::string& id);

  // Raw SQL behind the guard. Several statements in one text run in order,
  // each taking its parameters from `args` in turn; the result is the last
  // statement's. Row values are integers, doubles, texts (blobs too) or null.
  Result<int64_t> Exec(const std::string& id, std::string_view sql,
                       const std::vector<js::HostValue>& args, const StopTest& stop = {});
  Result<std::vector<js::MapPtr>> Query(const std::string& id, std::string_view sql,
                                        const std::vector<js::HostValue>& args,
                                        const StopTest& stop = {});
  // One transaction: every row or none. No rows: 0, without opening.
  Result<int64_t> BatchExec(const std::string& id, std::string_view sql,
                            const std::vector<std::vector<js::HostValue>>& rows,
                            const StopTest& stop = {});

  const std::string& plugins_dir() const { return plugins_dir_; }

 private:
  // GetPluginDB when the pool holds the database or its file exists; null
  // (and nothing made) otherwise. Errors as GetPluginDB.
  Result<std::shared_ptr<PluginDB>> ExistingPluginDB(const std::string& id);

  // The refusal of a retired id; none when it is not retired. Under mu_.
  Error RetiredLocked(const std::string& id) const;

  const std::string plugins_dir_;
  std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<PluginDB>> pool_;  // guarded by mu_
  std::set<std::string> retired_;                          // guarded by mu_
};

}  // namespace nabix::plugin
