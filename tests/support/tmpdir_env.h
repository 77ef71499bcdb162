// Points the system's temporary folder (TMPDIR) at a folder of the test's
// own for the object's life, so that what code leaves there can be seen.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace nabix::testsupport {

class ScopedTmpDir {
 public:
  explicit ScopedTmpDir(std::filesystem::path dir) : dir_(std::move(dir)) {
    if (const char* old = ::getenv("TMPDIR"); old != nullptr) old_ = old;
    std::filesystem::create_directories(dir_);
    ::setenv("TMPDIR", dir_.c_str(), 1);
  }
  ~ScopedTmpDir() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  ScopedTmpDir(const ScopedTmpDir&) = delete;
  ScopedTmpDir& operator=(const ScopedTmpDir&) = delete;

  const std::filesystem::path& path() const { return dir_; }

  // The names in the folder now.
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_, ec)) {
      names.push_back(e.path().filename());
    }
    return names;
  }

 private:
  std::filesystem::path dir_;
  std::optional<std::string> old_;
};

}  // namespace nabix::testsupport
