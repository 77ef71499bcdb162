// The SQLite layer under the mapper: column values, one open connection with
// its prepared-statement cache, and the reporter of failed and slow
// statements.
//
// A `Conn` belongs to one thread at a time: the handles of handle.h lend it
// out and take it back. Every statement is reset (cached) or finalised
// (uncached) before a call returns, so no read snapshot outlives the call.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/platform/timefmt/timefmt.h"

struct sqlite3;
struct sqlite3_stmt;

namespace nabix::db {

// Returned by reads that expect one row and find none: "record not found",
// of kind not found, so an answer can tell a missing record from a failure.
extern const Error ErrRecordNotFound;

// The storage classes of SQLite.
enum class Kind { kNull, kInteger, kReal, kText, kBlob };

// One bound parameter or column value. Booleans become 0/1 integers, times
// the database text form, and an empty optional NULL.
class Value {
 public:
  Value() = default;  // NULL
  Value(std::nullptr_t) {}
  template <typename I>
  requires std::integral<I> Value(I v) : kind_(Kind::kInteger), int_(static_cast<int64_t>(v)) {}
  template <typename F>
  requires std::floating_point<F> Value(F v) : kind_(Kind::kReal), real_(static_cast<double>(v)) {}
  Value(std::string v) : kind_(Kind::kText), text_(std::move(v)) {}
  Value(std::string_view v) : kind_(Kind::kText), text_(v) {}
  Value(const char* v) : kind_(Kind::kText), text_(v) {}
  Value(const timefmt::Time& t);
  template <typename T>
  requires std::constructible_from<Value, const T&> Value(const std::optional<T>& v) {
    if (v) *this = Value(*v);
  }

  static Value Blob(std::string bytes);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }
  // The integer; a real is truncated, text and NULL give 0.
  int64_t AsInt() const;
  double AsReal() const;
  // The bytes of a text or blob; empty for the other kinds.
  const std::string& AsText() const { return text_; }

  bool operator==(const Value&) const = default;

 private:
  Kind kind_ = Kind::kNull;
  int64_t int_ = 0;
  double real_ = 0;
  std::string text_;
};

// One result row, copied out of the statement.
class Row {
 public:
  Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<Value> values)
      : names_(std::move(names)), values_(std::move(values)) {}

  size_t size() const { return values_.size(); }
  const std::string& name(size_t i) const { return (*names_)[i]; }
  const Value& operator[](size_t i) const { return values_[i]; }
  // The value of the first column with that name; NULL when there is none.
  const Value& Get(std::string_view name) const;
  int64_t Int(std::string_view name) const { return Get(name).AsInt(); }
  double Real(std::string_view name) const { return Get(name).AsReal(); }
  const std::string& Text(std::string_view name) const { return Get(name).AsText(); }

 private:
  std::shared_ptr<const std::vector<std::string>> names_;
  std::vector<Value> values_;
};

// The current row of a running statement; valid only inside the row callback.
class Cursor {
 public:
  explicit Cursor(sqlite3_stmt* stmt) : stmt_(stmt) {}
  int size() const;
  std::string_view name(int i) const;
  Kind kind(int i) const;
  bool is_null(int i) const { return kind(i) == Kind::kNull; }
  int64_t Int(int i) const;
  double Real(int i) const;
  // Text or blob bytes; a number in its SQLite text form.
  std::string_view Text(int i) const;
  Value Get(int i) const;

 private:
  sqlite3_stmt* stmt_;
};

struct ExecResult {
  int64_t rows_affected = 0;
  int64_t last_insert_id = 0;
};

// Where failed statements and statements slower than `slow` are reported:
// one line each, SQL text with its placeholders (bound values are never
// printed: they hold password hashes and keys). The default sink writes the
// log prefix and the line to standard output. Thread-safe; shared by every
// connection of one DB. The same sink takes the progress lines of long
// migrations (Note).
struct Reporter {
  std::chrono::nanoseconds slow = std::chrono::milliseconds(200);
  std::function<void(std::string_view line)> sink;  // empty: standard output

  void Report(std::string_view sql, std::chrono::nanoseconds took, int64_t rows,
              const Error& err) const;
  void Note(std::string_view line) const;
};

// Memory a connection may use for the pages of its file; 0 leaves SQLite's
// default. MemoryFor (db.h) gives the sizes the database pair uses.
struct ConnMemory {
  int64_t cache_bytes = 0;  // page cache ("PRAGMA cache_size" in KiB)
  int64_t mmap_bytes = 0;   // memory map of the file ("PRAGMA mmap_size")
};

