/*
 * Runs SQL text on one SQLite connection and hands back copied values or a cursor on the current
 * row. Exec, Query and Each all go through Run, which prepares or reuses a statement, binds, steps
 * and reports to the Reporter; each then calls ReportCommitted, once the statements are reset.
 * Hooks set on the connection note row changes while a statement runs, and ReportCommitted turns
 * those notes and the write-ahead log's shared header into a Commit. The same header lets
 * BeginScopeRead and EndScopeRead keep a snapshot open from one scope to the next, and the file's
 * data version decides when the memo is emptied.
 */
#include "internal/database/sqlite.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "internal/platform/log/log.h"

namespace nabix::db {

const Error ErrRecordNotFound = errors::New(errors::Kind::kNotFound, "record not found");

// ---- Value ----

Value::Value(const timefmt::Time& t) : kind_(Kind::kText), text_(timefmt::FormatDB(t)) {}

// Text and blob share text_, so the kind alone tells them apart: a blob and a text of the same
// bytes compare unequal and are bound differently.
Value Value::Blob(std::string bytes) {
  Value v;
  v.kind_ = Kind::kBlob;
  v.text_ = std::move(bytes);
  return v;
}

int64_t Value::AsInt() const {
  switch (kind_) {
    case Kind::kInteger:
      return int_;
    case Kind::kReal:
      return static_cast<int64_t>(real_);
    default:
      return 0;
  }
}

// An integer beyond 2^53 may be rounded here, since a double holds 53 significant bits.
double Value::AsReal() const {
  switch (kind_) {
    case Kind::kInteger:
      return static_cast<double>(int_);
    case Kind::kReal:
      return real_;
    default:
      return 0;
  }
}

// Compares names column by column, so the first of two equal names wins. The reference points into
// the row, or to one shared NULL when no name matches, so a found value must not outlive its row.
const Value& Row::Get(std::string_view name) const {
  static const Value kNull;
  for (size_t i = 0; i < values_.size(); ++i) {
    if ((*names_)[i] == name) return values_[i];
  }
  return kNull;
}

// ---- Cursor ----

int Cursor::size() const { return sqlite3_column_count(stmt_); }

// The characters belong to SQLite and go away with the statement, so a caller that keeps the name
// copies it, as Query does.
std::string_view Cursor::name(int i) const {
  const char* n = sqlite3_column_name(stmt_, i);
  return n ? std::string_view(n) : std::string_view();
}

Kind Cursor::kind(int i) const {
  switch (sqlite3_column_type(stmt_, i)) {
    case SQLITE_INTEGER:
      return Kind::kInteger;
    case SQLITE_FLOAT:
      return Kind::kReal;
    case SQLITE_TEXT:
      return Kind::kText;
    case SQLITE_BLOB:
      return Kind::kBlob;
    default:
      return Kind::kNull;
  }
}

int64_t Cursor::Int(int i) const { return sqlite3_column_int64(stmt_, i); }
double Cursor::Real(int i) const { return sqlite3_column_double(stmt_, i); }

// The view points into the statement's own buffer and is good until the next step, reset or
// conversion of that column. Reading a number this way makes SQLite convert the column, so ask for
// kind before calling this, as Get does.
std::string_view Cursor::Text(int i) const {
  // Fetch the pointer first, then the size, as SQLite documents.
  const unsigned char* p = sqlite3_column_text(stmt_, i);
  const int n = sqlite3_column_bytes(stmt_, i);
  if (!p) return {};
  return std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
}

// Copies the column out in its own storage class, so the value stays good after the cursor moves
// on.
Value Cursor::Get(int i) const {
  switch (kind(i)) {
    case Kind::kInteger:
      return Value(Int(i));
    case Kind::kReal:
      return Value(Real(i));
    case Kind::kText:
      return Value(std::string(Text(i)));
    case Kind::kBlob: {
      const void* p = sqlite3_column_blob(stmt_, i);
      const int n = sqlite3_column_bytes(stmt_, i);
      // SQLite gives a null pointer for a blob of zero length; it becomes an empty blob here and
      // stays distinct from NULL.
      return Value::Blob(p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n))
                           : std::string());
    }
    default:
      return Value();
  }
}

// ---- Reporter ----

