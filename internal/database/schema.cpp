/*
 * Describes each record type as an SQL table and supplies the functions that move values between
 * its members and the columns. TableOf builds a description on first use: BuildTable walks the
 * stored fields, AddColumn derives the column from the member's C++ type, and MakeAccess makes the
 * matching accessors. The mapper pairs columns and accessors by index, so the two lists must grow
 * together. Two tables without a record type are described by hand, and AllTables joins everything
 * into the ordered list that AutoMigrate works through.
 */
#include "internal/database/schema.h"

#include <algorithm>
#include <optional>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "internal/platform/text/text.h"

namespace nabix::db {

using models::JSONB;
using models::JSONText;
using timefmt::Time;

std::string_view SqlTypeName(SqlType t) {
  switch (t) {
    case SqlType::kInteger:
      return "integer";
    case SqlType::kText:
      return "text";
    case SqlType::kNumeric:
      return "numeric";
    case SqlType::kDatetime:
      return "datetime";
  }
  return "text";
}

// The table "posts" and column "slug" give idx_posts_slug. CreateIndexes relies on this name with
// IF NOT EXISTS, so a changed format would build second indexes beside those in existing
// databases.
std::string ColumnSchema::IndexName(std::string_view table) const {
  return fmt::format("idx_{}_{}", table, name);
}

// A backtick inside the name is doubled, so it cannot end the identifier early: a`b becomes
// `a``b`.
std::string Quote(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    if (c == '`') out.push_back('`');
    out.push_back(c);
  }
  out.push_back('`');
  return out;
}