// What callers derived from one connection's reads (a page's post and what
// is parsed out of it), kept across that connection's transactions while
// the database stays as it was. Conn::Memo empties it whenever the file's
// data version moves: any commit moves it, of this connection or another,
// in this process or another, which is the test SQLite keeps its own page
// cache by. Values go in under a key naming what they are; a value is
// found only as the type it went in as. At most kBytes are kept (the memo
// empties to make room), none larger than a quarter of that.
class ReadMemo {
 public:
  static constexpr size_t kBytes = size_t{1} << 20;

  template <typename T>
  std::shared_ptr<const T> Find(const std::string& key) const {
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.type != std::type_index(typeid(T))) return nullptr;
    return std::static_pointer_cast<const T>(it->second.value);
  }

  // `bytes`: about what the value holds, for the bound. False when the
  // value is too large to keep.
  template <typename T>
  bool Put(std::string key, std::shared_ptr<const T> value, size_t bytes) {
    return Keep(std::move(key), std::move(value), typeid(T), bytes);
  }

  size_t size() const { return entries_.size(); }

 private:
  friend class Conn;
  struct Entry {
    std::shared_ptr<const void> value;
    std::type_index type;
    size_t bytes;
  };
  bool Keep(std::string key, std::shared_ptr<const void> value, std::type_index type,
            size_t bytes);
  void Clear();

  std::unordered_map<std::string, Entry> entries_;
  size_t bytes_ = 0;
  bool stamped_ = false;
  unsigned version_ = 0;  // the file's data version the entries were read at
  uint64_t epoch_ = 0;    // the owner's epoch they were read at (Conn::Memo)
};

