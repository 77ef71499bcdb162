#include "internal/web/middlewares/logger.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <ctime>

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

std::string RedactURI(std::string_view uri) {
  const size_t q = uri.find('?');
  if (q == std::string_view::npos) return std::string(uri);
  std::string out(uri.substr(0, q + 1));
  std::string_view rest = uri.substr(q + 1);
  bool first = true;
  while (true) {
    const size_t amp = rest.find('&');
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

AccessLog::AccessLog(AccessLogOptions options) : options_(options) {
  writer_ = std::thread([this] { Run(); });
}

AccessLog::~AccessLog() { Stop(); }

void AccessLog::Append(std::string_view lines, bool may_wait) {
  const uint64_t count = CountLines(lines);
  std::unique_lock lock(mu_);
  const auto fits = [&] { return queued_.size() + lines.size() <= options_.max_queued_bytes; };
  if (!stopped_ && !fits()) {
    if (may_wait && !stalled_ &&
        !room_.wait_for(lock, options_.max_wait, [&] { return fits() || stopped_; })) {
      stalled_ = true;
    }
    if (!stopped_ && !fits()) {
      dropped_ += count;
      return;
    }
  }
  if (stopped_) {
    lock.unlock();
    log::WriteLines(lines);
    return;
  }
  const bool was_empty = queued_.empty();
  queued_.append(lines);
  queued_lines_ += count;
  if (was_empty || queued_.size() >= options_.max_queued_bytes / 2) wake_.notify_one();
}

void AccessLog::Flush() {
  std::unique_lock lock(mu_);
  const uint64_t target = queued_lines_;
  if (written_lines_ >= target || stopped_) return;
  flushing_ = true;
  wake_.notify_one();
  room_.wait(lock, [&] { return written_lines_ >= target || stopped_; });
}

void AccessLog::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    wake_.notify_one();
  }
  writer_.join();
}

uint64_t AccessLog::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

void AccessLog::Run() {
  std::string batch;
  auto last_report = std::chrono::steady_clock::time_point();
  std::unique_lock lock(mu_);
  while (true) {
    const auto has_work = [&] { return !queued_.empty() || flushing_ || stopping_; };
    if (dropped_ > dropped_reported_) {
      wake_.wait_until(lock, last_report + kDropReportInterval, has_work);
    } else {
      wake_.wait(lock, has_work);
    }
    // One write for many lines: let more arrive unless someone waits.
    if (!queued_.empty() && !flushing_ && !stopping_ && options_.gather.count() > 0) {
      wake_.wait_for(lock, options_.gather, [&] {
        return flushing_ || stopping_ || queued_.size() >= options_.max_queued_bytes / 2;
      });
    }
    const uint64_t taken = queued_lines_;
    batch.swap(queued_);  // the queue keeps the old batch's room
    flushing_ = false;
    uint64_t report = 0;
    const auto now = std::chrono::steady_clock::now();
    if (dropped_ > dropped_reported_ && (stopping_ || now - last_report >= kDropReportInterval)) {
      report = dropped_ - dropped_reported_;
      dropped_reported_ = dropped_;
      last_report = now;
    }
    lock.unlock();

    if (!batch.empty()) log::WriteLines(batch);
    if (report > 0) {
      log::Printf("[AccessLog] Dropped {} lines: the log could not keep up\n", report);
    }
    batch.clear();

    lock.lock();
    written_lines_ = taken;
    stalled_ = false;
    room_.notify_all();
    if (stopping_ && queued_.empty() && dropped_ == dropped_reported_) {
      stopped_ = true;
      room_.notify_all();
      return;
    }
  }
}

http::Middleware RequestLogger(AccessLog& log, const ClientAddress& addresses) {
  return [&log, &addresses](http::Context& ctx, http::Next next) {
    const auto start = std::chrono::steady_clock::now();
    next();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const RealIP& ip = addresses.Of(ctx);
    thread_local timefmt::SecondText head(&LineHead);

    // Appended by hand into one buffer per thread: the line is written for
    // every request.
    thread_local std::string line;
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
