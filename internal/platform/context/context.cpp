/*
 * Cancellable contexts form a tree: cancelling one ends its descendants with the same error, wakes
 * its waiters and runs its registered callbacks. Derive links a new context to its parent and,
 * when it brings an earlier deadline, arms an entry for the shared timer thread. Explicit cancels,
 * the timer and callers that notice a passed deadline all go through CancelState, where the first
 * error wins. Callbacks run synchronously on whichever thread gets there first. Locks of contexts,
 * callback entries and the timer are taken one at a time, never nested.
 */
#include "internal/platform/context/context.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/platform/executor/executor.h"

namespace nabix::ctx {

// The two errors a context can end with; its error stays null while it is live.
const Error ErrCanceled = errors::New("context canceled");
const Error ErrDeadlineExceeded = errors::New("context deadline exceeded");

namespace detail {

// One AfterDone registration. It moves from kPending to kRunning to kFinished, or from kPending to
// kStopped; whoever leaves kPending first, RunEntry or Stop, decides whether the function runs.
struct AfterDoneEntry {
  enum class Phase { kPending, kRunning, kFinished, kStopped };
  std::mutex mu;
  std::condition_variable finished;
  Phase phase = Phase::kPending;  // guarded by mu
  std::thread::id runner;         // guarded by mu
  std::function<void()> fn;       // reset once run or stopped, under mu
  // Forms a deliberate cycle with the context's callbacks map. Running or stopping the entry
  // breaks it, so a registration left alone keeps its context alive until that context is done.
  std::shared_ptr<void> owner;    // the context; keeps it alive while registered
};

// Links up the tree are strong and links down are weak: a child keeps its parent alive, but a
// parent does not keep a child that nobody else holds.
struct ContextState {
  std::shared_ptr<ContextState> parent;       // null for roots and children of Background
  std::optional<Clock::time_point> deadline;  // the earliest one that applies; immutable
  uint64_t timer_key = 0;                     // nonzero while a timer may be armed; immutable

  mutable std::mutex mu;
  std::condition_variable done_cv;
  Error err;                                                                       // guarded by mu
  // Keyed by address so a child can erase itself from its destructor, when its weak pointer can no
  // longer be locked.
  std::unordered_map<ContextState*, std::weak_ptr<ContextState>> children;         // guarded by mu
  std::unordered_map<AfterDoneEntry*, std::shared_ptr<AfterDoneEntry>> callbacks;  // guarded by mu

  ~ContextState();
};

}  // namespace detail

struct ContextInternals {
  using State = detail::ContextState;
  using Entry = detail::AfterDoneEntry;

  static Context Make(std::shared_ptr<State> s) { return Context(std::move(s)); }
  static const std::shared_ptr<State>& StateOf(const Context& c) { return c.state_; }
  static AfterDoneHandle MakeHandle(std::shared_ptr<Entry> e) {
    return AfterDoneHandle(std::move(e));
  }
  static const std::shared_ptr<Entry>& EntryOf(const AfterDoneHandle& h) { return h.entry_; }
};

namespace {

using State = detail::ContextState;
using Entry = detail::AfterDoneEntry;

void CancelState(const std::shared_ptr<State>& s, const Error& err);

// The one thread that fires deadlines. Leaked on purpose: it may still wait
// while static destructors run at exit.
class Timer {
 public:
  static Timer& Get() {
    static auto* timer = new Timer;
    return *timer;
  }

  // A key for Arm and Disarm, unique for the process.
  uint64_t NewKey() { return next_key_.fetch_add(1) + 1; }

  // The key separates contexts that share the same instant. The thread is woken when the new entry
  // becomes the earliest; otherwise its current wait is already short enough.
  void Arm(Clock::time_point when, uint64_t key, std::weak_ptr<State> state) {
    std::lock_guard lock(mu_);
    if (!thread_started_) {
      thread_started_ = true;
      executor::StartThread("deadlines", [this] {
        Loop();
      }).detach();  // lives as long as the process
    }
    auto [it, inserted] = queue_.emplace(std::make_pair(when, key), std::move(state));
    if (it == queue_.begin()) wake_.notify_one();
  }