namespace {

// ---- Reading one column into a member ----

Error ScanError(const Cursor& c, int i, std::string_view what) {
  return errors::Errorf("sql: Scan error on column {}: {}", c.name(i), what);
}

// Reads by the kind of the stored value, since SQLite lets a value's type differ from its
// column's. NULL becomes 0, a real loses its fraction (2.9 gives 2, -2.9 gives -2), and other
// values must parse as an integer or the scan fails.
Error ReadInt(const Cursor& c, int i, int64_t& out) {
  switch (c.kind(i)) {
    case Kind::kNull:
      out = 0;
      return {};
    case Kind::kInteger:
      out = c.Int(i);
      return {};
    case Kind::kReal:
      out = static_cast<int64_t>(c.Real(i));
      return {};
    default:
      if (auto v = text::Atoi(c.Text(i))) {
        out = *v;
        return {};
      }
      return ScanError(c, i, fmt::format("converting \"{}\" to int64", c.Text(i)));
  }
}

Error ReadBool(const Cursor& c, int i, bool& out) {
  switch (c.kind(i)) {
    case Kind::kNull:
      out = false;
      return {};
    case Kind::kInteger:
      // Any nonzero number counts as true, so 2 does as well as 1.
      out = c.Int(i) != 0;
      return {};
    case Kind::kReal:
      out = c.Real(i) != 0;
      return {};
    default:
      if (auto v = text::ParseBool(c.Text(i))) {
        out = *v;
        return {};
      }
      return ScanError(c, i, fmt::format("converting \"{}\" to bool", c.Text(i)));
  }
}

Error ReadTime(const Cursor& c, int i, Time& out) {
  if (c.is_null(i)) {
    out = Time();
    return {};
  }
  // Times are read from text or blobs; a number is an error rather than being taken for a
  // timestamp.
  if (c.kind(i) != Kind::kText && c.kind(i) != Kind::kBlob) {
    return ScanError(c, i, "unsupported time value");
  }
  auto t = timefmt::ParseDB(c.Text(i));
  if (!t.ok()) return ScanError(c, i, t.error().message());
  out = *t;
  return {};
}

// JSONText never fails: numbers become their decimal text.
void ReadJSONText(const Cursor& c, int i, JSONText& out) {
  switch (c.kind(i)) {
    case Kind::kNull:
      // An empty raw is what MakeAccess treats as unset, so a NULL column reads back as an unset
      // member.
      out.raw.clear();
      return;
    case Kind::kInteger:
      out.raw = std::to_string(c.Int(i));
      return;
    case Kind::kReal:
      out.raw = text::FormatFloat(c.Real(i), 'f');
      return;
    default:
      out.raw = std::string(c.Text(i));
      return;
  }
}

Error ReadJSONB(const Cursor& c, int i, JSONB& out) {
  switch (c.kind(i)) {
    case Kind::kNull:
      // NULL becomes the JSON literal null here, unlike in ReadJSONText. The member is then not
      // empty, so is_zero is false and a later Save writes the text "null".
      out.raw = "null";
      return {};
    case Kind::kText:
    case Kind::kBlob:
      out.raw = std::string(c.Text(i));
      return {};
    default:
      return errors::New("Failed to unmarshal JSONB value:" + std::string(c.Text(i)));
  }
}

// ---- Member types ----

template <typename M>
constexpr SqlType SqlTypeOf() {
  if constexpr (std::is_same_v<M, int64_t> || std::is_same_v<M, std::optional<int64_t>>) {
    return SqlType::kInteger;
  } else if constexpr (std::is_same_v<M, bool>) {
    return SqlType::kNumeric;
  } else if constexpr (std::is_same_v<M, Time> || std::is_same_v<M, std::optional<Time>>) {
    return SqlType::kDatetime;
  } else {
    // Reached by the member types not matched above, so a field of a new type stops the build
    // until it gets a mapping here and accessors in MakeAccess.
    static_assert(std::is_same_v<M, std::string> || std::is_same_v<M, JSONText> ||
                  std::is_same_v<M, JSONB>);
    return SqlType::kText;
  }
}

// Builds the accessors for one member; each captures the member pointer by value and works on
// whichever record it is given. Create uses is_zero to decide whether a column is left out of the
// insert, so what counts as zero for a type determines when its default applies.
template <typename T, typename M>
ColumnAccess<T> MakeAccess(M T::*m) {
  ColumnAccess<T> a;
  if constexpr (std::is_same_v<M, JSONText> || std::is_same_v<M, JSONB>) {
    a.get = [m](const T& r) { return (r.*m).raw.empty() ? Value() : Value((r.*m).raw); };
    a.is_zero = [m](const T& r) { return (r.*m).raw.empty(); };
  } else {
    a.get = [m](const T& r) { return Value(r.*m); };
  }
  if constexpr (std::is_same_v<M, int64_t>) {
    a.set = [m](T& r, const Cursor& c, int i) { return ReadInt(c, i, r.*m); };
    a.is_zero = [m](const T& r) { return r.*m == 0; };
  } else if constexpr (std::is_same_v<M, std::optional<int64_t>>) {
    a.set = [m](T& r, const Cursor& c, int i) -> Error {
      if (c.is_null(i)) {
        (r.*m).reset();
        return {};
      }
      // Read into a local first, so a failed conversion leaves the member as it was.
      int64_t v = 0;
      if (Error err = ReadInt(c, i, v); err) return err;
      r.*m = v;
      return {};
    };
    // Only an absent value is zero: an optional holding 0 is written as 0, while a plain int64_t
    // of 0 would give way to the column's default.
    a.is_zero = [m](const T& r) { return !(r.*m).has_value(); };
  } else if constexpr (std::is_same_v<M, bool>) {
    a.set = [m](T& r, const Cursor& c, int i) { return ReadBool(c, i, r.*m); };
    a.is_zero = [m](const T& r) { return !(r.*m); };
  } else if constexpr (std::is_same_v<M, std::string>) {
    a.set = [m](T& r, const Cursor& c, int i) -> Error {
      r.*m = std::string(c.Text(i));
      return {};
    };
    a.is_zero = [m](const T& r) { return (r.*m).empty(); };
  } else if constexpr (std::is_same_v<M, Time>) {
    a.set = [m](T& r, const Cursor& c, int i) { return ReadTime(c, i, r.*m); };
    a.is_zero = [m](const T& r) { return (r.*m).IsZero(); };
    // Plain Time is the one member type that gets set_time. Create and Save call it on columns
    // with auto_time, so that option belongs on Time members alone.
    a.set_time = [m](T& r, const Time& t) { r.*m = t; };
  } else if constexpr (std::is_same_v<M, std::optional<Time>>) {
    a.set = [m](T& r, const Cursor& c, int i) -> Error {
      if (c.is_null(i)) {
        (r.*m).reset();
        return {};
      }
      Time t;
      if (Error err = ReadTime(c, i, t); err) return err;
      r.*m = t;
      return {};
    };
    a.is_zero = [m](const T& r) { return !(r.*m).has_value(); };
  } else if constexpr (std::is_same_v<M, JSONText>) {
    a.set = [m](T& r, const Cursor& c, int i) -> Error {
      ReadJSONText(c, i, r.*m);
      return {};
    };
  } else if constexpr (std::is_same_v<M, JSONB>) {
    a.set = [m](T& r, const Cursor& c, int i) { return ReadJSONB(c, i, r.*m); };
  }
  return a;
}

// Adds the column of one stored field.
template <typename T, typename M>
void AddColumn(Table<T>& t, const models::Field<T>& f, M T::*member) {
  if constexpr (std::is_same_v<M, std::optional<std::vector<models::Term>>>) {
    return;  // loaded through the link table, never a column
  } else {
    const models::FieldOptions& o = f.options;
    ColumnSchema c;
    c.name = std::string(f.name);
    c.type = SqlTypeOf<M>();
    c.not_null = o.not_null;
    c.primary_key = o.primary_key;
    c.auto_increment = o.auto_increment;
    // A missing default is a null pointer, and constructing a std::string from one is undefined
    // behaviour.
    c.default_sql = o.default_sql ? o.default_sql : "";
    c.index = o.index;
    c.auto_time = o.auto_time;
    c.is_bool = std::is_same_v<M, bool>;
    // Taken before the push, when the size equals the index the column is about to get: after two
    // columns, a key in third place records 2.
    if (c.primary_key) t.primary = t.schema.columns.size();
    t.schema.columns.push_back(std::move(c));
    t.access.push_back(MakeAccess<T, M>(member));
  }
}

template <typename T>
Table<T> BuildTable(const std::vector<models::Field<T>>& fields) {
  Table<T> t;
  t.schema.name = std::string(T::TableName());
  for (const models::Field<T>& f : fields) {
    if (!f.stored) continue;
    // The field holds its member pointer in a variant; visiting it recovers the concrete type that
    // AddColumn and MakeAccess are chosen by.
    std::visit([&](auto member) { AddColumn(t, f, member); }, f.member);
  }
  t.quoted_name = Quote(t.schema.name);
  for (size_t i = 0; i < t.schema.columns.size(); ++i) {
    if (i) t.select_list.push_back(',');
    // Columns carry the table name so that a joined table with a column of the same name, such as
    // id, does not make the select ambiguous.
    t.select_list += t.quoted_name + "." + Quote(t.schema.columns[i].name);
    t.by_name.emplace(t.schema.columns[i].name, i);
  }
  return t;
}

}  // namespace