void Reporter::Report(std::string_view sql, std::chrono::nanoseconds took, int64_t rows,
                      const Error& err) const {
  // A negative limit turns slow reports off, and zero reports every statement. With the default of
  // 200 ms, a statement of exactly 200 ms is reported and one of 199 ms is not.
  const bool slow_statement = slow.count() >= 0 && took >= slow;
  if (!err && !slow_statement) return;
  const double ms = std::chrono::duration<double, std::milli>(took).count();
  std::string line;
  // A statement that is both failed and slow gives one line, the one with the error.
  if (err) {
    line = fmt::format("[Database] {} [{:.3f}ms] [rows:{}] {}", err, ms, rows, sql);
  } else {
    line = fmt::format("[Database] SLOW SQL >= {}ms [{:.3f}ms] [rows:{}] {}",
                       std::chrono::duration_cast<std::chrono::milliseconds>(slow).count(), ms,
                       rows, sql);
  }
  Note(line);
}

void Reporter::Note(std::string_view line) const {
  if (sink) {
    sink(line);
    return;
  }
  // Allocated once and not destroyed, so a line written while the program's static objects are
  // torn down still finds a live mutex.
  static std::mutex* mu = new std::mutex;  // lines of several threads never interleave
  std::string out = log::PrefixFor(static_cast<long long>(std::time(nullptr)));
  out += line;
  out += '\n';
  // The line is built in full before the lock is taken, so threads wait for each other just during
  // the write and flush.
  std::lock_guard lock(*mu);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

// ---- Conn ----

namespace {

// The connection's message describes its latest failure, so call this before another call on the
// same handle replaces it. Without a handle, as when the open ran out of memory, the general text
// of the code is used.
Error SqliteError(sqlite3* db, int rc) {
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return errors::New(msg ? msg : sqlite3_errstr(rc));
}

// The index is SQLite's and starts at 1. Text and blobs are bound as SQLITE_TRANSIENT, which makes
// SQLite copy the bytes, so the arguments need not outlive the bind.
int Bind(sqlite3_stmt* stmt, int index, const Value& v) {
  switch (v.kind()) {
    case Kind::kNull:
      return sqlite3_bind_null(stmt, index);
    case Kind::kInteger:
      return sqlite3_bind_int64(stmt, index, v.AsInt());
    case Kind::kReal:
      return sqlite3_bind_double(stmt, index, v.AsReal());
    case Kind::kText:
      // An empty std::string still has a non-null data pointer, so it is bound as empty text; a
      // null pointer would bind NULL.
      return sqlite3_bind_text64(stmt, index, v.AsText().data(), v.AsText().size(),
                                 SQLITE_TRANSIENT, SQLITE_UTF8);
    case Kind::kBlob:
      return sqlite3_bind_blob64(stmt, index, v.AsText().data(), v.AsText().size(),
                                 SQLITE_TRANSIENT);
  }
  return SQLITE_MISUSE;
}

}  // namespace

// A prepared statement for the length of one call: a cached one is reset
// and its bindings cleared on release, an uncached one finalised.
class Conn::Statement {
 public:
  Statement(sqlite3_stmt* stmt, Cached* cached) : stmt_(stmt), cached_(cached) {}
  // Emptying the source makes its destructor do nothing; otherwise one statement would be released
  // twice.
  Statement(Statement&& o) noexcept : stmt_(o.stmt_), cached_(o.cached_) { o.stmt_ = nullptr; }
  Statement& operator=(Statement&&) = delete;
  ~Statement() {
    if (!stmt_) return;
    if (cached_) {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
      // Frees the entry for the next Prepare of the same text. The pointer leads into cache_,
      // whose elements keep their address when the map grows, but the entry must not be erased
      // while a Statement refers to it.
      cached_->in_use = false;
    } else {
      sqlite3_finalize(stmt_);
    }
  }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_;
  Cached* cached_;
};

Result<std::unique_ptr<Conn>> Conn::OpenWith(const std::string& path,
                                             std::shared_ptr<const Reporter> reporter, int flags,
                                             std::vector<std::string> pragmas, bool* open_error,
                                             ConnMemory memory) {
  if (open_error) *open_error = true;
  // Memory statistics take one process-wide mutex on every allocation,
  // which request threads reading at once queue on; nothing reads them.
  // Settable only before the library starts, so the first open does it.
  static const bool kStatsOff = [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)kStatsOff;
  sqlite3* raw = nullptr;
  // SQLITE_OPEN_NOMUTEX drops SQLite's lock around the connection, so this relies on one thread at
  // a time using a Conn.
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Error err = SqliteError(raw, rc);
    // SQLite usually hands out a handle even when the open fails, and it has to be closed. The
    // message is taken first because it lives in that handle.
    sqlite3_close_v2(raw);
    return err;
  }
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, 5000);
  std::unique_ptr<Conn> conn(new Conn(raw, std::move(reporter)));
  if (open_error) *open_error = false;
  if (memory.cache_bytes > 0) {
    // A negative cache_size is in KiB, a positive one in pages. The division rounds up: 1 byte
    // asks for 1 KiB and 1025 bytes for 2.
    pragmas.push_back(fmt::format("PRAGMA cache_size = -{};", (memory.cache_bytes + 1023) / 1024));
  }
  if (memory.mmap_bytes > 0)
    pragmas.push_back(fmt::format("PRAGMA mmap_size = {};", memory.mmap_bytes));
  for (const std::string& pragma : pragmas) {
    auto res = conn->Exec(pragma);
    if (!res.ok()) {
      return errors::Wrap(fmt::format("executing {} failed: %w", pragma), res.error());
    }
  }
  return conn;
}

