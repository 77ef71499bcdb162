/*
 * Gives each plugin a SQLite file of its own for key-value rows, post audits and free SQL, with
 * one pooled connection per plugin. A call takes its handle from the pool under mu_, opening and
 * migrating the file when needed, then locks the handle's own mutex, tests closed and runs its
 * statements. Plugin SQL is checked twice: as text before a handle is fetched, and by an
 * authorizer while SQLite prepares it. Closing takes the handle out of the pool first and then
 * waits for the statement under way.
 */
#include "internal/plugin/storage.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>

#include <fmt/core.h>

#include "internal/database/sqlite.h"
#include "internal/platform/json/json.h"
#include "internal/plugin/manifest.h"

namespace nabix::plugin {

const Error ErrForbiddenCrossDatabase =
    errors::New("forbidden cross-database SQL statement (ATTACH/DETACH is not allowed)");
const Error ErrPluginUninstalled =
    errors::New(errors::Kind::kNotFound, "the plugin was uninstalled");

namespace {

bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// True when `word` stands at `i` of `s` as a whole word, in any case.
bool WordAt(std::string_view s, size_t i, std::string_view word) {
  // Neither neighbour may be a word character: "attach" is found in "x;ATTACH y" but not in
  // "attachment" or "reattach".
  if (i + word.size() > s.size() || !IEquals(s.substr(i, word.size()), word)) return false;
  if (i > 0 && IsWordChar(s[i - 1])) return false;
  const size_t end = i + word.size();
  return end == s.size() || !IsWordChar(s[end]);
}

// The text with comments, literals and quoted identifiers replaced, as the
// guard's scan defines them.
std::string Stripped(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    if (s.compare(i, 2, "/*") == 0) {
      const size_t end = s.find("*/", i + 2);
      i = end == std::string_view::npos ? s.size() : end + 2;
      out += ' ';
    } else if (s.compare(i, 2, "--") == 0) {
      const size_t end = s.find('\n', i);
      i = end == std::string_view::npos ? s.size() : end;
      out += ' ';
    } else if (s[i] == '\'' || s[i] == '"') {
      const char q = s[i];
      size_t j = i + 1;
      while (j < s.size()) {
        if (s[j] == q) {
          // A doubled quote is an escaped one and does not end the literal: 'it''s' is skipped as
          // a whole.
          if (j + 1 < s.size() && s[j + 1] == q) {
            j += 2;
            continue;
          }
          break;
        }
        ++j;
      }
      i = j < s.size() ? j + 1 : s.size();
      // An empty pair of quotes replaces the content, so attach inside a literal is not reported.
      out += q;
      out += q;
    } else {
      out += s[i++];
    }
  }
  return out;
}

bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

}  // namespace

// Exec, Query and BatchExec call this before they fetch a handle, so refused SQL neither opens nor
// creates a file.
Error ValidatePluginSQL(std::string_view sql) {
  while (!sql.empty() && IsSpace(sql.front())) sql.remove_prefix(1);
  while (!sql.empty() && IsSpace(sql.back())) sql.remove_suffix(1);
  if (sql.empty()) return errors::New("sql query cannot be empty");
  const std::string s = Stripped(sql);
  for (size_t i = 0; i < s.size(); ++i) {
    if (WordAt(s, i, "attach") || WordAt(s, i, "detach")) return ErrForbiddenCrossDatabase;
    if (WordAt(s, i, "pragma")) {
      size_t j = i + 6;
      size_t spaces = 0;
      while (j < s.size() && IsSpace(s[j])) ++j, ++spaces;
      if (spaces > 0 && WordAt(s, j, "database_list")) return ErrForbiddenCrossDatabase;
    }
  }
  return {};
}

