// The record mapper over the descriptors of schema.h: insert with defaults
// read back, save, find, chained queries, and the post-term links.
//
//   models::User u{.username = "ann", .password_hash = h, .email = "a@x"};
//   if (Error err = db::Create(db.WriteDB(), u); err) ...   // u.id, u.role set
//   auto terms = db::From<models::Term>(db.ReadDB())
//                    .Where("taxonomy = ? AND lang = ?", "tag", lang)
//                    .Order("name").Limit(10).Find();
//
// Every call takes a `Handle&` (the write handle, the read pool or a
// transaction) and holds a connection only while it runs. Values are always
// bound as parameters. The texts given to Where, Joins, Order, Group and
// Select are SQL written by the caller: never build them from request input
// (pass such input as a parameter, or pick the text from a fixed list).
//
// Times: `created_at` is set to the current UTC time when it is unset on
// insert; `updated_at` on every Create, Save and Updates.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/database/handle.h"
#include "internal/database/schema.h"
#include "internal/platform/errors/errors.h"

namespace nabix::db {

// Returned by Updates and Delete without a Where condition.
extern const Error ErrMissingWhereClause;  // "WHERE conditions required"

// A condition on posts that is always true: `lang` is one of the languages
// the posts hold, listed by one index seek each. Beside a slug it lets the
// lookup seek idx_lang_slug (lang, slug) per language instead of walking
// every published post.
inline constexpr std::string_view kAnyPostLang =
    "lang IN (WITH RECURSIVE langs(lang) AS (SELECT MIN(lang) FROM posts UNION ALL "
    "SELECT (SELECT MIN(lang) FROM posts WHERE lang > langs.lang) FROM langs "
    "WHERE langs.lang IS NOT NULL) SELECT lang FROM langs)";

namespace internal {

// The pieces of one SELECT, UPDATE or DELETE on a table.
struct QueryParts {
  std::string table;        // quoted
  std::string select_list;  // the record's qualified columns, or the caller's
  std::vector<std::string> joins;
  std::vector<std::string> wheres;
  std::vector<Arg> join_args;
  std::vector<Arg> where_args;
  std::string group;
  std::string having;
  std::vector<Arg> having_args;
  std::string order;
  std::optional<int64_t> limit;
  std::optional<int64_t> offset;
};

Bound BuildSelect(const QueryParts& q);
Bound BuildCount(const QueryParts& q);
Bound BuildUpdate(const QueryParts& q, const std::vector<std::pair<std::string, Value>>& set);
Bound BuildDelete(const QueryParts& q);

// Maps the columns of a result (by name) to descriptor columns; -1 for a
// column the record does not have.
template <typename T>
std::vector<int> ColumnMap(const Table<T>& t, const Cursor& c) {
  std::vector<int> map(static_cast<size_t>(c.size()), -1);
  // Columns mostly come in the table's order (`*`, or a list written in
  // it): the next one is tried first.
  size_t next = 0;
  for (int i = 0; i < c.size(); ++i) {
    const std::string_view name = c.name(i);
    size_t found;
    if (next < t.schema.columns.size() && t.schema.columns[next].name == name) {
      found = next;
    } else if (auto it = t.by_name.find(std::string(name)); it != t.by_name.end()) {
      found = it->second;
    } else {
      continue;
    }
    map[static_cast<size_t>(i)] = static_cast<int>(found);
    next = found + 1;
  }
  return map;
}

template <typename T>
Error ScanInto(const Table<T>& t, const std::vector<int>& map, const Cursor& c, T& out) {
  for (size_t i = 0; i < map.size(); ++i) {
    if (map[i] < 0) continue;
    if (Error err = t.access[static_cast<size_t>(map[i])].set(out, c, static_cast<int>(i)); err) {
      return err;
    }
  }
  return {};
}

// Runs a statement whose rows are records of T, appending them to `out`.
template <typename T>
Error ScanAll(Handle& h, const Bound& b, std::vector<T>& out) {
  const Table<T>& t = TableOf<T>();
  std::vector<int> map;
  auto lease = h.Acquire();
  if (!lease.ok()) return lease.error();
  return lease->conn().Each(b.sql, b.values, [&](const Cursor& c) -> Error {
    if (map.empty()) map = ColumnMap(t, c);
    // A record is wide (a post has twenty fields): each row is read into its
    // place in the list rather than moved there.
    T& rec = out.emplace_back();
    if (Error err = ScanInto(t, map, c, rec); err) {
      out.pop_back();
      return err;
    }
    return {};
  });
}

}  // namespace internal

// Inserts `rec`. An unset primary key is left to the database; a text or
// number left empty or 0 whose column has a default is left out and takes
// the default; booleans and every other column are written as they are.
// The stored row is read back into `rec` (id and defaults included).
template <typename T>
Error Create(Handle& h, T& rec) {
  const Table<T>& t = TableOf<T>();
  const timefmt::Time now = timefmt::NowUTC();
  std::string cols;
  std::string marks;
  std::vector<Value> values;
  for (size_t i = 0; i < t.schema.columns.size(); ++i) {
    const ColumnSchema& c = t.schema.columns[i];
    const ColumnAccess<T>& a = t.access[i];
    if (c.auto_time == AutoTime::kUpdate || (c.auto_time == AutoTime::kCreate && a.is_zero(rec))) {
      a.set_time(rec, now);
    }
    if (c.auto_increment && a.is_zero(rec)) continue;
    if (!c.default_sql.empty() && !c.is_bool && a.is_zero(rec)) continue;
    if (!cols.empty()) {
      cols.push_back(',');
      marks.push_back(',');
    }
    cols += Quote(c.name);
    marks.push_back('?');
    values.push_back(a.get(rec));
  }
  std::string sql = "INSERT INTO " + t.quoted_name;
  sql += cols.empty() ? " DEFAULT VALUES" : " (" + cols + ") VALUES (" + marks + ")";
  sql += " RETURNING *";
  auto lease = h.Acquire();
  if (!lease.ok()) return lease.error();
  std::vector<int> map;
  return lease->conn().Each(sql, values, [&](const Cursor& cur) -> Error {
    if (map.empty()) map = internal::ColumnMap(t, cur);
    return internal::ScanInto(t, map, cur, rec);
  });
}

// Writes every column of `rec` to the row with its primary key, with
// `updated_at` set to now. A record whose key is unset, or whose row does not
// exist, is inserted with Create.
template <typename T>
Error Save(Handle& h, T& rec) {
  const Table<T>& t = TableOf<T>();
  const ColumnAccess<T>& pk = t.access[t.primary];
  if (pk.is_zero(rec)) return Create(h, rec);
  const timefmt::Time now = timefmt::NowUTC();
  std::string sets;
  std::vector<Value> values;
  for (size_t i = 0; i < t.schema.columns.size(); ++i) {
    const ColumnSchema& c = t.schema.columns[i];
    if (i == t.primary) continue;
    if (c.auto_time == AutoTime::kUpdate) t.access[i].set_time(rec, now);
    if (!sets.empty()) sets.push_back(',');
    sets += Quote(c.name) + "=?";
    values.push_back(t.access[i].get(rec));
  }
  values.push_back(pk.get(rec));
  const std::string sql = "UPDATE " + t.quoted_name + " SET " + sets + " WHERE " +
                          Quote(t.schema.columns[t.primary].name) + "=?";
  auto lease = h.Acquire();
  if (!lease.ok()) return lease.error();
  auto res = lease->conn().Exec(sql, values);
  if (!res.ok()) return res.error();
  if (res->rows_affected > 0) return {};
  Tx same(lease->conn());  // insert on the connection already held
  return Create(same, rec);
}

// A chained query over the table of T. Build it with From<T>(handle), add
// conditions, then call one of the terminal operations. Not thread-safe; use
// each builder once.
template <typename T>
class Query {
 public:
  explicit Query(Handle& h) : h_(h) {
    const Table<T>& t = TableOf<T>();
    q_.table = t.quoted_name;
    q_.select_list = t.select_list;
  }

