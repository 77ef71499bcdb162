// The process's standard log: one line per event on standard error, behind
// the local date and time ("2006/01/02 15:04:05 "). Thread-safe: lines from
// several threads never interleave.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

#include "internal/platform/errors/errors.h"

namespace nabix::log {

// Writes one line. A trailing "\n" in `message` is the line end; one is added
// when missing.
void Print(std::string_view message);

template <typename... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
  Print(fmt::format(format, std::forward<Args>(args)...));
}

// Writes the line, flushes standard error and ends the process at once with
// status 1. No destructor or exit handler runs, so live threads are never
// raced by static teardown.
[[noreturn]] void Fatal(std::string_view message);

template <typename... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> format, Args&&... args) {
  Fatal(fmt::format(format, std::forward<Args>(args)...));
}

// Writes finished lines, each already holding its prefix (PrefixFor) and its
// line end, where Print writes: in one write to standard error, or one line
// per call to the test sink. For writers that format lines ahead of time.
void WriteLines(std::string_view lines);

// Replaces where finished lines (prefix included, with the line end) go; an
// empty function restores standard error. For tests.
void SetSinkForTesting(std::function<void(std::string_view line)> sink);

// The prefix for the given Unix time in seconds, in the local zone.
std::string PrefixFor(long long unix_seconds);

}  // namespace nabix::log
