// The in-process event bus: components publish named events with a small
// data map, subscribers react on the bus's worker threads without the
// publisher waiting for them.
//
// Delivery: the bus owns an executor (internal/platform/executor), up to
// `workers` threads ("bus-<n>", made as events wait and ended when idle)
// over a bounded first-in first-out queue, which Close stops and joins. A
// worker runs the asynchronous handlers registered for the event's name,
// then those registered for "*", each in registration order, on its own
// thread. Several workers run at once, so events may be handled
// out of publication order and one handler may run for two events at the
// same time; handlers must be thread-safe. A handler that throws is logged
// and the next handler runs.
//
// The names and data of the events the system publishes are in
// internal/bus/events.h.
//
// Thread-safety: every member function may be called from any thread,
// handlers included (they run without any lock of the bus held, so they may
// publish or subscribe). The bus must outlive every publisher.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/errors.h"
#include "internal/platform/executor/executor.h"
#include "internal/platform/json/value_fwd.h"
#include "internal/platform/timefmt/timefmt.h"

namespace nabix::bus {

// One published event, handed to handlers by reference; handlers that keep it
// copy it (cheap: the data map is shared).
struct Event {
  std::string name;         // dotted lower-case name, such as "post.published"
  timefmt::Time timestamp;  // when Publish or PublishSync was called, in UTC
  // The publisher's payload, a JSON object shared read-only by every handler
  // and delivery of the event. Never null.
  std::shared_ptr<const json::Value> data;
};

using AsyncHandler = std::function<void(const Event&)>;
using SyncHandler = std::function<Error(const Event&)>;

class EventBus {
 public:
  // Up to `workers` threads over a queue of `queue_size` events. A queue
  // size of 0 or less means 1024; fewer than 1 worker means 4.
  EventBus(int queue_size, int workers);
  // Closes the bus (see Close).
  ~EventBus();

  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;

  // Appends a handler to the list of `name`; "*" means every event. The same
  // handler registered twice runs twice. Events already taken from the queue
  // by a worker are not offered to a handler registered after that.
  void SubscribeAsync(const std::string& name, AsyncHandler handler);
  void SubscribeSync(const std::string& name, SyncHandler handler);

  // Queues an event with the current UTC time and returns at once; never
  // blocks. `data` should be a JSON object (null is taken as an empty one).
  // When the queue is full the event is dropped and logged as
  // "[EventBus] Warning: Event queue is full, dropping event: <name>"; the
  // publisher is not told. After Close events are still queued, and dropped
  // once the queue is full, but nobody handles them.
  void Publish(std::string_view name, json::Value data);

  // Runs the synchronous handlers of `name`, then those of "*", on the
  // caller's thread, in registration order, and returns the first error (the
  // remaining handlers don't run). A handler that throws ends the call the
  // same way, with the error "sync handler panic for event <name>: <what>"
  // ("unknown exception" for what is not a std::exception).
  Error PublishSync(std::string_view name, json::Value data);

  // Stops the workers and waits until each has finished the event it is
  // handling. Events still queued are never handled. Later calls do nothing.
  // Must not be called from a handler.
  void Close();

 private:
  void Dispatch(const Event& event);
  // After Close: true when a refused event counts as queued (nobody handles
  // it), false when the queue it would wait in is full.
  bool QueueAfterClose();

  const std::size_t capacity_;

  std::shared_mutex handlers_mu_;
  // Guarded by handlers_mu_: event name (or "*") to handlers in registration order.
  std::map<std::string, std::vector<AsyncHandler>, std::less<>> async_handlers_;
  std::map<std::string, std::vector<SyncHandler>, std::less<>> sync_handlers_;

  std::mutex closed_mu_;
  // Guarded by closed_mu_: whether Close has begun, whether it has counted
  // the events it left queued, and how many events a closed bus holds.
  bool closed_ = false;
  bool backlog_counted_ = false;
  std::size_t closed_backlog_ = 0;

  // Declared last, so that its workers are gone before the handler maps.
  executor::Executor workers_;
};

}  // namespace nabix::bus
