/*
 * Formats one line per finished request and carries it to the process log through a writer thread.
 * Append puts the line in the calling thread's own shard; Run sweeps all shards into one batch
 * while holding mu_, writes it with the lock released, then publishes its progress through
 * flush_done_, stalled_ and room_. Locks are taken in the order mu_, then a shard's mutex, so
 * Append lets go of its shard before it touches mu_. The last round closes the shards, after which
 * Append writes directly.
 */
#include "internal/web/middlewares/logger.h"

#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "internal/platform/executor/executor.h"
#include "internal/platform/log/log.h"
#include "internal/platform/text/text.h"
#include "internal/platform/timefmt/timefmt.h"

namespace nabix::middlewares {
namespace {

using namespace std::chrono_literals;

constexpr auto kDropReportInterval = 1s;

// Everything before the status: the process log's own prefix, then the
// line's local time to the minute, both of one second.
std::string LineHead(int64_t unix_seconds) {
  std::string head = log::PrefixFor(unix_seconds);
  head += "[INFO] ";
  head +=
      timefmt::Format(timefmt::FromUnix(unix_seconds, 0, timefmt::LocalZone()), "2006/01/02 15:04");
  head += ' ';
  return head;
}

void AppendStatus(std::string& out, int status) {
  char digits[16];
  // to_chars adds no terminator; the pointer it returns marks where the digits end.
  out.append(digits, std::to_chars(digits, digits + sizeof digits, status).ptr);
}

// By memchr: most calls hold one line, found in a single vector scan.
uint64_t CountLines(std::string_view lines) {
  uint64_t n = 0;
  const char* p = lines.data();
  const char* const end = p + lines.size();
  while ((p = static_cast<const char*>(std::memchr(p, '\n', end - p))) != nullptr) {
    ++n;
    ++p;
  }
  return n;
}

// A decoded key can only spell "_preview_token" when the query holds it
// literally or holds an escape.
bool MayHoldPreviewToken(std::string_view uri) {
  const size_t q = uri.find('?');
  if (q == std::string_view::npos) return false;
  const std::string_view query = uri.substr(q + 1);
  return query.find("_preview_token") != std::string_view::npos ||
         query.find('%') != std::string_view::npos;
}

}  // namespace

// Copies the query pair by pair and keeps each key as it was spelled: "/p?a=1&%5Fpreview_token=x"
// becomes "/p?a=1&%5Fpreview_token=***". Only the comparison uses the decoded key.
std::string RedactURI(std::string_view uri) {
  const size_t q = uri.find('?');
  if (q == std::string_view::npos) return std::string(uri);
  std::string out(uri.substr(0, q + 1));
  std::string_view rest = uri.substr(q + 1);
  bool first = true;
  while (true) {
    const size_t amp = rest.find('&');
    // For the last pair amp is npos, and substr then takes all that is left.
    const std::string_view pair = rest.substr(0, amp);
    if (!first) out += '&';
    first = false;
    const size_t eq = pair.find('=');
    const std::string_view key = pair.substr(0, eq);
    const auto decoded = text::QueryUnescape(key);
    if (decoded && *decoded == "_preview_token" && eq != std::string_view::npos) {
      out.append(key);
      out += "=***";
    } else {
      out.append(pair);
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

AccessLog::AccessLog(AccessLogOptions options)
    : options_(options), id_([] {
        // Counting starts at 1 because 0 is the empty value of the per-thread cache in
        // ThisThreadShard.
        static std::atomic<uint64_t> next{1};
        return next.fetch_add(1);
      }()) {
  // Started in the body, once every member Run reads has been initialised.
  writer_ = executor::StartThread("log", [this] { Run(); });
}

AccessLog::~AccessLog() { Stop(); }

AccessLog::Shard& AccessLog::ThisThreadShard() {
  thread_local struct {
    uint64_t log = 0;
    Shard* shard = nullptr;
  } cached;
  // Ids are not reused, so a pointer cached for a destroyed log can never match here. A match
  // skips mu_ entirely.
  if (cached.log == id_) return *cached.shard;
  std::lock_guard lock(mu_);
  auto [it, fresh] = shard_of_.try_emplace(std::this_thread::get_id(), nullptr);
  if (fresh) {
    shards_.push_back(std::make_unique<Shard>());
    // A shard made after the final sweep must start closed, since Run will not visit it again and
    // its lines would be lost.
    shards_.back()->closed = closed_;
    it->second = shards_.back().get();
  }
  cached = {id_, it->second};
  return *it->second;
}

// Runs as the wait condition in Append with mu_ held. A closed shard counts as fitting, so the
// waiter wakes and takes the direct path.
bool AccessLog::Fits(Shard& shard, std::size_t more) {
  std::lock_guard lock(shard.mu);
  return shard.closed || shard.lines.size() + more <= options_.max_queued_bytes;
}

void AccessLog::Wake(bool urgent) {
  if (urgent) urgent_.store(true);
  // Under the mutex: the writer may be between testing its condition and
  // starting to wait.
  { std::lock_guard lock(mu_); }
  wake_.notify_one();
}

void AccessLog::Append(std::string_view lines, bool may_wait) {
  Shard& shard = ThisThreadShard();
  const std::size_t limit = options_.max_queued_bytes;
  bool waited = false;
  while (true) {
    std::unique_lock shard_lock(shard.mu);
    if (shard.closed) break;
    const std::size_t before = shard.lines.size();
    if (before + lines.size() <= limit) {
      shard.lines.append(lines);
      shard_lock.unlock();
      // Only a line entering an empty buffer has to arm the writer. The plain load comes first so
      // that threads finding it armed skip the costlier exchange.
      if (before == 0 && !armed_.load() && !armed_.exchange(true)) {
        Wake(false);
      } else if (before < limit / 2 && before + lines.size() >= limit / 2) {
        Wake(true);
      }
      return;
    }
    if (!may_wait || waited || stalled_.load()) {
      dropped_ += CountLines(lines);
      return;
    }
    shard_lock.unlock();
    waited = true;
    std::unique_lock lock(mu_);
    urgent_.store(true);
    wake_.notify_one();
    // Either way the loop tries the buffer once more; since waited is now set, a second failure
    // drops the lines.
    if (!room_.wait_for(lock, options_.max_wait, [&] { return Fits(shard, lines.size()); })) {
      stalled_.store(true);
    }
  }
  // The writer has taken its last batch: once it is written, this goes
  // straight out, after it.
  {
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return stopped_; });
  }
  log::WriteLines(lines);
}

void AccessLog::Flush() {
  std::unique_lock lock(mu_);
  if (stopped_) return;
  // A ticket: if this makes it 5, the call returns once a round that read 5 or more before its
  // sweep has finished. A round already writing carries a lower number and does not count.
  const uint64_t want = ++flush_wanted_;
  wake_.notify_one();
  room_.wait(lock, [&] { return flush_done_ >= want || stopped_; });
}

void AccessLog::Stop() {
  {
    std::lock_guard lock(mu_);
    // Only the first caller goes on to join; joining the thread a second time would throw.
    if (stopping_) return;
    stopping_ = true;
    wake_.notify_one();
  }
  writer_.join();
}

uint64_t AccessLog::dropped() const { return dropped_.load(); }

void AccessLog::Run() {
  std::string batch;
  auto last_report = std::chrono::steady_clock::time_point();
  std::unique_lock lock(mu_);
  while (true) {
    const auto has_work = [&] { return armed_.load() || flush_wanted_ > flush_done_ || stopping_; };
    // With unreported drops the sleep is bounded, so their count gets out even if no further line
    // arrives.
    if (dropped_.load() > dropped_reported_) {
      wake_.wait_until(lock, last_report + kDropReportInterval, has_work);
    } else {
      wake_.wait(lock, has_work);
    }
    // One write for many lines: let more arrive unless someone waits.
    if (armed_.load() && flush_wanted_ == flush_done_ && !stopping_ &&
        options_.gather.count() > 0) {
      wake_.wait_for(lock, options_.gather,
                     [&] { return flush_wanted_ > flush_done_ || stopping_ || urgent_.load(); });
    }
    // Read before the sweep, so that every line queued ahead of these flushes is in this batch.
    const uint64_t flush_target = flush_wanted_;
    const bool last = stopping_;
    // Cleared before the take: a line queued after it arms the next round.
    armed_.store(false);
    urgent_.store(false);
    for (const auto& shard : shards_) {
      std::lock_guard shard_lock(shard->mu);
      batch.append(shard->lines);
      shard->lines.clear();  // keeps its room
      // Set under the shard's mutex together with the take: an appender either got its line into
      // this batch or sees the shard closed.
      if (last) shard->closed = true;
    }
    if (last) closed_ = true;
    uint64_t report = 0;
    const auto now = std::chrono::steady_clock::now();
    const uint64_t dropped = dropped_.load();
    if (dropped > dropped_reported_ && (last || now - last_report >= kDropReportInterval)) {
      // Only the difference is reported: 120 dropped with 100 already reported gives 20.
      report = dropped - dropped_reported_;
      dropped_reported_ = dropped;
      last_report = now;
    }
    // Writing may block, and appenders need mu_ to wait, wake the writer or get a shard.
    lock.unlock();

    if (!batch.empty()) log::WriteLines(batch);
    if (report > 0) {
      log::Printf("[AccessLog] Dropped {} lines: the log could not keep up\n", report);
    }
    batch.clear();

    lock.lock();
    flush_done_ = flush_target;
    // A finished round counts as progress, so appenders may wait for room again.
    stalled_.store(false);
    if (last) stopped_ = true;
    room_.notify_all();
    if (last) return;
  }
}

http::Middleware RequestLogger(AccessLog& log, const ClientAddress& addresses) {
  return [&log, &addresses](http::Context& ctx, http::Next next) {
    const auto start = std::chrono::steady_clock::now();
    next();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const RealIP& ip = addresses.Of(ctx);
    // One per thread, so the cached head text needs no lock.
    thread_local timefmt::SecondText head(&LineHead);

    // Appended by hand into one buffer per thread: the line is written for
    // every request.
    thread_local std::string line;
    // Clearing usually keeps the capacity, so later requests on this thread rarely allocate.
    line.clear();
    line += head.At(static_cast<int64_t>(std::time(nullptr)));
    AppendStatus(line, ctx.status());
    line += ' ';
    timefmt::AppendDuration(line, std::chrono::duration_cast<timefmt::Duration>(elapsed));
    line += ' ';
    line += ip.client;
    if (ip.via_header && !ip.peer.empty()) {
      line += " (CDN:";
      line += ip.peer;
      line += ')';
    }
    line += ' ';
    line += ctx.method();
    line += ' ';
    const std::string& uri = ctx.uri();
    if (MayHoldPreviewToken(uri)) {
      line += RedactURI(uri);
    } else {
      line += uri;
    }
    line += '\n';
    log.Append(line, !ctx.runs_inline());
  };
}

}  // namespace nabix::middlewares