Result<std::unique_ptr<Conn>> Conn::Open(const std::string& path,
                                         std::shared_ptr<const Reporter> reporter, bool* open_error,
                                         ConnMemory memory) {
  return OpenWith(path, std::move(reporter), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                  {std::begin(kConnectionPragmas), std::end(kConnectionPragmas)}, open_error,
                  memory);
}

Result<std::unique_ptr<Conn>> Conn::OpenReadOnly(const std::string& path,
                                                 std::shared_ptr<const Reporter> reporter,
                                                 ConnMemory memory) {
  return OpenWith(path, std::move(reporter), SQLITE_OPEN_READONLY, {}, nullptr, memory);
}

// Starts from a clean slate: notes of an earlier watch are dropped, and the header as it is now
// becomes the baseline, so commits already in it are not reported. The hooks hold a plain pointer
// to this Conn, which therefore must stay at its address.
void Conn::WatchCommits(std::vector<std::string> tables,
                        std::function<void(const Commit&)> committed) {
  watched_ = std::move(tables);
  on_commit_ = std::move(committed);
  txn_changed_ = watched_changed_ = false;
  txn_before_.reset();
  txn_rowids_.clear();
  if (!db_) return;
  if (!on_commit_) {
    sqlite3_update_hook(db_, nullptr, nullptr);
    sqlite3_rollback_hook(db_, nullptr, nullptr);
    return;
  }
  (void)SharesLogHeader();
  last_seen_ = LatestStamp();
  // Both run inside sqlite3_step: they may only note the change.
  sqlite3_update_hook(
      db_,
      [](void* self, int, const char*, const char* table, sqlite3_int64 rowid) {
        Conn* c = static_cast<Conn*>(self);
        if (!c->txn_changed_) {
          // The writer holds the log's write lock from its first change, so
          // the header now is the state its transaction started from.
          c->txn_changed_ = true;
          c->txn_before_ = c->LatestStamp();
        }
        // A change to another table still leaves txn_changed_ set, so the commit carries its
        // starting state even when a watched row is changed later in the transaction.
        if (!table) return;
        for (const std::string& t : c->watched_) {
          if (t == table) {
            c->watched_changed_ = true;
            c->txn_rowids_.push_back(rowid);
            return;
          }
        }
      },
      this);
  // Without this, the rowids of a rolled-back transaction would be reported with the next commit.
  sqlite3_rollback_hook(
      db_,
      [](void* self) {
        Conn* c = static_cast<Conn*>(self);
        c->txn_changed_ = c->watched_changed_ = false;
        c->txn_before_.reset();
        c->txn_rowids_.clear();
      },
      this);
}

std::optional<Conn::LogHeader> Conn::LatestStamp() {
  LogHeader now;
  if (ReadLogHeader(now)) return now;
  return std::nullopt;
}