// One open SQLite connection. Not thread-safe: used by one thread at a time.
// Statements are prepared once per connection and kept (up to a bound) by
// their SQL text.
class Conn {
 public:
  // Opens `path` (created when missing) with a 5000 ms busy time-out, then
  // runs the four connection pragmas in order, stopping at the first
  // failure ("executing %s failed: %w"), then sizes the page cache and the
  // memory map as `memory` asks. `open_error` receives whether the failure
  // was the open itself.
  static Result<std::unique_ptr<Conn>> Open(const std::string& path,
                                            std::shared_ptr<const Reporter> reporter,
                                            bool* open_error = nullptr, ConnMemory memory = {});
  // Opens the existing file at `path` for reading only: nothing run on it
  // can change the file (a VACUUM INTO writes only its target). The same
  // busy time-out and `memory` sizes; none of the connection pragmas, which
  // set up writing. In WAL mode a long read on it holds back no writer,
  // only checkpoints past its snapshot and the restart of the log.
  static Result<std::unique_ptr<Conn>> OpenReadOnly(const std::string& path,
                                                    std::shared_ptr<const Reporter> reporter,
                                                    ConnMemory memory = {});
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Runs one statement (or several, separated by ";", when `args` is
  // empty) to its end.
  Result<ExecResult> Exec(std::string_view sql, std::span<const Value> args = {});
  // Runs a query and copies out every row.
  Result<std::vector<Row>> Query(std::string_view sql, std::span<const Value> args = {});
  // Runs a query and calls `row` for each result row; an error from `row`
  // stops the statement and is returned as it is.
  Error Each(std::string_view sql, std::span<const Value> args,
             const std::function<Error(const Cursor&)>& row);

  // Finalises every statement and closes the connection; the first
  // failure is returned and the connection is unusable afterwards.
  Error Close();

  // The write-ahead log's header as every connection to the file shares it:
  // it changes with each commit, by any connection or process, and with each
  // restart of the log, so equal headers are one state of the database.
  struct LogHeader {
    uint32_t words[12] = {};
    bool operator==(const LogHeader&) const = default;
  };

  // A change of the database seen at the end of a statement: this
  // connection's commit, or commits of others since the last one seen.
  struct Commit {
    // The state the committed transaction started from, when it is known
    // (taken at its first row change; none for a change made without one,
    // such as a schema change, or by another connection).
    std::optional<LogHeader> before;
    std::optional<LogHeader> after;  // the state now
    std::vector<int64_t> rowids;     // of the watched rows it changed, ascending, once each
  };

  // Calls `committed` at the end of each statement after which the
  // database's state has changed (on the thread that ran it): a commit on
  // this connection, with the rowids of the rows of `tables` it changed, or
  // commits of others seen since the last call, with none. Without a shared
  // log header only this connection's commits that change a watched row
  // are reported. Rolled-back changes are not reported. Replaces an earlier
  // watch; `committed` must not use this connection.
  void WatchCommits(std::vector<std::string> tables,
                    std::function<void(const Commit&)> committed);

  // The state the open read transaction reads, when BeginScopeRead could
  // tell it.
  std::optional<LogHeader> ReadStamp() const {
    return stamp_known_ ? std::optional<LogHeader>(stamp_) : std::nullopt;
  }
  // The latest state of the database, from the shared header; none without
  // one (or while a writer is changing it this instant).
  std::optional<LogHeader> LatestStamp();

  // Replaces SQLite's automatic checkpoint on this connection: after each
  // commit, `committed` gets the number of pages in the write-ahead log and
  // answers whether to checkpoint here and now (as SQLite would); it runs
  // inside the commit and must not use any connection. Null restores the
  // automatic checkpoint every 1000 pages.
  void OnLogCommit(std::function<bool(int pages)> committed);

  // Calls `progress` on the running thread about every `steps` virtual
  // machine steps of each statement run here (nested ones included, such
  // as a VACUUM's) while the connection holds a read transaction on the
  // main database, so its snapshot is taken. For tests: it may block to
  // hold a long statement part way; it must not use this connection. Null
  // removes it.
  void OnProgress(int steps, std::function<void()> progress);

  // The memo of the state the open transaction reads, its snapshot taken
  // now if no statement has read yet; null outside an explicit transaction
  // (each statement would read a state of its own), once the transaction
  // has written (its changes are not yet anyone's state), or when SQLite
  // cannot tell the version. A memo kept at another `epoch` empties too:
  // the owner moves it for changes the file's version does not show.
  ReadMemo* Memo(uint64_t epoch = 0);

  // The read transaction of a ReadScope (handle.h). Begin takes a snapshot
  // at once; End keeps it open when nothing was committed since it was
  // taken, as the log's header in shared memory tells, so that the next
  // Begin, finding the header unchanged, reads on in it without a new
  // transaction. Connections without a write-ahead log begin and end as
  // usual. An error leaves no transaction open.
  Error BeginScopeRead();
  void EndScopeRead();
  // Whether a snapshot is kept open past its scope; EndKeptRead closes it,
  // so that the connection's statements each read the latest state again
  // and a checkpoint or the log's restart is not held back by it.
  bool keeps_read() const { return kept_; }
  void EndKeptRead();

  sqlite3* raw() { return db_; }

 private:
  explicit Conn(sqlite3* db, std::shared_ptr<const Reporter> reporter)
      : db_(db), reporter_(std::move(reporter)) {}

  static Result<std::unique_ptr<Conn>> OpenWith(const std::string& path,
                                                std::shared_ptr<const Reporter> reporter, int flags,
                                                std::vector<std::string> pragmas, bool* open_error,
                                                ConnMemory memory);

  class Statement;
  Result<Statement> Prepare(std::string_view sql, std::string_view* tail);
  Error Run(std::string_view sql, std::span<const Value> args,
            const std::function<Error(const Cursor&)>* row, ExecResult* result);
  // Reports a change of the state (WatchCommits); called once every
  // statement of a call is reset, so the transaction state is final.
  void ReportCommitted();

  struct Cached {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
  };
  static constexpr size_t kMaxCached = 256;

  sqlite3* db_;
  std::shared_ptr<const Reporter> reporter_;
  std::unordered_map<std::string, Cached> cache_;
  std::vector<std::string> watched_;
  std::function<void(const Commit&)> on_commit_;
  // The transaction under way, as the update hook saw it.
  bool txn_changed_ = false;       // a row changed
  bool watched_changed_ = false;   // a watched row changed
  std::optional<LogHeader> txn_before_;
  std::vector<int64_t> txn_rowids_;  // watched, in the order changed
  std::optional<LogHeader> last_seen_;  // the state at the last report
  bool reporting_ = false;
  std::function<bool(int pages)> on_log_commit_;
  std::function<void()> on_progress_;
  ReadMemo memo_;

  // Whether the connection can read the header, found out at its first
  // call; run outside a transaction.
  bool SharesLogHeader();
  // The header now; false when there is none to read (no log, or a writer
  // is changing it this instant).
  bool ReadLogHeader(LogHeader& out);
  void EndRead();
  enum class LogState { kUnknown, kShared, kNone };
  LogState log_ = LogState::kUnknown;
  const volatile uint32_t* log_header_ = nullptr;  // SQLite's own mapping, while log_ is kShared
  bool stamp_known_ = false;  // the open snapshot is the state of stamp_
  LogHeader stamp_;
  bool kept_ = false;  // a scope's snapshot, kept open past it
};

// The four statements every connection runs right after it opens.
inline constexpr std::string_view kConnectionPragmas[] = {
    "PRAGMA journal_mode = WAL;",
    "PRAGMA synchronous = NORMAL;",
    "PRAGMA busy_timeout = 5000;",
    "PRAGMA foreign_keys = ON;",
};

}  // namespace nabix::db