template <typename T>
const Table<T>& TableOf() {
  // A local static is initialised once, even with concurrent first calls, and keeps its address.
  // AllTables stores and compares pointers into it, so this must stay a single object per type.
  static const Table<T> t = BuildTable(models::FieldsOf<T>());
  return t;
}

#define NABIX_DB_DEFINE_TABLE(R) template const Table<models::R>& TableOf<models::R>();
// The template's body is in this source file, so other sources link to the instantiations made
// here. A record missing from the list would fail to link there.
NABIX_MODELS_RECORDS(NABIX_DB_DEFINE_TABLE)
#undef NABIX_DB_DEFINE_TABLE

const TableSchema& PostTermsSchema() {
  static const TableSchema t = [] {
    TableSchema s;
    s.name = "post_terms";
    // Neither column is flagged as primary key: ColumnDDL would write PRIMARY KEY on both, which
    // SQLite rejects. The pair is declared as a table constraint instead, and ReplacePostTerms
    // depends on it for its conflict clause.
    ColumnSchema post{.name = "post_id", .type = SqlType::kInteger};
    ColumnSchema term{.name = "term_id", .type = SqlType::kInteger};
    s.columns = {post, term};
    // Constraints are written only when the table is created; a change here does not reach an
    // existing table.
    s.constraints = {
        "PRIMARY KEY (`post_id`,`term_id`)",
        "CONSTRAINT `fk_post_terms_post` FOREIGN KEY (`post_id`) REFERENCES `posts`(`id`)",
        "CONSTRAINT `fk_post_terms_term` FOREIGN KEY (`term_id`) REFERENCES `terms`(`id`)",
    };
    return s;
  }();
  return t;
}

const TableSchema& UserSignInsSchema() {
  static const TableSchema t = [] {
    TableSchema s;
    s.name = "user_sign_ins";
    ColumnSchema user{.name = "user_id", .type = SqlType::kInteger, .not_null = true};
    ColumnSchema ip{.name = "ip", .type = SqlType::kText, .not_null = true};
    ColumnSchema at{.name = "signed_in_at", .type = SqlType::kInteger, .not_null = true};
    s.columns = {user, ip, at};
    // One row per user and address, so a repeated sign-in from the same address cannot add a
    // second row.
    s.constraints = {"PRIMARY KEY (`user_id`,`ip`)"};
    return s;
  }();
  return t;
}

const std::vector<const TableSchema*>& AllTables() {
  static const std::vector<const TableSchema*> all = [] {
    std::vector<const TableSchema*> tables = {
#define NABIX_DB_TABLE_SCHEMA(R) &TableOf<models::R>().schema,
        NABIX_MODELS_RECORDS(NABIX_DB_TABLE_SCHEMA)
#undef NABIX_DB_TABLE_SCHEMA
    };
    // post_terms refers to posts, and comes right after them.
    auto posts = std::find(tables.begin(), tables.end(), &TableOf<models::Post>().schema);
    // Post must be in the record list, or the search yields end() and the position after it is
    // invalid. The terms table may come later, since SQLite accepts a foreign key to a table that
    // does not exist yet.
    tables.insert(posts + 1, &PostTermsSchema());
    tables.push_back(&UserSignInsSchema());
    return tables;
  }();
  return all;
}

}  // namespace nabix::db
