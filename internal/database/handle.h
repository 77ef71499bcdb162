// The handles that lend connections: the write handle (one connection and a
// mutex), the read pool, and the transaction handle given to the body of a
// transaction. Every query function of the mapper takes a `Handle&` and holds
// a connection only for the length of its own call.
//
// Deadlock rule: while a thread holds the write connection (a transaction,
// or a lease it has not dropped), it must use that same handle. Asking the
// write handle again from that thread fails with ErrWriteReentered instead of
// waiting for itself.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/database/sqlite.h"
#include "internal/platform/errors/errors.h"

namespace nabix::db {

// Returned when a thread that holds the write connection asks for it again.
extern const Error ErrWriteReentered;
// Returned by a handle after Close.
extern const Error ErrClosed;  // "sql: database is closed"
// Returned by the bounded waits of the write handle when another holder
// kept the connection past the bound.
extern const Error ErrWriteBusy;  // "write connection busy"

class Handle;

// Exclusive use of one connection until the lease is destroyed. Move-only.
class Lease {
 public:
  Lease(Lease&& o) noexcept : conn_(o.conn_), owner_(o.owner_) { o.owner_ = nullptr; }
  Lease& operator=(Lease&&) = delete;
  Lease(const Lease&) = delete;
  ~Lease();

  Conn& conn() const { return *conn_; }
  Conn* operator->() const { return conn_; }

 private:
  friend class Handle;
  Lease(Conn* conn, Handle* owner) : conn_(conn), owner_(owner) {}
  Conn* conn_;
  Handle* owner_;
};

// Values that fill the next placeholders, one each: Spread{{a, b}} binds
// "? AND ?" as a and b.
struct Spread {
  std::vector<Value> values;
};

// A parameter of a statement: one value, a list that stands for one "?"
// and is written as "(?,?,…)" (an empty list as "(NULL)", which matches
// nothing), or a Spread over as many "?" as it holds values.
class Arg {
 public:
  Arg(Spread s) : values_(std::move(s.values)) {}  // NOLINT: implicit by design
  template <typename T>
  requires std::constructible_from<Value, const T&> Arg(const T& v)
      : values_{Value(v)} {}  // NOLINT: implicit by design
  template <typename T>
  requires std::constructible_from<Value, const T&> Arg(const std::vector<T>& list)
      : list_(true) {  // NOLINT: implicit by design
    values_.reserve(list.size());
    for (const auto& v : list) values_.emplace_back(v);
  }

  bool is_list() const { return list_; }
  const std::vector<Value>& values() const { return values_; }

 private:
  std::vector<Value> values_;
  bool list_ = false;
};

// A statement with its parameters flattened: list parameters expanded into
// their placeholders.
struct Bound {
  std::string sql;
  std::vector<Value> values;
};
Bound BindArgs(std::string_view sql, const std::vector<Arg>& args);

// Anything that lends a connection. Thread-safe as far as the concrete
// handle says.
class Handle {
 public:
  virtual ~Handle() = default;

  // A connection for the caller's exclusive use, or an error (closed,
  // re-entered, cannot open).
  virtual Result<Lease> Acquire() = 0;

  // Raw SQL. Parameters are bound, never spliced; a std::vector parameter
  // stands for a list ("id IN ?").
  template <typename... A>
  Result<ExecResult> Exec(std::string_view sql, const A&... args) {
    return ExecArgs(sql, {Arg(args)...});
  }
  template <typename... A>
  Result<std::vector<Row>> Query(std::string_view sql, const A&... args) {
    return QueryArgs(sql, {Arg(args)...});
  }
  // The first row; ErrRecordNotFound when there is none.
  template <typename... A>
  Result<Row> QueryRow(std::string_view sql, const A&... args) {
    return QueryRowArgs(sql, {Arg(args)...});
  }
  // The first column of the first row as an integer (a count); 0 when the
  // query gives no row.
  template <typename... A>
  Result<int64_t> QueryInt(std::string_view sql, const A&... args) {
    return QueryIntArgs(sql, {Arg(args)...});
  }

  Result<ExecResult> ExecArgs(std::string_view sql, const std::vector<Arg>& args);
  Result<std::vector<Row>> QueryArgs(std::string_view sql, const std::vector<Arg>& args);
  Result<Row> QueryRowArgs(std::string_view sql, const std::vector<Arg>& args);
  Result<int64_t> QueryIntArgs(std::string_view sql, const std::vector<Arg>& args);
  // Calls `row` for every result row while holding the connection. Inside
  // `row`, query only through a Tx or the same lease, never through a pool
  // (that would ask for a second connection while holding one).
  Error Each(std::string_view sql, const std::vector<Arg>& args,
             const std::function<Error(const Cursor&)>& row);