void Conn::OnProgress(int steps, std::function<void()> progress) {
  on_progress_ = std::move(progress);
  if (!db_) return;
  if (!on_progress_) {
    sqlite3_progress_handler(db_, 0, nullptr, nullptr);
    return;
  }
  // SQLite disables the handler for a step count below 1, so smaller values are raised to 1.
  sqlite3_progress_handler(
      db_, std::max(steps, 1),
      [](void* self) -> int {
        Conn* c = static_cast<Conn*>(self);
        // During the first steps of a statement the snapshot may not be taken yet, so those calls
        // are skipped.
        if (sqlite3_txn_state(c->db_, "main") >= SQLITE_TXN_READ) c->on_progress_();
        return 0;  // go on
      },
      this);
}

void Conn::OnLogCommit(std::function<bool(int pages)> committed) {
  on_log_commit_ = std::move(committed);
  if (!db_) return;
  if (!on_log_commit_) {
    // The automatic checkpoint is itself a log hook, so setting it replaces the one installed
    // below, and installing that one replaces it in turn.
    sqlite3_wal_autocheckpoint(db_, 1000);
    return;
  }
  sqlite3_wal_hook(
      db_,
      [](void* self, sqlite3* db, const char* name, int pages) -> int {
        Conn* c = static_cast<Conn*>(self);
        if (c->on_log_commit_(pages))
          (void)sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        // The commit has already happened, and any other code would make its statement return an
        // error. The checkpoint's own result is dropped for the same reason.
        return SQLITE_OK;
      },
      this);
}

// Inside an explicit transaction autocommit is off, so nothing is reported until the statement
// that ends it. A commit counts when a watched row changed or when the header differs from the
// last one seen.
void Conn::ReportCommitted() {
  if (!on_commit_ || !db_ || reporting_ || !sqlite3_get_autocommit(db_)) return;
  if (log_ == LogState::kUnknown) {
    reporting_ = true;  // its query comes back here
    (void)SharesLogHeader();
    reporting_ = false;
  }
  const std::optional<LogHeader> now = LatestStamp();
  // A header that cannot be read now does not count as moved. last_seen_ then keeps its value, so
  // the next statement that can read the header still notices the difference.
  const bool moved = now && now != last_seen_;
  if (!watched_changed_ && !moved) {
    txn_changed_ = false;
    txn_before_.reset();
    return;
  }
  Commit commit;
  // Filled in for this connection's own row changes; for a commit of another connection it stays
  // empty.
  if (txn_changed_) commit.before = txn_before_;
  commit.after = now;
  if (watched_changed_) {
    commit.rowids = std::move(txn_rowids_);
    // The hook notes a rowid once per change, so rows changed in the order 7, 3, 7 become 3, 7.
    std::sort(commit.rowids.begin(), commit.rowids.end());
    commit.rowids.erase(std::unique(commit.rowids.begin(), commit.rowids.end()),
                        commit.rowids.end());
  }
  // The notes are reset before the callback runs, so the next transaction starts with none of
  // them.
  txn_changed_ = watched_changed_ = false;
  txn_before_.reset();
  txn_rowids_.clear();
  if (now) last_seen_ = now;
  on_commit_(commit);
}

bool ReadMemo::Keep(std::string key, std::shared_ptr<const void> value, std::type_index type,
                    size_t bytes) {
  // The bound is 1 MiB, so a value of more than 256 KiB is refused.
  if (bytes > kBytes / 4) return false;
  // The replaced entry's size is taken off first; otherwise the key would count twice against the
  // bound.
  if (auto it = entries_.find(key); it != entries_.end()) {
    bytes_ -= it->second.bytes;
    entries_.erase(it);
  }
  // There is no eviction of single entries: with 900 KiB kept, a new value of 200 KiB would pass
  // 1024 KiB, so everything goes and just the new value remains.
  if (bytes_ + bytes > kBytes) Clear();
  bytes_ += bytes;
  entries_.emplace(std::move(key), Entry{std::move(value), type, bytes});
  return true;
}

void ReadMemo::Clear() {
  entries_.clear();
  bytes_ = 0;
}

