// A fresh database file in its own temporary folder, removed afterwards.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "internal/database/db.h"
#include "tests/support/temp_dir.h"

namespace nabix::db::testing {

using nabix::testsupport::TempDir;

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