// One plugin's database: one connection. mu guards conn for a whole
// statement, transaction or row read. closed is set before the close takes
// mu, so that a caller waiting for mu refuses instead of starting anew.
class PluginDB {
 public:
  std::mutex mu;
  sqlite3* conn = nullptr;
  std::atomic<bool> closed{false};
  // Set by the authorizer while a statement is prepared (under mu).
  bool denied_cross_database = false;
  const StopTest* stop = nullptr;  // the running statement's, under mu

  // Closes a connection that never reached the pool because its open or migration failed;
  // CloseHandle leaves null here.
  ~PluginDB() {
    if (conn) sqlite3_close_v2(conn);
  }

  Error Closed() const { return errors::New("sql: database is closed"); }

  // A refusal by the authorizer wins over SQLite's own text. The flag is not cleared here; code
  // that prepares plugin SQL clears it first.
  Error SqliteError(int rc) {
    if (denied_cross_database) return ErrForbiddenCrossDatabase;
    const char* msg = conn ? sqlite3_errmsg(conn) : sqlite3_errstr(rc);
    return errors::New(msg ? msg : sqlite3_errstr(rc));
  }
};

namespace {

// SQLite calls this while it prepares a statement, with the PluginDB as user. SQLITE_DENY makes
// the prepare fail, and the flag lets SqliteError name the reason.
int Authorize(void* user, int action, const char* arg1, const char*, const char*, const char*) {
  auto* db = static_cast<PluginDB*>(user);
  const bool refused = (action == SQLITE_ATTACH && arg1 && arg1[0] != '\0') ||
                       action == SQLITE_DETACH ||
                       (action == SQLITE_PRAGMA && arg1 && IEquals(arg1, "database_list"));
  if (!refused) return SQLITE_OK;
  db->denied_cross_database = true;
  return SQLITE_DENY;
}

// A non-zero result makes SQLite end the running statement with SQLITE_INTERRUPT; without a stop
// test it runs on.
int Progress(void* user) {
  auto* db = static_cast<PluginDB*>(user);
  return db->stop && *db->stop && (*db->stop)() ? 1 : 0;
}

// Runs a fixed statement of ours.
Error Run(PluginDB& db, const char* sql) {
  char* msg = nullptr;
  const int rc = sqlite3_exec(db.conn, sql, nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return {};
  Error err = errors::New(msg ? msg : sqlite3_errstr(rc));
  sqlite3_free(msg);
  return err;
}

// Brings a new or older file to the current tables: a kv_store with just key and value_json, for
// example, gets updated_at by ALTER TABLE. An up-to-date file is left as it is, so each open can
// run this.
Error MigrateTables(PluginDB& db) {
  struct Table {
    const char* name;
    const char* create;
    // The primary keys are left out, because SQLite cannot add a PRIMARY KEY column to an existing
    // table.
    std::vector<std::pair<const char*, const char*>> columns;
  };
  const Table tables[] = {
      {"kv_store",
       "CREATE TABLE IF NOT EXISTS `kv_store` (`key` text,`value_json` text,`updated_at` "
       "datetime,PRIMARY KEY (`key`))",
       {{"value_json", "text"}, {"updated_at", "datetime"}}},
      {"post_audits",
       "CREATE TABLE IF NOT EXISTS `post_audits` (`post_id` integer,`score` integer,"
       "`audit_json` text,`updated_at` datetime,PRIMARY KEY (`post_id`))",
       {{"score", "integer"}, {"audit_json", "text"}, {"updated_at", "datetime"}}},
  };
  for (const Table& t : tables) {
    if (Error err = Run(db, t.create)) return err;
    std::vector<std::string> have;
    sqlite3_stmt* stmt = nullptr;
    const std::string info = fmt::format("PRAGMA table_info(`{}`)", t.name);
    if (sqlite3_prepare_v2(db.conn, info.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      return db.SqliteError(sqlite3_errcode(db.conn));
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      have.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)));
    }
    sqlite3_finalize(stmt);
    for (const auto& [column, type] : t.columns) {
      bool present = false;
      // SQLite ignores case in column names, so adding score beside Score would fail.
      for (const std::string& h : have) present = present || IEquals(h, column);
      if (present) continue;
      const std::string alter = fmt::format("ALTER TABLE `{}` ADD `{}` {}", t.name, column, type);
      if (Error err = Run(db, alter.c_str())) return err;
    }
  }
  // Comes after the loop because score may have been added only there.
  return Run(db, "CREATE INDEX IF NOT EXISTS `idx_post_audits_score` ON `post_audits`(`score`)");
}