  // The memo (Conn::Memo) of the transaction every read of this thread
  // through the handle shares: a ReadScope's on a pool, a Tx's own. Null
  // when the reads share none.
  virtual ReadMemo* SharedMemo() { return nullptr; }

 protected:
  Lease MakeLease(Conn* conn) { return Lease(conn, this); }
  // A lease that gives nothing back: the connection stays with its holder.
  static Lease BorrowedLease(Conn* conn) { return Lease(conn, nullptr); }
  virtual void Release(Conn* conn) = 0;

 private:
  friend class Lease;
};

// The body's view of a running transaction: every call runs on the
// transaction's connection, without locking. Valid only inside the body.
class Tx final : public Handle {
 public:
  explicit Tx(Conn& conn) : conn_(conn) {}
  Result<Lease> Acquire() override { return MakeLease(&conn_); }
  ReadMemo* SharedMemo() override { return conn_.Memo(); }

 protected:
  void Release(Conn*) override {}

 private:
  Conn& conn_;
};

// The one write connection. Thread-safe: callers queue on a mutex; a
// transaction holds it from BEGIN to COMMIT.
//
// Work that may run while another thread holds the connection and waits
// for that work (a plugin call made from inside a transaction) uses the
// bounded forms, which give up with ErrWriteBusy instead of waiting
// forever.
class WriteHandle final : public Handle {
 public:
  explicit WriteHandle(std::unique_ptr<Conn> conn) : conn_(std::move(conn)) {}
  ~WriteHandle() override;

  // Runs `leased` on the thread of each lease as it is handed out, before
  // its holder runs anything on it; set before the first lease.
  void OnLease(std::function<void()> leased) { on_lease_ = std::move(leased); }

  Result<Lease> Acquire() override;
  // Acquire, waiting at most `wait` for the current holder; ErrWriteBusy
  // past it. Run statements on the lease through a Tx made on its
  // connection.
  Result<Lease> TryAcquireFor(std::chrono::nanoseconds wait);

  // Runs `body` inside BEGIN IMMEDIATE … COMMIT on the write connection.
  // An error from the body, or an exception thrown through it, rolls back;
  // the body's error is returned as it is. The body must use the Tx it is
  // given, never this handle. Never call plugin hooks, the AI or HTTP from
  // the body: they may write through this handle from other threads and
  // wait for it.
  Error Transaction(const std::function<Error(Tx& tx)>& body);
  // The same, waiting at most `wait` for the connection: ErrWriteBusy past
  // it, and `body` does not run.
  Error Transaction(std::chrono::nanoseconds wait, const std::function<Error(Tx& tx)>& body);

  // Closes the connection after the current holder is done; later calls
  // fail with ErrClosed.
  Error Close();

 protected:
  void Release(Conn* conn) override;

 private:
  // Runs `body` in a transaction on the connection `lease` holds.
  static Error RunTransaction(Lease& lease, const std::function<Error(Tx& tx)>& body);
  // Hands out the connection once it is free (`lock` holds mu_, and is
  // released before on_lease_ runs).
  Result<Lease> Leased(std::unique_lock<std::mutex>& lock);

  std::function<void()> on_lease_;
  // A lease is a flag under a short lock rather than a mutex held for the
  // lease, so that a wait for it can be bounded with a condition variable.
  std::mutex mu_;
  std::condition_variable released_;  // signalled when busy_ clears or on Close
  bool busy_ = false;                 // guarded by mu_: a lease is out
  std::atomic<std::thread::id> owner_{};
  // Guarded by mu_, and used by the lease holder while busy_; null after
  // Close.
  std::unique_ptr<Conn> conn_;
};

class ReadScope;

// The read pool: up to `max_open` connections, of which up to `max_idle`
// are kept open between uses. Connections open on demand (or ahead, with
// OpenIdle) with the connection pragmas and the `memory` sizes.
// Thread-safe; Acquire waits while every connection is in use. Inside a
// ReadScope on this pool, Acquire from that thread gives the scope's
// connection.
class ReadPool final : public Handle {
 public:
  ReadPool(std::string path, int max_open, int max_idle, std::shared_ptr<const Reporter> reporter,
           ConnMemory memory = {});
  ~ReadPool() override;

