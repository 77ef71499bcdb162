/*
 * Rewrites statements that carry list parameters into flat SQL and runs each on a connection
 * borrowed for that one call. A Lease gives its connection back in its destructor through its
 * owner's Release, which also lets a waiter go on. The write handle lends one connection under
 * busy_ and notes the holding thread in owner_. The pool moves connections between idle_ and busy_
 * under mu_, with opening_ reserving places for those being opened while the lock is free. A
 * ReadScope pins one pooled connection to its thread through t_pinned, and scope shares are
 * counted under a lock of their own.
 */
#include "internal/database/handle.h"

#include <algorithm>

namespace nabix::db {

const Error ErrWriteReentered = errors::New(
    "write connection requested again by the thread that holds it; use the transaction's "
    "handle");
const Error ErrClosed = errors::New("sql: database is closed");
const Error ErrWriteBusy = errors::New("write connection busy");

Lease::~Lease() {
  // owner_ is null after a move and in a borrowed lease, so a connection goes back once.
  if (owner_) owner_->Release(conn_);
}

// ---- Parameters ----

Bound BindArgs(std::string_view sql, const std::vector<Arg>& args) {
  Bound out;
  const bool any_list =
      std::any_of(args.begin(), args.end(), [](const Arg& a) { return a.is_list(); });
  size_t total = 0;
  for (const Arg& a : args) total += a.values().size();
  out.values.reserve(total);
  if (!any_list) {  // one value per "?", in order
    out.sql = std::string(sql);
    for (const Arg& a : args)
      out.values.insert(out.values.end(), a.values().begin(), a.values().end());
    return out;
  }
  // What each "?" stands for, in order: a list, or one value.
  struct Slot {
    // Exactly one of the two is set, and it points into args, which outlives the slots.
    const Arg* list;
    const Value* value;
  };
  std::vector<Slot> slots;
  slots.reserve(total);
  // A list takes one slot, a Spread one per value. For "a = ? AND id IN ?" with 5 and the list 7,
  // 8, two slots give "a = ? AND id IN (?,?)" and the values 5, 7, 8.
  for (const Arg& a : args) {
    if (a.is_list()) {
      slots.push_back({&a, nullptr});
    } else {
      for (const Value& v : a.values()) slots.push_back({nullptr, &v});
    }
  }
  // Replace the n-th "?" outside quotes by the n-th slot's placeholders.
  out.sql.reserve(sql.size() + total * 2);
  size_t next = 0;
  char quote = 0;
  for (char c : sql) {
    if (quote) {
      // A doubled quote closes the literal and reopens it at once, so the "?" in 'it''s ?' stays
      // text.
      if (c == quote) quote = 0;
      out.sql.push_back(c);
      continue;
    }
    if (c == '\'' || c == '"' || c == '`') {
      quote = c;
      out.sql.push_back(c);
      continue;
    }
    if (c != '?' || next >= slots.size()) {
      out.sql.push_back(c);
      continue;
    }
    const Slot& slot = slots[next++];
    if (!slot.list) {
      out.sql.push_back('?');
      out.values.push_back(*slot.value);
      continue;
    }
    const std::vector<Value>& list = slot.list->values();
    if (list.empty()) {
      // Binds no value. Both IN (NULL) and NOT IN (NULL) yield NULL, so neither form selects a
      // row.
      out.sql += "(NULL)";
      continue;
    }
    // A list of n values turns one character into 2n + 1, the growth of 2n that the reserve allows
    // for.
    out.sql.push_back('(');
    for (size_t i = 0; i < list.size(); ++i) {
      if (i) out.sql.push_back(',');
      out.sql.push_back('?');
      out.values.push_back(list[i]);
    }
    out.sql.push_back(')');
  }
  // Parameters beyond the placeholders are passed on, so the statement
  // reports the mismatch.
  for (; next < slots.size(); ++next) {
    if (slots[next].list) {
      for (const Value& v : slots[next].list->values()) out.values.push_back(v);
    } else {
      out.values.push_back(*slots[next].value);
    }
  }
  return out;
}

// ---- Handle ----

Result<ExecResult> Handle::ExecArgs(std::string_view sql, const std::vector<Arg>& args) {
  auto lease = Acquire();
  if (!lease.ok()) return lease.error();
  Bound b = BindArgs(sql, args);
  return lease->conn().Exec(b.sql, b.values);
}

Result<std::vector<Row>> Handle::QueryArgs(std::string_view sql, const std::vector<Arg>& args) {
  auto lease = Acquire();
  if (!lease.ok()) return lease.error();
  Bound b = BindArgs(sql, args);
  return lease->conn().Query(b.sql, b.values);
}

Result<Row> Handle::QueryRowArgs(std::string_view sql, const std::vector<Arg>& args) {
  // Fetches the whole result before taking its first row, so the cost grows with what the SQL
  // selects.
  auto rows = QueryArgs(sql, args);
  if (!rows.ok()) return rows.error();
  if (rows->empty()) return ErrRecordNotFound;
  return std::move(rows->front());
}

Result<int64_t> Handle::QueryIntArgs(std::string_view sql, const std::vector<Arg>& args) {
  // The callback returns this marker once it has the value, and the check below turns it back into
  // success; other errors are real failures.
  static const Error kStop = errors::New("stop after the first row");
  int64_t value = 0;
  Error err = Each(sql, args, [&](const Cursor& c) -> Error {
    value = c.Int(0);
    return kStop;
  });
  if (err && !errors::Is(err, kStop)) return err;
  return value;
}

Error Handle::Each(std::string_view sql, const std::vector<Arg>& args,
                   const std::function<Error(const Cursor&)>& row) {
  auto lease = Acquire();
  if (!lease.ok()) return lease.error();
  Bound b = BindArgs(sql, args);
  return lease->conn().Each(b.sql, b.values, row);
}

// ---- WriteHandle ----

WriteHandle::~WriteHandle() { Close(); }

Result<Lease> WriteHandle::Acquire() {
  // Needs no lock: only this thread ever stores its own id, so a change made by another thread
  // cannot make the comparison true.
  if (owner_.load(std::memory_order_acquire) == std::this_thread::get_id()) {
    return ErrWriteReentered;
  }
  std::unique_lock lock(mu_);
  released_.wait(lock, [&] { return !busy_; });
  return Leased(lock);
}

Result<Lease> WriteHandle::TryAcquireFor(std::chrono::nanoseconds wait) {
  if (owner_.load(std::memory_order_acquire) == std::this_thread::get_id()) {
    return ErrWriteReentered;
  }
  std::unique_lock lock(mu_);
  // The predicate is tested before any waiting, so a wait of zero still gets a free connection.
  if (!released_.wait_for(lock, wait, [&] { return !busy_; })) return ErrWriteBusy;
  return Leased(lock);
}

Result<Lease> WriteHandle::Leased(std::unique_lock<std::mutex>& lock) {
  if (!conn_) return ErrClosed;
  busy_ = true;
  owner_.store(std::this_thread::get_id(), std::memory_order_release);
  Lease lease = MakeLease(conn_.get());
  // The lease exists before the callback runs, so a throwing callback still returns the
  // connection. The lock must be dropped first, because Release takes mu_ again.
  lock.unlock();
  if (on_lease_) on_lease_();
  return lease;
}

void WriteHandle::Release(Conn*) {
  // Cleared before busy_: once busy_ is false another thread may store its id here, and a later
  // clear would wipe it out.
  owner_.store(std::thread::id(), std::memory_order_release);
  {
    std::lock_guard lock(mu_);
    busy_ = false;
  }
  released_.notify_one();
}

Error WriteHandle::Transaction(const std::function<Error(Tx& tx)>& body) {
  auto lease = Acquire();
  if (!lease.ok()) return lease.error();
  return RunTransaction(*lease, body);
}

Error WriteHandle::Transaction(std::chrono::nanoseconds wait,
                               const std::function<Error(Tx& tx)>& body) {
  auto lease = TryAcquireFor(wait);
  if (!lease.ok()) return lease.error();
  return RunTransaction(*lease, body);
}

Error WriteHandle::RunTransaction(Lease& lease, const std::function<Error(Tx& tx)>& body) {
  Conn& conn = lease.conn();
  // IMMEDIATE takes SQLite's write lock now, so a conflict with another writer shows before the
  // body runs. No rollback is armed yet if this fails.
  if (auto begin = conn.Exec("BEGIN IMMEDIATE"); !begin.ok()) return begin.error();
  // Rolls back unless the commit went through, also when the body throws.
  struct Rollback {
    Conn& conn;
    bool done = false;
    ~Rollback() {
      if (!done) conn.Exec("ROLLBACK");
    }
  } rollback{conn};
  Tx tx(conn);
  if (Error err = body(tx); err) return err;
  auto commit = conn.Exec("COMMIT");
  // done is still false here, so a failed commit is followed by ROLLBACK and the connection is not
  // handed on inside a transaction.
  if (!commit.ok()) return commit.error();
  rollback.done = true;
  return {};
}

Error WriteHandle::Close() {
  if (owner_.load(std::memory_order_acquire) == std::this_thread::get_id()) {
    return ErrWriteReentered;
  }
  Error err;
  {
    std::unique_lock lock(mu_);
    released_.wait(lock, [&] { return !busy_; });
    // A second Close succeeds without doing anything, which lets the destructor follow an explicit
    // call.
    if (!conn_) return {};
    err = conn_->Close();
    conn_.reset();
  }
  released_.notify_all();  // waiters find it closed
  return err;
}

// ---- ReadPool ----

ReadPool::ReadPool(std::string path, int max_open, int max_idle,
                   std::shared_ptr<const Reporter> reporter, ConnMemory memory)
    : path_(std::move(path)),
      max_open_(std::max(1, max_open)),
      max_idle_(std::clamp(max_idle, 0, std::max(1, max_open))),
      reporter_(std::move(reporter)),
      memory_(memory) {}

// Leases keep a raw pointer to the pool, and Close does not wait for them, so they must be gone by
// now.
ReadPool::~ReadPool() { Close(); }

void ReadPool::Adopt(std::unique_ptr<Conn> conn) {
  std::lock_guard lock(mu_);
  if (closed_ || static_cast<int>(idle_.size() + busy_.size()) >= max_open_) {
    conn->Close();
    return;
  }
  idle_.push_back(std::move(conn));
  cv_.notify_one();
}

Error ReadPool::OpenIdle() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return ErrClosed;
      // Counting opening_ keeps concurrent callers from overshooting. With max_idle_ 4 and one
      // connection adopted, a lone caller opens three and returns.
      if (static_cast<int>(idle_.size() + busy_.size()) + opening_ >= max_idle_) return {};
      ++opening_;
    }
    auto opened = Conn::Open(path_, reporter_, nullptr, memory_);
    Error err = opened.ok() ? Error() : opened.error();
    if (!err) {
      // Reading the schema now spares the first query on this connection.
      auto schema = (*opened)->Exec("SELECT count(*) FROM sqlite_master");
      if (!schema.ok()) err = schema.error();
    }
    // Taken out even when the schema read failed, so that the connection can be closed below.
    std::unique_ptr<Conn> conn = opened.ok() ? std::move(opened).value() : nullptr;
    {
      std::lock_guard lock(mu_);
      --opening_;
      if (!err && !closed_) {
        idle_.push_back(std::move(conn));
        cv_.notify_one();
        continue;
      }
      // The place reserved by opening_ is free again, and a thread waiting in Take may use it.
      cv_.notify_one();
    }
    if (conn) conn->Close();
    return err ? err : ErrClosed;
  }
}