// In one transaction, so that a new file costs one commit's syncs.
Error Migrate(PluginDB& db) {
  if (Error err = Run(db, "BEGIN")) return err;
  if (Error err = MigrateTables(db)) {
    (void)Run(db, "ROLLBACK");
    return err;
  }
  return Run(db, "COMMIT");
}

// Binds one host value; lists and maps have no column form.
int Bind(sqlite3_stmt* stmt, int index, const js::HostValue& v, Error* err) {
  struct Visitor {
    sqlite3_stmt* stmt;
    int index;
    Error* err;
    int operator()(std::monostate) { return sqlite3_bind_null(stmt, index); }
    int operator()(bool b) { return sqlite3_bind_int64(stmt, index, b ? 1 : 0); }
    int operator()(int64_t i) { return sqlite3_bind_int64(stmt, index, i); }
    int operator()(double d) { return sqlite3_bind_double(stmt, index, d); }
    int operator()(const std::string& s) {
      return sqlite3_bind_text(stmt, index, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    }
    int operator()(const timefmt::Time& t) {
      const std::string s = timefmt::FormatDB(t);
      // SQLITE_TRANSIENT makes SQLite copy the bytes, which is needed here as s ends with this
      // function.
      return sqlite3_bind_text(stmt, index, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    }
    int operator()(const js::ListPtr&) { return Unsupported("a slice"); }
    int operator()(const js::MapPtr&) { return Unsupported("a map"); }
    int Unsupported(const char* kind) {
      *err = errors::Errorf("sql: converting argument ${} type: unsupported type, {}", index, kind);
      // Any code but SQLITE_OK stops the caller; a list as second argument gives "sql: converting
      // argument $2 type: unsupported type, a slice".
      return SQLITE_MISUSE;
    }
  };
  return std::visit(Visitor{stmt, index, err}, v.value);
}

// Text and blobs both come back as byte strings, with the length taken from SQLite so that zero
// bytes inside survive. NULL becomes a default HostValue.
js::HostValue Column(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER:
      return js::HostValue(static_cast<int64_t>(sqlite3_column_int64(stmt, i)));
    case SQLITE_FLOAT:
      return js::HostValue(sqlite3_column_double(stmt, i));
    case SQLITE_TEXT:
    case SQLITE_BLOB: {
      const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt, i));
      return js::HostValue(std::string(data ? data : "", sqlite3_column_bytes(stmt, i)));
    }
    default:
      return js::HostValue();
  }
}

// Failed statements and those slower than 200 ms go to standard output, as
// the site database's do (bound values are never printed).
const db::Reporter& Reporter() {
  static const db::Reporter reporter;
  return reporter;
}

Error RunStatements(PluginDB& db, std::string_view sql, const std::vector<js::HostValue>& args,
                    int64_t* affected, std::vector<js::MapPtr>* rows);

// Runs every statement of `sql` in order, each taking its parameters from
// `args` in turn. The rows of the last statement go to `rows` when given.
Error RunScript(PluginDB& db, std::string_view sql, const std::vector<js::HostValue>& args,
                int64_t* affected, std::vector<js::MapPtr>* rows) {
  const auto start = std::chrono::steady_clock::now();
  // Counted locally so that the report has the number even when the caller passes no affected.
  int64_t changed = 0;
  Error err = RunStatements(db, sql, args, &changed, rows);
  if (affected) *affected = changed;
  Reporter().Report(sql, std::chrono::steady_clock::now() - start,
                    rows ? static_cast<int64_t>(rows->size()) : changed, err);
  return err;
}

