// The table descriptors of the records in internal/models, derived from
// their field lists (internal/models/fields.h): the stored fields in order as
// columns with their SQL types, NOT NULL, defaults, automatic times and
// indexes, and the accessors the mapper uses to bind and read each member.
// The migration creates the tables from the same descriptors.
//
// Descriptors are built once, on first use, and are immutable afterwards;
// they may be read from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/database/sqlite.h"
#include "internal/models/fields.h"
#include "internal/models/models.h"

namespace nabix::db {

enum class SqlType { kInteger, kText, kNumeric, kDatetime };
using models::AutoTime;
using models::IndexKind;

std::string_view SqlTypeName(SqlType t);  // "integer", "text", "numeric", "datetime"

struct ColumnSchema {
  std::string name;
  SqlType type = SqlType::kText;
  bool not_null = false;
  bool primary_key = false;
  bool auto_increment = false;
  std::string default_sql;  // an SQL literal; empty for no default
  IndexKind index = IndexKind::kNone;
  AutoTime auto_time = AutoTime::kNone;
  bool is_bool = false;  // written as given on insert, default or not

  // "idx_<table>_<column>".
  std::string IndexName(std::string_view table) const;
};

struct TableSchema {
  std::string name;
  std::vector<ColumnSchema> columns;
  // Written after the columns of CREATE TABLE (composite keys, foreign keys).
  std::vector<std::string> constraints;
};

// How the mapper reaches one member of T.
template <typename T>
struct ColumnAccess {
  std::function<Value(const T&)> get;
  // Reads column `i` of the cursor into the member.
  std::function<Error(T&, const Cursor&, int i)> set;
  std::function<bool(const T&)> is_zero;
  std::function<void(T&, const timefmt::Time&)> set_time;  // automatic times only
};

template <typename T>
struct Table {
  TableSchema schema;
  std::vector<ColumnAccess<T>> access;  // parallel to schema.columns
  size_t primary = 0;                   // index of the primary key column
  std::string quoted_name;              // "`posts`"
  std::string select_list;              // "`posts`.`id`,`posts`.`uuid`,…"
  std::unordered_map<std::string, size_t> by_name;

  bool has_column(std::string_view name) const { return by_name.contains(std::string(name)); }
};

// The descriptor of a record type, defined for every record of
// NABIX_MODELS_RECORDS.
template <typename T>
const Table<T>& TableOf();

// The link table of posts and terms (post_id, term_id), with its composite
// primary key and the foreign keys fk_post_terms_post and fk_post_terms_term.
const TableSchema& PostTermsSchema();

// The addresses each account signed in from (user_id, ip, signed_in_at in
// Unix seconds), keyed by (user_id, ip): the sign-in limits let an address
// the account used recently past the per-account count. Rows of a deleted
// account are never matched again (user ids are not reused).
const TableSchema& UserSignInsSchema();

// Every table in migration order: the 22 record tables, with post_terms
// right after posts, then user_sign_ins.
const std::vector<const TableSchema*>& AllTables();

// Backtick-quoted identifier.
std::string Quote(std::string_view name);

}  // namespace nabix::db