namespace {

// The connection a ReadScope of this thread holds, and its pool.
struct PinnedRead {
  const ReadPool* pool = nullptr;
  Conn* conn = nullptr;
};
// One pin per thread across all pools: while it is set, a scope on another pool pins nothing.
thread_local PinnedRead t_pinned;

}  // namespace

ReadMemo* ReadPool::SharedMemo() {
  return t_pinned.pool == this ? t_pinned.conn->Memo(memo_epoch_.load(std::memory_order_relaxed))
                               : nullptr;
}

Result<Lease> ReadPool::Acquire() {
  if (t_pinned.pool == this) return BorrowedLease(t_pinned.conn);
  auto lease = Take();
  // Outside a scope each statement reads the latest state.
  if (lease.ok() && lease->conn().keeps_read()) lease->conn().EndKeptRead();
  return lease;
}

void ReadPool::EndKeptReads() {
  std::lock_guard lock(mu_);
  for (const auto& conn : idle_) conn->EndKeptRead();
}

Result<Lease> ReadPool::Take() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return ErrClosed;
    if (!idle_.empty()) {
      // The connection returned last is reused first. Moving the unique_ptr leaves the Conn at its
      // address, so leases can hold plain pointers.
      busy_.push_back(std::move(idle_.back()));
      idle_.pop_back();
      return MakeLease(busy_.back().get());
    }
    // idle_ is empty here and need not be counted. With max_open_ 4, three busy and one opening,
    // the caller waits.
    if (static_cast<int>(busy_.size()) + opening_ < max_open_) break;
    cv_.wait(lock);
  }
  ++opening_;
  lock.unlock();
  auto opened = Conn::Open(path_, reporter_, nullptr, memory_);
  lock.lock();
  --opening_;
  if (!opened.ok()) {
    cv_.notify_one();
    return opened.error();
  }
  // Close may have run while the lock was dropped for opening.
  if (closed_) {
    opened.value()->Close();
    cv_.notify_one();
    return ErrClosed;
  }
  busy_.push_back(std::move(opened).value());
  return MakeLease(busy_.back().get());
}