Error RunStatements(PluginDB& db, std::string_view sql, const std::vector<js::HostValue>& args,
                    int64_t* affected, std::vector<js::MapPtr>* rows) {
  const char* at = sql.data();
  const char* end = sql.data() + sql.size();
  // Shared by all statements of the script. With "UPDATE a SET x=?; DELETE FROM a WHERE y=? AND
  // z=?" and two arguments, the delete fails with "want 2 got 1" after the update has already run.
  size_t next_arg = 0;
  Error err;
  while (at < end) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    // Cleared for each statement; a refusal left from an earlier one would otherwise relabel an
    // unrelated error.
    db.denied_cross_database = false;
    int rc = sqlite3_prepare_v2(db.conn, at, static_cast<int>(end - at), &stmt, &tail);
    if (rc != SQLITE_OK) return db.SqliteError(rc);
    at = tail;
    if (!stmt) continue;  // white space or a comment
    const int want = sqlite3_bind_parameter_count(stmt);
    // next_arg never passes args.size(), so the subtraction cannot wrap. Surplus arguments are
    // ignored.
    if (args.size() - next_arg < static_cast<size_t>(want)) {
      sqlite3_finalize(stmt);
      return errors::Errorf("not enough args to execute query: want {} got {}", want,
                            args.size() - next_arg);
    }
    for (int i = 1; i <= want; ++i) {
      rc = Bind(stmt, i, args[next_arg++], &err);
      if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return err ? err : db.SqliteError(rc);
      }
    }
    bool last = true;
    for (const char* p = at; p < end; ++p) last = last && IsSpace(*p);
    if (rows && last) rows->clear();
    for (;;) {
      rc = sqlite3_step(stmt);
      if (rc == SQLITE_ROW) {
        if (rows) {
          auto row = js::NewMap();
          for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
            (*row)[sqlite3_column_name(stmt, i)] = Column(stmt, i);
          }
          rows->push_back(std::move(row));
        }
        continue;
      }
      break;
    }
    if (rc != SQLITE_DONE) {
      err = db.SqliteError(rc);
      sqlite3_finalize(stmt);
      return err;
    }
    // Overwritten by each statement, not summed: two updates that change 3 and 1 rows report 1.
    if (affected) *affected = sqlite3_changes64(db.conn);
    sqlite3_finalize(stmt);
  }
  return {};
}

// Holds the connection for one script statement with its stop test.
struct Held {
  // The lock is taken in the initializer list, so the body already runs under mu. Only the address
  // of stop is kept, so the caller's test must outlive this object. conn is null when the handle
  // was closed during the wait, hence callers test closed next.
  explicit Held(PluginDB& db, const StopTest& stop) : db(db), lock(db.mu) {
    if (stop) {
      db.stop = &stop;
      if (db.conn) sqlite3_progress_handler(db.conn, 1000, Progress, &db);
    }
  }
  ~Held() {
    // Runs before the lock member is released, so the next holder never meets this caller's stop
    // test.
    if (db.stop && db.conn) sqlite3_progress_handler(db.conn, 0, nullptr, nullptr);
    db.stop = nullptr;
  }
  PluginDB& db;
  std::lock_guard<std::mutex> lock;
};

// Text that is not JSON is returned as a JSON string instead of an error: the bare text abc,
// written by a plugin through Exec, reads back as "abc".
json::Value Decode(const std::string& text) {
  auto parsed = json::Parse(text, json::Numbers::kFloat64);
  if (!parsed.ok()) return json::Value(text);
  return std::move(*parsed);
}

}  // namespace

StorageManager::StorageManager(std::string plugins_dir) : plugins_dir_(std::move(plugins_dir)) {}

StorageManager::~StorageManager() { CloseAll(); }

