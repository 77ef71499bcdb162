// A fresh database file in its own temporary folder, removed afterwards.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "internal/database/db.h"

namespace nabix::db::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "nabix-db-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    if (!made) std::abort();
    path_ = made;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Opens (and migrates) a database in a temporary folder; the test fails when
// that does not work.
inline std::unique_ptr<DB> OpenOrDie(const std::string& path, Options options = {}) {
  auto db = InitDB(path, std::move(options));
  if (!db.ok()) {
    ADD_FAILURE() << "InitDB: " << db.error().message();
    std::abort();
  }
  return std::move(db).value();
}

}  // namespace nabix::db::testing