void ReadPool::Release(Conn* conn) {
  // Declared outside the locked block so that a surplus connection is closed after mu_ is
  // released.
  std::unique_ptr<Conn> done;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(busy_.begin(), busy_.end(),
                           [conn](const std::unique_ptr<Conn>& c) { return c.get() == conn; });
    if (it == busy_.end()) return;
    std::unique_ptr<Conn> owned = std::move(*it);
    busy_.erase(it);
    if (closed_ || static_cast<int>(idle_.size()) >= max_idle_) {
      done = std::move(owned);
    } else {
      idle_.push_back(std::move(owned));
    }
    // Snapshots are kept for the next scope while work goes on; a pool
    // with nothing leased holds none, so that no other process's
    // checkpoint waits for an idle server.
    if (busy_.empty() && opening_ == 0) {
      for (const auto& c : idle_) c->EndKeptRead();
    }
    cv_.notify_one();
  }
  if (done) {
    done->EndKeptRead();
    done->Close();
  }
}

Error ReadPool::Close() {
  std::vector<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // Taken out under the lock and closed outside it. Leased connections stay in busy_, and
    // Release closes them when it sees closed_.
    idle.swap(idle_);
    cv_.notify_all();
  }
  Error first;
  for (auto& c : idle) {
    c->EndKeptRead();
    Error err = c->Close();
    if (err && !first) first = err;
  }
  return first;
}