// The caller must hold mu_, shared or exclusive, as retired_ is read without locking here.
Error StorageManager::RetiredLocked(const std::string& id) const {
  if (!retired_.contains(id)) return {};
  return errors::Wrapf(ErrPluginUninstalled, "plugin database of '{}' is closed: %w", id);
}

// False for a retired plugin too, since opening it would be refused.
bool StorageManager::NeedsOpen(const std::string& id) {
  std::shared_lock lock(mu_);
  return !pool_.contains(id) && !retired_.contains(id);
}

// A pooled handle needs just the shared lock. Opening holds the exclusive one, so lookups for
// other plugins wait meanwhile. The caller shares ownership, so the object outlives its removal
// from the pool, but its connection may be closed by then.
Result<std::shared_ptr<PluginDB>> StorageManager::GetPluginDB(const std::string& id) {
  // The id becomes a directory and file name below, so it is checked before any path is built.
  if (!ValidPluginID(id)) return errors::Errorf("无效的插件 ID: {}", id);
  {
    std::shared_lock lock(mu_);
    if (auto it = pool_.find(id); it != pool_.end()) return it->second;
  }
  std::unique_lock lock(mu_);
  // Looked up again, because another thread may have opened the file between the two locks.
  if (auto it = pool_.find(id); it != pool_.end()) return it->second;
  // Retire inserts the id under this same lock, so a call already on its way cannot reopen a
  // retired plugin.
  if (Error err = RetiredLocked(id)) return err;
  const std::string dir = plugins_dir_ + "/" + id;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    return errors::Wrap("failed to create plugin directory: %w",
                        errors::Errorf("mkdir {}: {}", dir, ec.message()));
  }
  const std::string path = dir + "/" + id + ".db";
  // Created 0600 before SQLite opens it; its journal takes the file's mode.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  auto db = std::make_shared<PluginDB>();
  // SQLITE_OPEN_NOMUTEX turns off SQLite's own locking of the connection, so once the handle is
  // shared, statements on it need PluginDB::mu.
  const int rc =
      sqlite3_open_v2(path.c_str(), &db->conn,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Error cause = db->SqliteError(rc);
    return errors::Wrapf(cause, "failed to open plugin sqlite db '{}': %w", path);
  }
  sqlite3_extended_result_codes(db->conn, 0);
  sqlite3_db_config(db->conn, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  // The raw pointer stays valid because the PluginDB owns the connection that holds it.
  sqlite3_set_authorizer(db->conn, Authorize, db.get());
  for (const char* pragma : {"PRAGMA journal_mode = DELETE;", "PRAGMA synchronous = NORMAL;",
                             "PRAGMA busy_timeout = 5000;"}) {
    (void)Run(*db, pragma);
  }
  // The handle is not in the pool yet, so it is closed on return and the next call tries afresh.
  if (Error err = Migrate(*db)) {
    return errors::Wrapf(err, "failed to auto migrate plugin tables for '{}': %w", id);
  }
  pool_[id] = db;
  return db;
}

Result<json::Value> StorageManager::GetKV(const std::string& id, const std::string& key) {
  auto db = GetPluginDB(id);
  if (!db.ok()) return db.error();
  std::vector<js::MapPtr> rows;
  {
    Held held(**db, {});
    // Checked once mu is held: a close may have finished while this call waited, leaving conn
    // null.
    if ((*db)->closed) return (*db)->Closed();
    if (Error err = RunScript(**db, "SELECT `value_json` FROM `kv_store` WHERE `key` = ? LIMIT 1",
                              {js::HostValue(key)}, nullptr, &rows)) {
      return err;
    }
  }
  if (rows.empty()) return db::ErrRecordNotFound;
  const js::HostValue& v = (*rows[0])["value_json"];
  return Decode(v.AsString() ? *v.AsString() : "");
}

