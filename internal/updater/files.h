// File helpers shared by the updater's sources: error texts of failed system
// calls, a descriptor that closes itself, and a SHA-256 fed piece by piece.
// Internal to internal/updater.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/errors/errors.h"

namespace nabix::updater::detail {

// "<op> <path>: <reason of errno_value>".
Error PathError(std::string_view op, std::string_view path, int errno_value);

// Owns one open descriptor; -1 holds none.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&&) = delete;
  Fd(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now; the close's own failure is reported (a write may surface
  // there). Nothing to close is no error.
  Error Close(std::string_view path);

 private:
  int fd_;
};

// Writes all of `bytes` to `fd`, retrying short writes and interruptions.
Error WriteAll(int fd, std::string_view bytes, std::string_view path);

// Incremental SHA-256; Hex() ends it.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(std::string_view bytes);
  // 64 lower-case hex digits.
  std::string Hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Removes a file; a missing one is no error, nor is any other failure
// reported (the callers only tidy up).
void RemoveIfPresent(const std::string& path);

}  // namespace nabix::updater::detail