  // Adds a condition, AND-ed with the others: Where("lang = ? AND slug = ?", l, s).
  template <typename... A>
  Query& Where(std::string_view cond, const A&... args) {
    q_.wheres.emplace_back(cond);
    (q_.where_args.push_back(Arg(args)), ...);
    return *this;
  }
  // Adds a join clause as written: Joins("JOIN post_terms ON post_terms.post_id = posts.id").
  template <typename... A>
  Query& Joins(std::string_view clause, const A&... args) {
    q_.joins.emplace_back(clause);
    (q_.join_args.push_back(Arg(args)), ...);
    return *this;
  }
  Query& Order(std::string_view order) {
    if (!q_.order.empty()) q_.order += ",";
    q_.order += order;
    return *this;
  }
  Query& Group(std::string_view group) {
    q_.group = group;
    return *this;
  }
  template <typename... A>
  Query& Having(std::string_view cond, const A&... args) {
    q_.having = cond;
    (q_.having_args.push_back(Arg(args)), ...);
    return *this;
  }
  // A select list of the caller's for Rows (grouped selects, aggregates).
  Query& Select(std::string_view list) {
    q_.select_list = list;
    custom_select_ = true;
    return *this;
  }
  // A negative limit means none.
  Query& Limit(int64_t n) {
    if (n < 0) {
      q_.limit.reset();
    } else {
      q_.limit = n;
    }
    return *this;
  }
  Query& Offset(int64_t n) {
    if (n > 0) {
      q_.offset = n;
    } else {
      q_.offset.reset();
    }
    return *this;
  }