  Result<Lease> Acquire() override;
  ReadMemo* SharedMemo() override;

  // Puts an opened connection into the pool (InitDB opens the first one to
  // report its failures).
  void Adopt(std::unique_ptr<Conn> conn);

  // Opens connections until `max_idle` are open, each with the schema
  // already read, so the first requests find them ready. Returns the first
  // failure; the connections opened before it stay.
  Error OpenIdle();

  // Closes the idle connections; leased ones close when they come back.
  // Later calls fail with ErrClosed. Returns the first close failure.
  Error Close();

  int max_open() const { return max_open_; }
  int max_idle() const { return max_idle_; }
  // Connections currently open (idle and leased).
  int open_count();
  // ReadScopes made on this pool so far, nested ones included: one piece of
  // work should open one.
  uint64_t scopes_opened() const { return scopes_opened_.load(std::memory_order_relaxed); }
  // Whether a ReadScope made now would get a share of the pool without
  // waiting (another thread may take it first).
  bool scope_share_free();

  // Ends the snapshots that idle connections keep from their last scope
  // (ReadScope), which would hold back a checkpoint and the restart of the
  // log: before each write and each checkpoint.
  void EndKeptReads();

  // Empties every connection's memo (SharedMemo) before its next use, for a
  // change of the site the database's version does not show (a plugin or
  // theme file changed): start-up subscribes it to the change signal
  // (bus/events.h). Any thread; a scope reading now keeps its memo until
  // it asks for it again.
  void ForgetMemos() { memo_epoch_.fetch_add(1, std::memory_order_relaxed); }

 protected:
  void Release(Conn* conn) override;

 private:
  // A connection as it is: a scope's may keep the snapshot of its last scope.
  Result<Lease> Take();

  const std::string path_;
  const int max_open_;
  const int max_idle_;
  const std::shared_ptr<const Reporter> reporter_;
  const ConnMemory memory_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> idle_;  // guarded by mu_
  std::vector<std::unique_ptr<Conn>> busy_;  // guarded by mu_; leased out
  int opening_ = 0;                          // guarded by mu_
  bool closed_ = false;                      // guarded by mu_
  // Scopes waiting for a share, first come first served: a finished scope
  // hands its share to the first.
  struct ScopeWaiter {
    std::condition_variable cv;
    bool granted = false;
  };
  std::mutex scope_mu_;
  std::deque<ScopeWaiter*> scope_waiters_;  // guarded by scope_mu_
  int scopes_ = 0;                          // guarded by scope_mu_; connections held by scopes
  std::atomic<uint64_t> scopes_opened_{0};  // guards itself
  std::atomic<uint64_t> memo_epoch_{0};     // guards itself; moved by ForgetMemos

  friend class ReadScope;
};

// One read transaction on one pooled connection for the life of the scope,
// on the thread that made it: every query of that thread through the pool
// sees one state of the database, and the pool's lock and SQLite's read
// lock are taken once instead of once per statement (a page makes a dozen
// reads). A scope that ends while its snapshot is still the latest state
// leaves it open on the connection, and the next scope there, finding
// nothing committed since, reads on in it without a transaction of its own.
// A scope inside another on the same thread does nothing. At most
// half the pool's connections are held by scopes at once, so a holder
// waiting for another thread never leaves that thread without a
// connection; past that a scope pins nothing and queries lease as usual,
// unless it was made to wait for a share: then it waits until a scope ends.
// Waiting suits work that holds nothing and that no scope holder waits for
// (a public page): a burst of such work then runs at most half the pool at
// once, each on its own connection, instead of every thread taking turns at
// the pool for each statement. Only for reads: a write through the pool
// inside a scope would run in its old snapshot. Create and destroy on one
// thread; not movable.
class ReadScope {
 public:
  enum class Share { kIfFree, kWait };
  explicit ReadScope(ReadPool& pool, Share share = Share::kIfFree);
  ~ReadScope();
  ReadScope(const ReadScope&) = delete;
  ReadScope& operator=(const ReadScope&) = delete;

  // Whether this scope holds the connection (false when nested, when the
  // pool's share for scopes is taken and it did not wait, or when no
  // connection was had).
  bool pinned() const { return pool_ != nullptr; }

 private:
  static void GiveBack(ReadPool& pool);

  ReadPool* pool_ = nullptr;
  std::optional<Lease> lease_;
};

}  // namespace nabix::db