// The pointer leads into this Conn, and what it holds fits the open transaction. Ask again in each
// transaction, since this call is what compares the version and epoch and empties a stale memo.
ReadMemo* Conn::Memo(uint64_t epoch) {
  if (db_ == nullptr || sqlite3_get_autocommit(db_) != 0) return nullptr;
  const int state = sqlite3_txn_state(db_, "main");
  if (state != SQLITE_TXN_NONE && state != SQLITE_TXN_READ) return nullptr;
  // A deferred transaction takes its snapshot at its first read: take it
  // here, so the version below is that of every later read.
  if (state == SQLITE_TXN_NONE && !Exec("PRAGMA data_version").ok()) return nullptr;
  unsigned version = 0;
  if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_DATA_VERSION, &version) != SQLITE_OK) {
    return nullptr;
  }
  // stamped_ marks the first use, when the zeros in version_ and epoch_ are not yet real values to
  // compare with.
  if (!memo_.stamped_ || memo_.version_ != version || memo_.epoch_ != epoch) {
    memo_.Clear();
    memo_.stamped_ = true;
    memo_.version_ = version;
    memo_.epoch_ = epoch;
  }
  return &memo_;
}

// The answer is found once and then kept, except when the mapping is not there yet.
bool Conn::SharesLogHeader() {
  if (log_ != LogState::kUnknown || db_ == nullptr) return log_ == LogState::kShared;
  // Only a connection in WAL mode has the shared header; asking SQLite's
  // file of a connection in another mode would create a shared-memory file.
  log_ = LogState::kNone;
  auto mode = Query("PRAGMA journal_mode");
  if (!mode.ok() || mode->empty() || mode->front().size() == 0 ||
      (*mode)[0][0].AsText() != "wal") {
    return false;
  }
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
      file == nullptr || file->pMethods == nullptr || file->pMethods->iVersion < 2 ||
      file->pMethods->xShmMap == nullptr) {
    return false;
  }
  // Region 0 begins with the header; the connection keeps it mapped while
  // it stays in WAL mode, which a pooled connection never leaves.
  volatile void* region = nullptr;
  // Asks for region 0, 32 KiB long, with the extend argument 0, so a missing region gives a null
  // pointer and is not created.
  if (file->pMethods->xShmMap(file, 0, 32 * 1024, 0, &region) != SQLITE_OK || region == nullptr) {
    log_ = LogState::kUnknown;  // not mapped yet: ask again next time
    return false;
  }
  log_header_ = static_cast<const volatile uint32_t*>(region);
  log_ = LogState::kShared;
  return true;
}

// Each copy is 12 words, 48 bytes, and the second starts right after the first. A read that meets
// a writer half way gives unequal copies and returns false; there is no retry, and callers treat
// the state as unknown.
bool Conn::ReadLogHeader(LogHeader& out) {
  if (log_ != LogState::kShared) return false;
  // Two copies, which writers change second-first: equal copies are one
  // whole header (SQLite's own readers check it so).
  LogHeader second;
  std::atomic_thread_fence(std::memory_order_seq_cst);  // after what this thread did before
  for (int i = 0; i < 12; ++i) {
    out.words[i] = __atomic_load_n(const_cast<const uint32_t*>(log_header_ + i), __ATOMIC_RELAXED);
  }
  std::atomic_thread_fence(std::memory_order_seq_cst);
  for (int i = 0; i < 12; ++i) {
    second.words[i] =
        __atomic_load_n(const_cast<const uint32_t*>(log_header_ + 12 + i), __ATOMIC_RELAXED);
  }
  std::atomic_thread_fence(std::memory_order_acquire);
  constexpr uint32_t kVersion = 3007000;  // the header's format
  const bool initialised = (out.words[3] & 0xff) != 0;  // isInit, the first byte of word 3
  return out.words[0] == kVersion && initialised && out == second;
}

