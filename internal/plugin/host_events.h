// The visitor event queue of one plugin: events its browser scripts report
// through the beacon, handed to its batch hooks in batches.
//
// A worker owns one thread and a bounded queue. The thread collects events
// into a batch and dispatches it when it holds `batch_size` events, or at
// the next tick when it holds any. Dispatch groups the batch by event name,
// in queue order within each name, and calls the sandbox's CallBatchHook
// once per name with one record per event: a copy of the event's data plus
// `_event` (its name) and `_ts` (the queueing time, ms since the Unix epoch,
// an integer), which replace keys of the same name. A failed call logs
// "[Plugin:%s] BatchHook '%s' (%d items) failed: %v" and that name's records
// are lost; the next name goes on.
//
// RequestStop asks the thread to stop (the first call only) by a deadline:
// it drains the queue and dispatches what is left until then. At the
// deadline the batch call under way is stopped, and the events not yet
// handed to a call are dropped and counted in the sandbox's dropped events
// (DroppedAtStop tells how many). Join waits for the thread, which ends by
// the deadline and the time a stopped call takes to return; StopAndFlush
// is both, with kDrainAllowance. A stopped worker never starts again, and
// Offer then answers kStopping: events that raced the stop stay unsent.
//
// Thread-safety: Offer and StopAndFlush may be called from any thread. mu_
// guards the queue and the stop flag, held only to move events; Offer never
// waits for a dispatch. The script calls run on the worker's thread, which
// takes the sandbox's lock per call, never the manager's.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/context/context.h"
#include "internal/platform/js/js.h"
#include "internal/platform/timefmt/timefmt.h"

namespace nabix::plugin {

class Sandbox;

// One queued event.
struct EventPayload {
  std::string event;
  timefmt::Time timestamp;  // when it was queued
  std::string plugin_id;
  js::MapPtr data;  // never null
};

// How long a stopping worker may go on delivering what is queued.
inline constexpr std::chrono::milliseconds kDrainAllowance = std::chrono::seconds(2);

struct EventWorkerOptions {
  size_t capacity = 4096;  // events waiting at most
  size_t batch_size = 100;
  std::chrono::milliseconds tick = std::chrono::seconds(2);
};

class EventWorker {
 public:
  // Starts the thread ("events-<id>", cut to 15 bytes). A null sandbox
  // dispatches nothing.
  EventWorker(std::string plugin_id, std::shared_ptr<Sandbox> sandbox,
              EventWorkerOptions options = {});
  ~EventWorker();  // StopAndFlush
  EventWorker(const EventWorker&) = delete;
  EventWorker& operator=(const EventWorker&) = delete;

  enum class Offered { kQueued, kStopping, kFull };
  // Queues the event without waiting; a full queue drops it and adds one
  // to the sandbox's dropped events.
  Offered Offer(EventPayload event);

  void RequestStop(ctx::Clock::time_point deadline);
  void Join();
  void StopAndFlush();
  // The events dropped at the stop's deadline; final once Join returned.
  size_t DroppedAtStop() const { return dropped_at_stop_.load(); }

  const std::string& plugin_id() const { return plugin_id_; }

 private:
  void Run();
  void Dispatch(std::vector<EventPayload>& batch);
  void Drop(size_t count);

  const std::string plugin_id_;
  const std::shared_ptr<Sandbox> sandbox_;
  EventWorkerOptions options_;  // set before the thread starts

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<EventPayload> queue_;        // guarded by mu_
  bool stop_requested_ = false;           // guarded by mu_
  ctx::Clock::time_point stop_deadline_;  // guarded by mu_
  ctx::AfterDoneHandle at_deadline_;      // guarded by mu_
  std::atomic<size_t> dropped_at_stop_{0};
  // Done at the stop's deadline: ends the batch call under way.
  const std::pair<ctx::Context, ctx::CancelFunc> drain_;

  std::once_flag join_once_;
  std::thread thread_;
};

}  // namespace nabix::plugin
