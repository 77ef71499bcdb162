// The access log: one line per request on the process log, written after the
// rest of the chain has answered (routing, handlers, filters after it and the
// 404 handler), as
//   "[INFO] 2026/03/01 14:05 200 850µs 127.0.0.1 GET /health"
// with the local time to the minute, the final status, the elapsed time in
// Go's duration form, the client address (ClientAddress::Of; followed by
// " (CDN:<peer>)" when it came from a forwarding header), the method and the
// request URI as received. The process log's own time prefix comes in front,
// as for every line of it.
//
// The value of a "_preview_token" query parameter (a draft-preview credential)
// is written as "***".
//
// An exception from the chain passes through without a line; fault recovery,
// registered before the logger, answers such a request.
//
// Off the request path. The request's thread formats its line (the time texts
// are formatted once per second per thread) and queues it on the AccessLog,
// in a buffer of that thread's own; the log's own thread takes every buffer
// in batches and writes them where the process log writes (standard error,
// or the test sink). Each thread's lines keep the order it queued them; the
// lines of several threads in one batch come grouped by thread.
//
// When the log cannot keep up (standard error blocked or slower than the
// requests), a thread's buffer holds at most
// AccessLogOptions::max_queued_bytes. A worker thread that finds its buffer
// full waits up to max_wait for room, once per stall: after one such wait
// times out, every line is dropped at once until the writer makes progress
// again. A chain running on an I/O thread never waits. Dropped lines are
// counted, and the writer reports them, at most once a second, with the line
// "[AccessLog] Dropped <N> lines: the log could not keep up". So a blocked
// standard error delays no request by more than max_wait, and most by
// nothing.
//
// Thread safety: AccessLog::Append, Flush and Stop may be called from any
// thread. A thread's buffer has a mutex that only the writer also takes, to
// take the batch, never while writing: request threads do not contend with
// each other. The middleware keeps no state of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/platform/http/context.h"
#include "internal/web/middlewares/real_ip.h"

namespace nabix::middlewares {

struct AccessLogOptions {
  // The most bytes of one thread's lines waiting for the writer.
  std::size_t max_queued_bytes = 1 << 20;
  // How long a worker thread may wait for room in a full queue.
  std::chrono::milliseconds max_wait{5};
  // How long the writer lets a batch gather after the first line arrives.
  std::chrono::milliseconds gather{10};
};

// The writer of the access log: one thread of its own, started by the
// constructor and ended by Stop (or the destructor). Start-up builds one and
// stops it after the server has stopped.
class AccessLog {
 public:
  explicit AccessLog(AccessLogOptions options = {});
  ~AccessLog();
  AccessLog(const AccessLog&) = delete;
  AccessLog& operator=(const AccessLog&) = delete;

  // Queues finished lines (each with the process log's prefix and its line
  // end), or drops them as the file comment says. `may_wait` false never
  // waits. After Stop the lines are written at once, on the caller's thread.
  void Append(std::string_view lines, bool may_wait = true);

  // Returns once every line queued before the call has been written (or
  // dropped).
  void Flush();

  // Writes what is queued, reports lines dropped since the last report, and
  // ends the writer thread. Later calls do nothing.
  void Stop();

  // Lines dropped since start.
  uint64_t dropped() const;

 private:
  // One thread's queued lines.
  struct Shard {
    std::mutex mu;
    std::string lines;    // guarded by mu
    bool closed = false;  // guarded by mu; the writer took its last batch
  };

  Shard& ThisThreadShard();
  bool Fits(Shard& shard, std::size_t more);
  // Wakes the writer: at once when `urgent`, else after the gathering time.
  void Wake(bool urgent);
  void Run();

  const AccessLogOptions options_;
  const uint64_t id_;  // tells this log from one built later at its address

  mutable std::mutex mu_;
  std::condition_variable wake_;  // the writer waits for lines, Flush or Stop
  std::condition_variable room_;  // appenders wait for room or the end, Flush for the writer
  std::vector<std::unique_ptr<Shard>> shards_;            // guarded by mu_
  std::unordered_map<std::thread::id, Shard*> shard_of_;  // guarded by mu_
  std::atomic<bool> armed_{false};    // some shard holds lines since the writer's last take
  std::atomic<bool> urgent_{false};   // a shard is half full, or an appender waits for room
  std::atomic<bool> stalled_{false};  // a wait for room timed out
  std::atomic<uint64_t> dropped_{0};  // since start; counted under the shard's mutex
  uint64_t dropped_reported_ = 0;     // guarded by mu_
  uint64_t flush_wanted_ = 0;         // guarded by mu_
  uint64_t flush_done_ = 0;           // guarded by mu_
  bool stopping_ = false;             // guarded by mu_
  bool closed_ = false;   // guarded by mu_; the last batch is taken, new shards start closed
  bool stopped_ = false;  // guarded by mu_; the last batch is written, the writer has ended
  std::thread writer_;    // joined by Stop
};

// The filter start-up installs before routing, right after fault recovery.
// `log` and `addresses` must outlive it.
http::Middleware RequestLogger(AccessLog& log, const ClientAddress& addresses);

// `uri` with the value of every "_preview_token" query parameter (key
// compared after query decoding) replaced by "***".
std::string RedactURI(std::string_view uri);

}  // namespace nabix::middlewares