// A kept snapshot is reused when the header still equals its stamp, which costs no SQL at all.
// Otherwise it is closed and a new transaction begun, because the old one would go on reading the
// older state.
Error Conn::BeginScopeRead() {
  if (kept_) {
    LogHeader now;
    if (ReadLogHeader(now) && now == stamp_) return {};
    EndKeptRead();
  }
  // Before BEGIN: its query must not be the transaction's first read.
  (void)SharesLogHeader();
  if (auto begun = Exec("BEGIN"); !begun.ok()) return begun.error();
  // The snapshot is taken by the first read; with the same header before
  // and after it, the snapshot is that header's state.
  LogHeader before, after;
  const bool known = ReadLogHeader(before);
  // A plain BEGIN is deferred and takes no snapshot; this cheap read does.
  if (auto read = Exec("PRAGMA data_version"); !read.ok()) {
    EndRead();
    return read.error();
  }
  // If a commit lands between the two header reads, it is unclear which state the snapshot shows.
  // The stamp is then unknown, and EndScopeRead closes the transaction instead of keeping it.
  stamp_known_ = known && ReadLogHeader(after) && before == after;
  if (stamp_known_) stamp_ = after;
  return {};
}

void Conn::EndScopeRead() {
  // Keeps the transaction only if it is still open and has written nothing. The null schema name
  // asks for the highest state over all attached databases, so a write to any of them leads to
  // EndRead and its COMMIT.
  if (stamp_known_ && db_ != nullptr && sqlite3_get_autocommit(db_) == 0 &&
      sqlite3_txn_state(db_, nullptr) == SQLITE_TXN_READ) {
    LogHeader now;
    if (ReadLogHeader(now) && now == stamp_) {
      kept_ = true;
      return;
    }
  }
  EndRead();
}

void Conn::EndKeptRead() {
  if (kept_) EndRead();
}

// The flags are cleared first, so they are right even when the caller's SQL has already ended the
// transaction.
void Conn::EndRead() {
  kept_ = false;
  stamp_known_ = false;
  if (db_ == nullptr || sqlite3_get_autocommit(db_) != 0) return;
  // A COMMIT that fails can leave the transaction open, and the ROLLBACK then ends it.
  if (!Exec("COMMIT").ok()) (void)Exec("ROLLBACK");
}

Conn::~Conn() {
  if (!db_) return;
  for (auto& [sql, c] : cache_) sqlite3_finalize(c.stmt);
  cache_.clear();
  sqlite3_close_v2(db_);
}

// Calling it again does nothing and returns no error. Cached statements are finalised first,
// because sqlite3_close refuses to close while a statement is left.
Error Conn::Close() {
  if (!db_) return {};
  for (auto& [sql, c] : cache_) sqlite3_finalize(c.stmt);
  cache_.clear();
  const int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) {
    Error err = SqliteError(db_, rc);
    sqlite3_close_v2(db_);  // closes once the last statement is gone
    db_ = nullptr;
    return err;
  }
  db_ = nullptr;
  return {};
}

namespace {
// Semicolons count as blank, so the end of "SELECT 1; \n" is blank, while a trailing comment is
// not.
bool IsBlank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n;") == std::string_view::npos;
}
}  // namespace

// A cached statement is lent to one caller at a time. When a row callback runs the same SQL again,
// the entry is in use, so the inner call gets a statement of its own, which is finalised after
// use.
Result<Conn::Statement> Conn::Prepare(std::string_view sql, std::string_view* tail) {
  if (!db_) return errors::New("sql: database is closed");
  std::string key(sql);
  auto it = cache_.find(key);
  if (it != cache_.end() && !it->second.in_use) {
    it->second.in_use = true;
    // Text is cached only when nothing but blanks follows its first statement, so a hit has no
    // tail to run.
    if (tail) *tail = {};
    return Statement(it->second.stmt, &it->second);
  }
  // Nothing is evicted: once 256 texts are cached, further ones are prepared anew on each call.
  const bool may_cache = it == cache_.end() && cache_.size() < kMaxCached;
  sqlite3_stmt* stmt = nullptr;
  const char* end = nullptr;
  // The length is passed along, so the view needs no terminating zero.
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                    may_cache ? SQLITE_PREPARE_PERSISTENT : 0, &stmt, &end);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return SqliteError(db_, rc);
  }
  const std::string_view rest =
      end ? std::string_view(end, static_cast<size_t>(sql.data() + sql.size() - end))
          : std::string_view();
  if (tail) *tail = rest;
  // Text with a second statement behind the first is not cached: its key would be the whole text,
  // and a hit would run the first statement alone.
  if (may_cache && stmt && IsBlank(rest)) {
    auto [pos, inserted] = cache_.emplace(std::move(key), Cached{stmt, true});
    return Statement(stmt, &pos->second);
  }
  return Statement(stmt, nullptr);
}

