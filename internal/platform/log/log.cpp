/*
 * Sends log lines to standard error, or to a sink function when one is set. Print stamps and
 * terminates a message and then writes it; WriteLines takes text that is already finished; Fatal
 * writes, flushes and exits. One mutex guards both the sink and the output.
 */
#include "internal/platform/log/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace nabix::log {
namespace {

std::mutex& Mutex() {
  static auto* mu = new std::mutex;  // never destroyed: logging may run during exit
  return *mu;
}

std::function<void(std::string_view)>& Sink() {
  static auto* sink = new std::function<void(std::string_view)>;
  return *sink;
}

std::string Line(std::string_view message) {
  std::string line = PrefixFor(static_cast<long long>(std::time(nullptr)));
  line.append(message);
  // The check avoids a blank line after a message that brings its own line end.
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  return line;
}

void Write(const std::string& line) {
  std::lock_guard lock(Mutex());
  if (Sink()) {
    // Runs with the mutex held, so a sink must not log: the lock is not recursive.
    Sink()(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

std::string PrefixFor(long long unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  localtime_r(&t, &local);  // honours TZ like the rest of the process
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

void Print(std::string_view message) { Write(Line(message)); }

void WriteLines(std::string_view lines) {
  std::lock_guard lock(Mutex());
  if (!Sink()) {
    std::fwrite(lines.data(), 1, lines.size(), stderr);
    return;
  }
  while (!lines.empty()) {
    const size_t end = lines.find('\n');
    // A last piece without a line end is passed on as it is: "a\nb" gives "a\n" and "b".
    const size_t n = end == std::string_view::npos ? lines.size() : end + 1;
    Sink()(lines.substr(0, n));
    lines.remove_prefix(n);
  }
}

void Fatal(std::string_view message) {
  {
    // Held until both flushes are done. Write is not called here because it would lock the same
    // mutex again.
    std::lock_guard lock(Mutex());
    const std::string line = Line(message);
    if (Sink()) {
      Sink()(line);
    } else {
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
    std::fflush(stderr);
    std::fflush(stdout);
  }
  std::_Exit(1);
}

void SetSinkForTesting(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(Mutex());
  Sink() = std::move(sink);
}

}  // namespace nabix::log