int ReadPool::open_count() {
  std::lock_guard lock(mu_);
  return static_cast<int>(idle_.size() + busy_.size()) + opening_;
}

bool ReadPool::scope_share_free() {
  std::lock_guard lock(scope_mu_);
  return scopes_ < max_open_ / 2;
}

ReadScope::ReadScope(ReadPool& pool, Share share) {
  pool.scopes_opened_.fetch_add(1, std::memory_order_relaxed);
  if (t_pinned.pool != nullptr) return;
  // Rounded down: a pool of five lets scopes hold two.
  const int most = pool.max_open_ / 2;
  {
    std::unique_lock lock(pool.scope_mu_);
    if (pool.scopes_ < most) {
      ++pool.scopes_;
    } else if (share == Share::kWait) {
      // Lives on this stack while the queue points to it; GiveBack removes the pointer before
      // granting, so none is left behind.
      ReadPool::ScopeWaiter me;  // the share comes counted
      pool.scope_waiters_.push_back(&me);
      me.cv.wait(lock, [&] { return me.granted; });
    } else {
      return;
    }
  }
  // Take rather than Acquire, which would end the kept snapshot this scope may read on in.
  auto lease = pool.Take();
  if (!lease.ok() || lease->conn().BeginScopeRead()) {
    // pool_ is still null, so the destructor will not return the share; it has to go back here.
    GiveBack(pool);
    return;
  }
  lease_.emplace(std::move(lease).value());
  pool_ = &pool;
  t_pinned = {&pool, &lease_->conn()};
}

ReadScope::~ReadScope() {
  if (pool_ == nullptr) return;
  t_pinned = {};
  // The snapshot stays open while it is the latest state: the connection's
  // next scope reads on in it, and a plain lease ends it first.
  lease_->conn().EndScopeRead();
  // The connection goes back before the share, so a scope woken by GiveBack does not find it still
  // leased.
  lease_.reset();
  GiveBack(*pool_);
}

void ReadScope::GiveBack(ReadPool& pool) {
  std::lock_guard lock(pool.scope_mu_);
  if (pool.scope_waiters_.empty()) {
    --pool.scopes_;
    return;
  }
  // scopes_ stays as it is, since the share passes straight to the waiter, which does not count
  // itself.
  ReadPool::ScopeWaiter* next = pool.scope_waiters_.front();
  pool.scope_waiters_.pop_front();
  next->granted = true;
  // Notified under the lock: once it is free the waiter may wake, return and destroy the condition
  // variable.
  next->cv.notify_one();
}

}  // namespace nabix::db