namespace {

// Updates the row of `key`, or inserts it when no row changed.
Error Upsert(PluginDB& db, const char* update, const char* insert,
             const std::vector<js::HostValue>& update_args,
             const std::vector<js::HostValue>& insert_args) {
  // One hold of mu spans both statements, so no other thread using this handle can insert the same
  // key in between.
  std::lock_guard lock(db.mu);
  if (db.closed) return db.Closed();
  int64_t changed = 0;
  if (Error err = RunScript(db, update, update_args, &changed, nullptr)) return err;
  // SQLite counts matched rows even if the new values equal the old, so saving an unchanged value
  // still ends here without an insert.
  if (changed > 0) return {};
  return RunScript(db, insert, insert_args, nullptr, nullptr);
}

}  // namespace

Error StorageManager::SetKV(const std::string& id, const std::string& key,
                            const json::Value& value) {
  auto db = GetPluginDB(id);
  if (!db.ok()) return db.error();
  auto text = json::MarshalStrict(value);
  if (!text.ok()) return errors::Wrap("failed to marshal value: %w", text.error());
  const std::string now = timefmt::FormatDB(timefmt::NowUTC());
  return Upsert(**db, "UPDATE `kv_store` SET `value_json`=?,`updated_at`=? WHERE `key` = ?",
                "INSERT INTO `kv_store` (`key`,`value_json`,`updated_at`) VALUES (?,?,?)",
                {*text, now, key}, {key, *text, now});
}

// For reads that should not create anything: a plugin without a file yields a null pointer and no
// error, which callers must test. A retired id is an error instead.
Result<std::shared_ptr<PluginDB>> StorageManager::ExistingPluginDB(const std::string& id) {
  if (!ValidPluginID(id)) return errors::Errorf("无效的插件 ID: {}", id);
  {
    std::shared_lock lock(mu_);
    if (auto it = pool_.find(id); it != pool_.end()) return it->second;
    if (Error err = RetiredLocked(id)) return err;
  }
  std::error_code ec;
  if (!std::filesystem::exists(plugins_dir_ + "/" + id + "/" + id + ".db", ec)) {
    return std::shared_ptr<PluginDB>();
  }
  return GetPluginDB(id);
}

Result<json::Value> StorageManager::GetAllKV(const std::string& id) {
  auto db = ExistingPluginDB(id);
  if (!db.ok()) return db.error();
  if (!*db) return json::Value::object();
  std::vector<js::MapPtr> rows;
  {
    Held held(**db, {});
    if ((*db)->closed) return (*db)->Closed();
    if (Error err =
            RunScript(**db, "SELECT `key`,`value_json` FROM `kv_store`", {}, nullptr, &rows)) {
      return err;
    }
  }
  json::Value out = json::Value::object();
  for (const js::MapPtr& row : rows) {
    const js::HostValue& k = (*row)["key"];
    const js::HostValue& v = (*row)["value_json"];
    out[k.AsString() ? *k.AsString() : ""] = Decode(v.AsString() ? *v.AsString() : "");
  }
  return out;
}

Error StorageManager::SavePostAudit(const std::string& id, uint64_t post_id, int64_t score,
                                    const json::Value& audit) {
  auto db = GetPluginDB(id);
  if (!db.ok()) return db.error();
  auto text = json::MarshalStrict(audit);
  if (!text.ok()) return errors::Wrap("failed to marshal audit data: %w", text.error());
  const std::string now = timefmt::FormatDB(timefmt::NowUTC());
  // SQLite integers are signed, so ids above 2^63-1 are stored as negative numbers: 2^64-1 becomes
  // -1. GetPostAudit casts the same way and so finds the row.
  const auto pid = static_cast<int64_t>(post_id);
  return Upsert(
      **db, "UPDATE `post_audits` SET `score`=?,`audit_json`=?,`updated_at`=? WHERE `post_id` = ?",
      "INSERT INTO `post_audits` (`post_id`,`score`,`audit_json`,`updated_at`) VALUES (?,?,?,?)",
      {score, *text, now, pid}, {pid, score, *text, now});
}