Error Conn::Run(std::string_view sql, std::span<const Value> args,
                const std::function<Error(const Cursor&)>* row, ExecResult* result) {
  const auto start = std::chrono::steady_clock::now();
  int64_t rows = 0;
  Error err;
  std::string_view rest = sql;
  // Several statements run one after another only when nothing is bound.
  const bool multi = args.empty() && !row;
  do {
    std::string_view tail;
    auto prepared = Prepare(rest, multi ? &tail : nullptr);
    if (!prepared.ok()) {
      err = prepared.error();
      break;
    }
    sqlite3_stmt* stmt = prepared->get();
    rest = multi ? tail : std::string_view();
    // In a do-while, continue goes on to the condition, so the loop ends here when the rest is
    // blank.
    if (!stmt) continue;  // only white space or a comment
    const int want = sqlite3_bind_parameter_count(stmt);
    // SQLite would read an unbound placeholder as NULL, so a count that does not match is refused
    // before the first step. This also covers several statements without arguments: a "?" in one
    // of them wants 1 and gets 0.
    if (static_cast<size_t>(want) != args.size()) {
      err = errors::Errorf("sql: expected {} arguments, got {}", want, args.size());
      break;
    }
    for (size_t i = 0; i < args.size(); ++i) {
      if (int rc = Bind(stmt, static_cast<int>(i + 1), args[i]); rc != SQLITE_OK) {
        err = SqliteError(db_, rc);
        break;
      }
    }
    // The break above leaves just the binding loop; this one leaves the statement loop.
    if (err) break;
    for (;;) {
      const int rc = sqlite3_step(stmt);
      if (rc == SQLITE_DONE) break;
      if (rc == SQLITE_ROW) {
        ++rows;
        if (row) {
          // Returns without a line to the Reporter, as the SQL itself did not fail. The
          // Statement's destructor still resets or finalises it.
          if (Error e = (*row)(Cursor(stmt)); e) return e;  // the caller's own error
        }
        continue;
      }
      err = SqliteError(db_, rc);
      break;
    }
    if (err) break;
    if (result && !row) {
      // With several statements the last one's numbers remain. SQLite keeps both counters from the
      // latest row change, so they have a meaning after INSERT, UPDATE or DELETE.
      result->rows_affected = sqlite3_changes64(db_);
      result->last_insert_id = sqlite3_last_insert_rowid(db_);
      rows = result->rows_affected;
    }
  } while (multi && !IsBlank(rest));
  // The time covers every statement of the call and the row callbacks, so a slow callback can make
  // a fast query appear as slow.
  if (reporter_) reporter_->Report(sql, std::chrono::steady_clock::now() - start, rows, err);
  return err;
}

Result<ExecResult> Conn::Exec(std::string_view sql, std::span<const Value> args) {
  ExecResult result;
  Error err = Run(sql, args, nullptr, &result);
  // Comes before the error check because earlier statements of the text may have committed: in
  // "INSERT …; bad" the insert stays.
  ReportCommitted();
  if (err) return err;
  return result;
}

Result<std::vector<Row>> Conn::Query(std::string_view sql, std::span<const Value> args) {
  std::vector<Row> out;
  std::shared_ptr<std::vector<std::string>> names;
  std::function<Error(const Cursor&)> fn = [&](const Cursor& c) -> Error {
    const int n = c.size();
    // The names are collected at the first row and shared by all rows of the result, so a row
    // stays usable when the others are gone.
    if (!names) {
      names = std::make_shared<std::vector<std::string>>();
      for (int i = 0; i < n; ++i) names->emplace_back(c.name(i));
    }
    std::vector<Value> values;
    values.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) values.push_back(c.Get(i));
    out.emplace_back(names, std::move(values));
    return {};
  };
  Error err = Run(sql, args, &fn, nullptr);
  ReportCommitted();
  // Rows collected before a failure are dropped, so a caller gets the full result or an error.
  if (err) return err;
  return out;
}

Error Conn::Each(std::string_view sql, std::span<const Value> args,
                 const std::function<Error(const Cursor&)>& row) {
  Error err = Run(sql, args, &row, nullptr);
  ReportCommitted();
  return err;
}

}  // namespace nabix::db
