// Cancellation contexts, as Go's context package: a tree of contexts in which
// cancelling one (by its cancel function or when its deadline passes) cancels
// every context derived from it, and the work holding a context asks it
// whether to stop.
//
// A `Context` is a shared handle: copies refer to the same context, and a
// context lives as long as a handle, a child, its cancel function or an
// AfterDone registration refers to it.
// Every member function and free function here is thread-safe.
//
// Deadlines are served by one process-wide timer thread, started on first
// use; no thread is made per context. A context also reports its deadline as
// passed from the moment it passes, before the timer thread gets to it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "internal/platform/errors/errors.h"

namespace nabix::ctx {

// Err() of a context cancelled by a cancel function: "context canceled".
extern const Error ErrCanceled;
// Err() of a context whose deadline passed: "context deadline exceeded".
extern const Error ErrDeadlineExceeded;

using Clock = std::chrono::steady_clock;

// Cancels the context it came with and all contexts derived from it, with
// ErrCanceled. Idempotent; safe to call from any thread, also after the
// context is done; it should be called once the work is over, so the context
// stops being tracked by its parent and the timer.
using CancelFunc = std::function<void()>;

class AfterDoneHandle;

namespace detail {
struct ContextState;    // defined in context.cpp
struct AfterDoneEntry;  // defined in context.cpp
}  // namespace detail

class Context {
 public:
  // The background context: never done, no deadline. Same as Background().
  Context();

  // Empty when the context is not done; otherwise ErrCanceled or
  // ErrDeadlineExceeded (the error of the first cancellation, which a child
  // takes over from its parent). Once set it never changes.
  Error Err() const;
  bool Done() const { return static_cast<bool>(Err()); }

  // The earliest deadline of this context and its ancestors; none when no
  // deadline applies.
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context is done or the time is up; returns Done().
  // A deadline wakes the waiter when it passes. WaitFor's end saturates as
  // AddSaturated's.
  bool WaitFor(Clock::duration timeout) const;
  bool WaitUntil(Clock::time_point until) const;
  // Blocks until the context is done; never returns for Background().
  void WaitUntilDone() const;

  // Arranges for `fn` to run once, when the context becomes done: on the
  // thread that cancels it (the timer thread for deadlines), after every
  // internal lock is released. When the context is already done, `fn` runs
  // at once on the calling thread, before AfterDone returns. `fn` must be
  // quick and must not throw. The returned handle unregisters `fn` when it is
  // stopped or destroyed.
  [[nodiscard]] AfterDoneHandle AfterDone(std::function<void()> fn) const;

 private:
  friend struct ContextInternals;
  explicit Context(std::shared_ptr<detail::ContextState> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::ContextState> state_;
};

// Owns one registration of AfterDone. Move-only.
class AfterDoneHandle {
 public:
  AfterDoneHandle() = default;
  AfterDoneHandle(AfterDoneHandle&&) noexcept = default;
  AfterDoneHandle& operator=(AfterDoneHandle&& other) noexcept;
  ~AfterDoneHandle() { Stop(); }

  // Unregisters the function. Returns true when this kept it from running;
  // false when it has run, is running, or was stopped before. When it is
  // running on another thread, Stop waits until it has returned, so the
  // caller may then free what the function uses.
  bool Stop();

 private:
  friend struct ContextInternals;
  explicit AfterDoneHandle(std::shared_ptr<detail::AfterDoneEntry> entry)
      : entry_(std::move(entry)) {}
  std::shared_ptr<detail::AfterDoneEntry> entry_;
};

// The root of every context tree: never done.
Context Background();

// A child of `parent` that is done when `cancel` is called or when the parent
// is done, whichever comes first. A parent that is already done gives a child
// that is already done with the parent's error.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);

// As WithCancel, and done with ErrDeadlineExceeded once `deadline` passes
// (at once when it has passed). The child's deadline is the earlier of
// `deadline` and the parent's.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);

// WithDeadline(parent, now + timeout), the sum saturating as AddSaturated's.
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);

// `t` + `d`, held at the clock's first or last instant where the sum would
// leave its range: a time-out of centuries is a deadline far ahead, never
// one in the past.
Clock::time_point AddSaturated(Clock::time_point t, Clock::duration d);

// `seconds` in the clock's unit, held at the unit's range (10^10 seconds do
// not fit in 64-bit nanoseconds).
Clock::duration SecondsSaturated(int64_t seconds);

}  // namespace nabix::ctx