Result<PluginPostAudit> StorageManager::GetPostAudit(const std::string& id, uint64_t post_id) {
  auto db = ExistingPluginDB(id);
  if (!db.ok()) return db.error();
  if (!*db) return db::ErrRecordNotFound;
  std::vector<js::MapPtr> rows;
  {
    Held held(**db, {});
    if ((*db)->closed) return (*db)->Closed();
    if (Error err =
            RunScript(**db,
                      "SELECT `post_id`,`score`,`audit_json`,`updated_at` FROM `post_audits` WHERE "
                      "`post_id` = ? LIMIT 1",
                      {static_cast<int64_t>(post_id)}, nullptr, &rows)) {
      return err;
    }
  }
  if (rows.empty()) return db::ErrRecordNotFound;
  js::Map& row = *rows[0];
  PluginPostAudit audit;
  audit.post_id = post_id;
  if (const int64_t* s = row["score"].AsInt()) audit.score = *s;
  if (const std::string* a = row["audit_json"].AsString()) audit.audit_json = *a;
  if (const std::string* t = row["updated_at"].AsString()) {
    auto parsed = timefmt::ParseDB(*t);
    // A time that cannot be parsed does not fail the read; updated_at keeps its default.
    if (parsed.ok()) audit.updated_at = *parsed;
  }
  return audit;
}

namespace {

// Closes a handle taken out of the pool, after the statement under way.
// Only the caller that took it out closes it.
Error CloseHandle(PluginDB& db) {
  db.closed = true;
  std::lock_guard lock(db.mu);
  const int rc = sqlite3_close_v2(db.conn);
  // Keeps the destructor from closing the connection again and lets Held see that there is none.
  db.conn = nullptr;
  return rc == SQLITE_OK ? Error() : errors::New(sqlite3_errstr(rc));
}

}  // namespace

// The close happens after mu_ is released, so waiting for a long statement does not block other
// plugins. The id is not retired: the next GetPluginDB reopens the file.
Error StorageManager::ClosePluginDB(const std::string& id) {
  std::shared_ptr<PluginDB> db;
  {
    std::unique_lock lock(mu_);
    auto it = pool_.find(id);
    if (it == pool_.end()) return {};
    db = it->second;
    pool_.erase(it);
  }
  return CloseHandle(*db);
}

// The swap gives each handle a single closer, even beside a concurrent ClosePluginDB.
void StorageManager::CloseAll() {
  std::map<std::string, std::shared_ptr<PluginDB>> pool;
  {
    std::unique_lock lock(mu_);
    pool.swap(pool_);
  }
  for (auto& [id, db] : pool) (void)CloseHandle(*db);
}

Error StorageManager::Retire(const std::string& id) {
  std::shared_ptr<PluginDB> db;
  {
    std::unique_lock lock(mu_);
    // Recorded even when no handle is open, so that a later GetPluginDB refuses.
    retired_.insert(id);
    auto it = pool_.find(id);
    if (it == pool_.end()) return {};
    db = it->second;
    pool_.erase(it);
  }
  // Safe beside a running statement; conn stays valid, as only this
  // caller closes it.
  db->closed = true;
  // Ends the running statement early, which shortens the wait in CloseHandle. closed is set first,
  // or a queued caller could start a new statement after the interrupt.
  sqlite3_interrupt(db->conn);
  return CloseHandle(*db);
}

void StorageManager::Revive(const std::string& id) {
  std::unique_lock lock(mu_);
  retired_.erase(id);
}

