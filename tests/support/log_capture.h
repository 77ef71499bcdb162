// Collects the lines of the process log for the life of one test. Lines
// arrive from any thread; every accessor is safe to call meanwhile.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "internal/platform/log/log.h"

namespace nabix::testsupport {

class LogCapture {
 public:
  LogCapture() {
    log::SetSinkForTesting([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { log::SetSinkForTesting(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }
  size_t Size() {
    std::lock_guard lock(mu_);
    return lines_.size();
  }
  // The lines containing `needle`, prefix included.
  std::vector<std::string> Matching(std::string_view needle) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  int Count(std::string_view needle) { return static_cast<int>(Matching(needle).size()); }
  // The message of the one line containing `needle`, from its first "[" on;
  // "<N lines>" when not exactly one line matches.
  std::string Only(std::string_view needle) {
    auto m = Matching(needle);
    if (m.size() != 1) return fmt::format("<{} lines>", m.size());
    size_t pos = m[0].find('[');
    return pos == std::string::npos ? m[0] : m[0].substr(pos);
  }

 private:
  std::mutex mu_;  // guards lines_
  std::vector<std::string> lines_;
};

}  // namespace nabix::testsupport
