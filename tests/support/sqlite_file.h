// A database file opened with SQLite alone, as someone holding a downloaded
// copy would open it, outside the database pair.
#pragma once

#include <sqlite3.h>

#include <string>

namespace nabix::testsupport {

class SQLiteFile {
 public:
  explicit SQLiteFile(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      sqlite3_close(db_);
      db_ = nullptr;
    }
  }
  ~SQLiteFile() { sqlite3_close(db_); }
  SQLiteFile(const SQLiteFile&) = delete;
  SQLiteFile& operator=(const SQLiteFile&) = delete;

  bool ok() const { return db_ != nullptr; }

  // The first column of the first row as text; "" when there is none.
  std::string Text(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      if (const unsigned char* t = sqlite3_column_text(stmt, 0)) {
        out = reinterpret_cast<const char*>(t);
      }
    }
    sqlite3_finalize(stmt);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace nabix::testsupport