// No transaction is opened here: unless the script opens one itself, statements before a failing
// one keep their effect.
Result<int64_t> StorageManager::Exec(const std::string& id, std::string_view sql,
                                     const std::vector<js::HostValue>& args, const StopTest& stop) {
  if (Error err = ValidatePluginSQL(sql)) return err;
  auto db = GetPluginDB(id);
  if (!db.ok()) return db.error();
  Held held(**db, stop);
  if ((*db)->closed) return (*db)->Closed();
  int64_t affected = 0;
  if (Error err = RunScript(**db, sql, args, &affected, nullptr)) return err;
  return affected;
}

Result<std::vector<js::MapPtr>> StorageManager::Query(const std::string& id, std::string_view sql,
                                                      const std::vector<js::HostValue>& args,
                                                      const StopTest& stop) {
  if (Error err = ValidatePluginSQL(sql)) return err;
  auto db = GetPluginDB(id);
  if (!db.ok()) return db.error();
  Held held(**db, stop);
  if ((*db)->closed) return (*db)->Closed();
  std::vector<js::MapPtr> rows;
  // The rows are gathered in full, so mu is not held while the caller reads them.
  if (Error err = RunScript(**db, sql, args, nullptr, &rows)) return err;
  return rows;
}

// Runs one statement once per row of arguments in a single transaction, so a failing row undoes
// the earlier ones. mu is held throughout, which keeps other callers' statements out of it.
Result<int64_t> StorageManager::BatchExec(const std::string& id, std::string_view sql,
                                          const std::vector<std::vector<js::HostValue>>& rows,
                                          const StopTest& stop) {
  if (Error err = ValidatePluginSQL(sql)) return err;
  if (rows.empty()) return int64_t{0};
  auto opened = GetPluginDB(id);
  if (!opened.ok()) return opened.error();
  PluginDB& db = **opened;
  Held held(db, stop);
  if (db.closed) return db.Closed();
  if (Error err = Run(db, "BEGIN")) return err;
  const auto start = std::chrono::steady_clock::now();
  // Failures after BEGIN have to leave through this, or the connection would stay inside the
  // transaction. A prepared stmt is finalized first.
  auto rollback = [&](Error err) -> Result<int64_t> {
    (void)Run(db, "ROLLBACK");
    Reporter().Report(sql, std::chrono::steady_clock::now() - start, 0, err);
    return err;
  };
  sqlite3_stmt* stmt = nullptr;
  db.denied_cross_database = false;
  int rc = sqlite3_prepare_v2(db.conn, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return rollback(db.SqliteError(rc));
  int64_t total = 0;
  for (const std::vector<js::HostValue>& row : rows) {
    // A statement that has been stepped must be reset before new values can be bound.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    const int want = stmt ? sqlite3_bind_parameter_count(stmt) : 0;
    // The count must match exactly, unlike in RunStatements: two placeholders and a row of three
    // values give "expected 2 arguments, got 3".
    if (static_cast<size_t>(want) != row.size()) {
      sqlite3_finalize(stmt);
      return rollback(errors::Errorf("sql: expected {} arguments, got {}", want, row.size()));
    }
    Error err;
    for (int i = 1; i <= want; ++i) {
      rc = Bind(stmt, i, row[i - 1], &err);
      if (rc != SQLITE_OK) {
        if (!err) err = db.SqliteError(rc);
        sqlite3_finalize(stmt);
        return rollback(err);
      }
    }
    if (!stmt) continue;
    do {
      rc = sqlite3_step(stmt);
    } while (rc == SQLITE_ROW);
    if (rc != SQLITE_DONE) {
      err = db.SqliteError(rc);
      sqlite3_finalize(stmt);
      return rollback(err);
    }
    // Summed over the rows: three inserts of one row each return 3.
    total += sqlite3_changes64(db.conn);
  }
  sqlite3_finalize(stmt);
  // A COMMIT that fails as busy leaves the transaction open, so it is rolled back too.
  if (Error err = Run(db, "COMMIT")) return rollback(err);
  Reporter().Report(sql, std::chrono::steady_clock::now() - start, total, {});
  return total;
}

}  // namespace nabix::plugin