  // Every matching record.
  Result<std::vector<T>> Find() {
    std::vector<T> out;
    // Room for a short list's rows at once.
    if (q_.limit && *q_.limit > 0)
      out.reserve(static_cast<size_t>(std::min<int64_t>(*q_.limit, 64)));
    if (Error err = internal::ScanAll(h_, internal::BuildSelect(Records()), out); err) return err;
    return out;
  }
  // The first record in primary-key order (or the given order);
  // ErrRecordNotFound when none matches.
  Result<T> First() {
    internal::QueryParts q = Records();
    if (q.order.empty()) {
      q.order = TableOf<T>().quoted_name + "." +
                Quote(TableOf<T>().schema.columns[TableOf<T>().primary].name);
    }
    return One(q);
  }
  // Any one matching record, in no particular order.
  Result<T> Take() { return One(Records()); }

  // The number of matching rows (groups, when grouped); order, limit and
  // offset do not count.
  Result<int64_t> Count() {
    Bound b = internal::BuildCount(q_);
    return h_.QueryIntArgs(b.sql, ToArgs(b.values));
  }

  // The rows of the select list (the record's columns unless Select was
  // given).
  Result<std::vector<Row>> Rows() {
    Bound b = internal::BuildSelect(q_);
    return h_.QueryArgs(b.sql, ToArgs(b.values));
  }

  // Sets the given columns of every matching row, with `updated_at` set to
  // now when the table has it and `set` does not name it. Returns the number
  // of rows changed. Refuses to run without a condition.
  Result<int64_t> Updates(std::vector<std::pair<std::string, Value>> set) {
    const Table<T>& t = TableOf<T>();
    if (q_.wheres.empty()) return ErrMissingWhereClause;
    bool has_updated_at = false;
    for (const auto& [name, v] : set) {
      if (!t.has_column(name))
        return errors::Errorf("unknown column {} of {}", name, t.schema.name);
      if (name == "updated_at") has_updated_at = true;
    }
    if (!has_updated_at && t.has_column("updated_at")) {
      set.emplace_back("updated_at", Value(timefmt::NowUTC()));
    }
    Bound b = internal::BuildUpdate(q_, set);
    auto res = h_.ExecArgs(b.sql, ToArgs(b.values));
    if (!res.ok()) return res.error();
    return res->rows_affected;
  }

  // Deletes every matching row; returns the number deleted. Refuses to run
  // without a condition.
  Result<int64_t> Delete() {
    if (q_.wheres.empty()) return ErrMissingWhereClause;
    Bound b = internal::BuildDelete(q_);
    auto res = h_.ExecArgs(b.sql, ToArgs(b.values));
    if (!res.ok()) return res.error();
    return res->rows_affected;
  }

 private:
  internal::QueryParts Records() const {
    internal::QueryParts q = q_;
    if (custom_select_) q.select_list = TableOf<T>().select_list;
    return q;
  }
  Result<T> One(internal::QueryParts q) {
    q.limit = 1;
    std::vector<T> out;
    if (Error err = internal::ScanAll(h_, internal::BuildSelect(q), out); err) return err;
    if (out.empty()) return ErrRecordNotFound;
    return std::move(out.front());
  }
  static std::vector<Arg> ToArgs(const std::vector<Value>& values) {
    std::vector<Arg> args;
    args.reserve(values.size());
    for (const Value& v : values) args.emplace_back(v);
    return args;
  }

  Handle& h_;
  internal::QueryParts q_;
  bool custom_select_ = false;
};

template <typename T>
Query<T> From(Handle& h) {
  return Query<T>(h);
}

// The record with that primary key; ErrRecordNotFound when there is none.
template <typename T>
Result<T> FindByID(Handle& h, const Value& key) {
  const Table<T>& t = TableOf<T>();
  return From<T>(h)
      .Where(t.quoted_name + "." + Quote(t.schema.columns[t.primary].name) + " = ?", key)
      .Take();
}

// Records of T from raw SQL; columns are matched to members by name and
// columns the record lacks are ignored.
template <typename T, typename... A>
Result<std::vector<T>> Raw(Handle& h, std::string_view sql, const A&... args) {
  std::vector<T> out;
  if (Error err = internal::ScanAll(h, BindArgs(sql, {Arg(args)...}), out); err) return err;
  return out;
}

// Deletes the row of T with that primary key; returns the number deleted.
template <typename T>
Result<int64_t> DeleteByID(Handle& h, const Value& key) {
  const Table<T>& t = TableOf<T>();
  return From<T>(h).Where(Quote(t.schema.columns[t.primary].name) + " = ?", key).Delete();
}

// ---- Posts and their terms ----

// Loads the terms of each post through post_terms, in term id order; a post
// without links gets an empty list.
Error LoadTerms(Handle& h, std::vector<models::Post>& posts);
Error LoadTerms(Handle& h, models::Post& post);

// Makes the post's links exactly `term_ids`: adds the missing ones and
// removes the others. Run it inside the transaction that saves the post.
Error ReplacePostTerms(Handle& h, int64_t post_id, const std::vector<int64_t>& term_ids);

}  // namespace nabix::db