  // Harmless when the entry was fired, removed or never armed. The thread is not woken: it finds
  // the entry gone at its next wake-up.
  void Disarm(Clock::time_point when, uint64_t key) {
    std::lock_guard lock(mu_);
    queue_.erase(std::make_pair(when, key));
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        wake_.wait(lock);
        continue;
      }
      const auto first = queue_.begin();
      const Clock::time_point when = first->first.first;  // a copy: the entry may go while waiting
      if (Clock::now() < when) {
        // After any wake-up the queue is read afresh, since an earlier deadline may have arrived
        // or this one may have been disarmed.
        wake_.wait_until(lock, when);
        continue;
      }
      std::weak_ptr<State> target = std::move(first->second);
      queue_.erase(first);
      // CancelState disarms through this same mutex and runs callbacks, so the lock must be
      // dropped first. A slow callback here delays the firing of later deadlines.
      lock.unlock();
      if (auto s = target.lock()) CancelState(s, ErrDeadlineExceeded);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::map<std::pair<Clock::time_point, uint64_t>, std::weak_ptr<State>> queue_;  // guarded by mu_
  std::atomic<uint64_t> next_key_{0};
  bool thread_started_ = false;  // guarded by mu_
};

// Runs the function at most once. It is called without the entry's lock, so it may call Stop on
// its own handle without deadlocking.
void RunEntry(const std::shared_ptr<Entry>& e) {
  std::function<void()> fn;
  {
    std::lock_guard lock(e->mu);
    if (e->phase != Entry::Phase::kPending) return;
    e->phase = Entry::Phase::kRunning;
    e->runner = std::this_thread::get_id();
    fn = std::move(e->fn);
    e->fn = nullptr;
  }
  if (fn) fn();
  std::shared_ptr<void> owner;
  {
    std::lock_guard lock(e->mu);
    e->phase = Entry::Phase::kFinished;
    owner = std::move(e->owner);  // released outside the lock
  }
  e->finished.notify_all();
}

// The first caller records its error and takes the children and callbacks out under the lock;
// later callers return at once, so nothing is notified twice.
void CancelState(const std::shared_ptr<State>& s, const Error& err) {
  std::vector<std::shared_ptr<State>> children;
  std::vector<std::shared_ptr<Entry>> callbacks;
  {
    std::lock_guard lock(s->mu);
    if (s->err) return;
    s->err = err;
    for (auto& [raw, weak] : s->children) {
      // The strong reference outlives the lock. Dropping the last one here would run the child's
      // destructor, which locks this same mutex.
      if (auto child = weak.lock()) children.push_back(std::move(child));
    }
    s->children.clear();
    for (auto& [raw, entry] : s->callbacks) callbacks.push_back(std::move(entry));
    s->callbacks.clear();
  }
  s->done_cv.notify_all();
  if (s->parent) {
    std::lock_guard lock(s->parent->mu);
    s->parent->children.erase(s.get());
  }
  if (s->timer_key != 0) Timer::Get().Disarm(*s->deadline, s->timer_key);
  // Descendants are done, and their callbacks have run, before this context's own callbacks start.
  for (const auto& child : children) CancelState(child, err);
  for (const auto& entry : callbacks) RunEntry(entry);
}

// Cancels with ErrDeadlineExceeded when the deadline has passed.
void CheckDeadline(const std::shared_ptr<State>& s) {
  // Lets callers see a passed deadline without depending on the timer thread. May run callbacks on
  // the calling thread, so no context lock may be held.
  if (s->deadline && Clock::now() >= *s->deadline) CancelState(s, ErrDeadlineExceeded);
}

// Allocated once and never freed, so it stays usable during exit. Its address is what identifies
// Background elsewhere.
const std::shared_ptr<State>& BackgroundState() {
  static auto* state = new std::shared_ptr<State>(std::make_shared<State>());
  return *state;
}

std::pair<Context, CancelFunc> Derive(const Context& parent,
                                      std::optional<Clock::time_point> deadline) {
  const std::shared_ptr<State>& p = ContextInternals::StateOf(parent);
  auto s = std::make_shared<State>();
  bool own_deadline = false;
  // Only a strictly earlier deadline needs its own timer. With a parent due in 10 s, asking for 5
  // s arms one; asking for 20 s keeps the parent's 10 s and relies on the parent's cancel to reach
  // this child.
  if (deadline && (!p->deadline || *deadline < *p->deadline)) {
    s->deadline = deadline;
    own_deadline = true;
  } else {
    s->deadline = p->deadline;
  }
  // The key is fixed before the context is published, so a concurrent
  // cancel always sees it.
  if (own_deadline) s->timer_key = Timer::Get().NewKey();
  bool born_done = false;
  // Background never ends, so its children are not registered with it and keep no parent pointer.
  if (p != BackgroundState()) {
    s->parent = p;
    // The error check and the insertion share one lock: a concurrent cancel of the parent either
    // finds the child in the map or has left its error to be copied.
    std::lock_guard lock(p->mu);
    if (p->err) {
      s->err = p->err;
      born_done = true;
    } else {
      p->children.emplace(s.get(), s);
    }
  }
  if (!born_done && own_deadline) {
    if (Clock::now() >= *s->deadline) {
      CancelState(s, ErrDeadlineExceeded);
    } else {
      Timer::Get().Arm(*s->deadline, s->timer_key, s);
      // A cancel that came in before the timer was armed could not disarm it.
      bool done = false;
      {
        std::lock_guard lock(s->mu);
        done = static_cast<bool>(s->err);
      }
      if (done) Timer::Get().Disarm(*s->deadline, s->timer_key);
    }
  }
  // Holds a strong reference, so the state lives as long as any copy of this function. Calling it
  // again has no effect.
  CancelFunc cancel = [s] { CancelState(s, ErrCanceled); };
  return {ContextInternals::Make(s), std::move(cancel)};
}

}  // namespace

detail::ContextState::~ContextState() {
  // Only reached when no handle, child, cancel function or registration is
  // left, so nobody can observe this context any more.
  if (parent) {
    std::lock_guard lock(parent->mu);
    parent->children.erase(this);
  }
  if (timer_key != 0) Timer::Get().Disarm(*deadline, timer_key);
}

Context::Context() : state_(BackgroundState()) {}

// Can itself cancel the context when the deadline has passed, and then runs its callbacks before
// returning.
Error Context::Err() const {
  {
    std::lock_guard lock(state_->mu);
    if (state_->err || !state_->deadline) return state_->err;
  }
  CheckDeadline(state_);
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<Clock::time_point> Context::Deadline() const { return state_->deadline; }

// Returns true once the context is done, false if `until` comes first. With `until` 10 s away and
// a deadline 3 s away, it wakes at 3 s, CheckDeadline cancels, and the next pass sees the error
// and returns true.
bool Context::WaitUntil(Clock::time_point until) const {
  const std::optional<Clock::time_point> deadline = state_->deadline;
  for (;;) {
    const Clock::time_point wake = deadline && *deadline < until ? *deadline : until;
    {
      std::unique_lock lock(state_->mu);
      if (state_->done_cv.wait_until(lock, wake, [&] { return static_cast<bool>(state_->err); })) {
        return true;
      }
    }
    CheckDeadline(state_);
    if (Clock::now() >= until) return Done();
  }
}

bool Context::WaitFor(Clock::duration timeout) const {
  return WaitUntil(AddSaturated(Clock::now(), timeout));
}

void Context::WaitUntilDone() const {
  if (state_ == BackgroundState()) {
    // Never done: block for good, as the contract says.
    std::mutex mu;
    std::unique_lock lock(mu);
    std::condition_variable().wait(lock, [] { return false; });
  }
  while (!WaitUntil(Clock::now() + std::chrono::hours(24))) {
  }
}

// On a context already done, the function runs on this thread before AfterDone returns; otherwise
// it runs on the thread that cancels.
AfterDoneHandle Context::AfterDone(std::function<void()> fn) const {
  auto entry = std::make_shared<Entry>();
  entry->fn = std::move(fn);
  bool run_now = false;
  if (state_ != BackgroundState()) {
    CheckDeadline(state_);
    std::lock_guard lock(state_->mu);
    if (state_->err) {
      run_now = true;
    } else {
      entry->owner = state_;
      state_->callbacks.emplace(entry.get(), entry);
    }
  } else {
    // Background is never done: the function can never run.
    entry->phase = Entry::Phase::kStopped;
    entry->fn = nullptr;
  }
  // The context's lock is released by now, so the function may use this context freely.
  if (run_now) RunEntry(entry);
  return ContextInternals::MakeHandle(std::move(entry));
}

AfterDoneHandle& AfterDoneHandle::operator=(AfterDoneHandle&& other) noexcept {
  if (this != &other) {
    // The old registration is ended first, which may block while its function runs on another
    // thread.
    Stop();
    entry_ = std::move(other.entry_);
  }
  return *this;
}

// True means the function was prevented from running. An empty, running, finished or already
// stopped registration gives false, as does a second call, because the first empties the handle.
bool AfterDoneHandle::Stop() {
  if (!entry_) return false;
  const std::shared_ptr<Entry> e = std::move(entry_);
  std::shared_ptr<void> owner;
  bool stopped = false;
  {
    std::unique_lock lock(e->mu);
    switch (e->phase) {
      case Entry::Phase::kPending:
        e->phase = Entry::Phase::kStopped;
        e->fn = nullptr;
        owner = std::move(e->owner);
        stopped = true;
        break;
      case Entry::Phase::kRunning:
        // Wait for a run on another thread; a run on this thread is the
        // caller itself, inside the function.
        if (e->runner != std::this_thread::get_id()) {
          // The caller must not hold a lock the function needs, or this wait never ends.
          e->finished.wait(lock, [&] { return e->phase == Entry::Phase::kFinished; });
        }
        break;
      case Entry::Phase::kFinished:
      case Entry::Phase::kStopped:
        break;
    }
  }
  if (owner) {
    auto s = std::static_pointer_cast<State>(owner);
    std::lock_guard lock(s->mu);
    // Finds nothing if CancelState has already taken the entry; RunEntry then sees kStopped and
    // leaves it alone.
    s->callbacks.erase(e.get());
  }
  return stopped;
}

Context Background() { return Context(); }

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return Derive(parent, std::nullopt);
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  return Derive(parent, deadline);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout) {
  return Derive(parent, AddSaturated(Clock::now(), timeout));
}

Clock::time_point AddSaturated(Clock::time_point t, Clock::duration d) {
  using Rep = Clock::duration::rep;
  Rep sum = 0;
  // The sum can overflow only in the direction of `d`, so its sign picks the limit: 5 ticks added
  // to a time 3 ticks below the maximum gives the maximum, not a time far in the past.
  if (__builtin_add_overflow(t.time_since_epoch().count(), d.count(), &sum)) {
    return d.count() > 0 ? Clock::time_point::max() : Clock::time_point::min();
  }
  return Clock::time_point(Clock::duration(sum));
}

Clock::duration SecondsSaturated(int64_t seconds) {
  constexpr int64_t kPerSecond =
      std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)).count();
  static_assert(kPerSecond > 0);
  // Compares before multiplying, so the conversion below cannot overflow. With a nanosecond clock
  // the limit is 9223372036 seconds; one more gives the maximum duration.
  if (seconds > Clock::duration::max().count() / kPerSecond) return Clock::duration::max();
  if (seconds < Clock::duration::min().count() / kPerSecond) return Clock::duration::min();
  return std::chrono::seconds(seconds);
}

}  // namespace nabix::ctx
