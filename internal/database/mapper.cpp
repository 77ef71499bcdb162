/*
 * Assembles SQL text together with its bound values from the collected parts of a query, and
 * maintains the links between posts and terms. Each builder adds one clause after another through
 * Append, so the values stay in the order of their placeholders. Query in mapper.h fills the
 * QueryParts and runs the statement a builder returns. The term functions run their own statements
 * on the caller's handle, loading terms for a whole list of posts with one query.
 */
#include "internal/database/mapper.h"

#include <algorithm>
#include <unordered_map>

namespace nabix::db {

const Error ErrMissingWhereClause = errors::New("WHERE conditions required");

namespace internal {
namespace {

// Placeholders are matched by position, so parts must be appended in the order their clauses stand
// in the text.
void Append(Bound& out, const Bound& part) {
  out.sql += part.sql;
  out.values.insert(out.values.end(), part.values.begin(), part.values.end());
}

// With wrap set, each part gets its own parentheses, so an OR inside one condition cannot escape
// the AND between them: "a = ? OR b = ?" and "c = ?" become "(a = ? OR b = ?) AND (c = ?)".
std::string Joined(const std::vector<std::string>& parts, std::string_view sep, bool wrap) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    if (wrap) out.push_back('(');
    out += parts[i];
    if (wrap) out.push_back(')');
  }
  return out;
}

// FROM … JOIN … WHERE …, with the parameters of both.
Bound FromWhere(const QueryParts& q, bool with_joins) {
  Bound out;
  out.sql = " FROM " + q.table;
  if (with_joins && !q.joins.empty()) {
    out.sql.push_back(' ');
    Append(out, BindArgs(Joined(q.joins, " ", false), q.join_args));
  }
  if (!q.wheres.empty()) {
    out.sql += " WHERE ";
    Append(out, BindArgs(Joined(q.wheres, " AND ", true), q.where_args));
  }
  return out;
}

Bound GroupHaving(const QueryParts& q) {
  Bound out;
  if (!q.group.empty()) out.sql += " GROUP BY " + q.group;
  if (!q.having.empty()) {
    out.sql += " HAVING ";
    Append(out, BindArgs(q.having, q.having_args));
  }
  return out;
}

Bound Where(const QueryParts& q) {
  Bound out;
  if (!q.wheres.empty()) {
    out.sql = " WHERE ";
    Append(out, BindArgs(Joined(q.wheres, " AND ", true), q.where_args));
  }
  return out;
}

}  // namespace

Bound BuildSelect(const QueryParts& q) {
  Bound out;
  out.sql = "SELECT " + q.select_list;
  Append(out, FromWhere(q, true));
  Append(out, GroupHaving(q));
  if (!q.order.empty()) out.sql += " ORDER BY " + q.order;
  if (q.limit) {
    out.sql += " LIMIT " + std::to_string(*q.limit);
  } else if (q.offset) {
    // SQLite accepts OFFSET only after a LIMIT, and a negative limit means no limit: an offset of
    // 20 alone gives " LIMIT -1 OFFSET 20".
    out.sql += " LIMIT -1";
  }
  if (q.offset) out.sql += " OFFSET " + std::to_string(*q.offset);
  return out;
}

Bound BuildCount(const QueryParts& q) {
  Bound out;
  if (q.group.empty()) {
    out.sql = "SELECT count(*)";
    Append(out, FromWhere(q, true));
    return out;
  }
  // A plain count(*) with GROUP BY would return one count per group. The inner query yields one
  // row per group left after HAVING, and the outer one counts those rows: groups of 3, 1 and 5
  // rows give 3, not 9.
  out.sql = "SELECT count(*) FROM (SELECT 1";
  Append(out, FromWhere(q, true));
  Append(out, GroupHaving(q));
  out.sql += ")";
  return out;
}

Bound BuildUpdate(const QueryParts& q, const std::vector<std::pair<std::string, Value>>& set) {
  Bound out;
  out.sql = "UPDATE " + q.table + " SET ";
  for (size_t i = 0; i < set.size(); ++i) {
    if (i) out.sql.push_back(',');
    out.sql += Quote(set[i].first) + "=?";
    out.values.push_back(set[i].second);
  }
  // The SET values are already in the list, so the condition's values follow them, as their
  // placeholders do.
  Append(out, Where(q));
  return out;
}

// Without conditions this deletes the whole table; Query::Delete returns ErrMissingWhereClause
// before it gets here.
Bound BuildDelete(const QueryParts& q) {
  Bound out;
  out.sql = "DELETE FROM " + q.table;
  Append(out, Where(q));
  return out;
}

}  // namespace internal

Error LoadTerms(Handle& h, std::vector<models::Post>& posts) {
  if (posts.empty()) return {};
  std::vector<int64_t> ids;
  std::unordered_map<int64_t, std::vector<size_t>> index;  // post id -> positions
  for (size_t i = 0; i < posts.size(); ++i) {
    // Engages the optional with an empty list, which also drops terms from an earlier load.
    posts[i].terms.emplace();
    // A post may occur twice in the list: ids 7, 9, 7 query 7 and 9 once, and index[7] holds
    // positions 0 and 2.
    if (index[posts[i].id].empty()) ids.push_back(posts[i].id);
    index[posts[i].id].push_back(i);
  }
  const Table<models::Term>& t = TableOf<models::Term>();
  const std::string sql = "SELECT `post_terms`.`post_id`," + t.select_list +
                          " FROM `terms` JOIN `post_terms` ON `post_terms`.`term_id` = "
                          "`terms`.`id` WHERE `post_terms`.`post_id` IN ? ORDER BY `terms`.`id`";
  std::vector<int> map;
  return h.Each(sql, {Arg(ids)}, [&](const Cursor& c) -> Error {
    if (map.empty()) {
      map = internal::ColumnMap(t, c);
      map[0] = -1;  // the link's post_id, not a term column
    }
    models::Term term;
    if (Error err = internal::ScanInto(t, map, c, term); err) return err;
    for (size_t pos : index[c.Int(0)]) posts[pos].terms->push_back(term);
    return {};
  });
}

Error LoadTerms(Handle& h, models::Post& post) {
  std::vector<models::Post> one;
  one.push_back(std::move(post));
  Error err = LoadTerms(h, one);
  // Moved back on failure too, or the caller would be left with a moved-from post.
  post = std::move(one.front());
  return err;
}

Error ReplacePostTerms(Handle& h, int64_t post_id, const std::vector<int64_t>& term_ids) {
  std::vector<int64_t> ids = term_ids;
  // std::unique removes only adjacent duplicates, hence the sort.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  auto lease = h.Acquire();
  if (!lease.ok()) return lease.error();
  Tx same(lease->conn());
  if (ids.empty()) {
    auto res = same.Exec("DELETE FROM `post_terms` WHERE `post_id` = ?", post_id);
    return res.ok() ? Error() : res.error();
  }
  // Links to keep stay untouched, and the inserts below skip them through the conflict clause.
  // With links 1, 2, 3 and ids 3, 5, this removes 1 and 2, and the loop adds just 5.
  auto removed = same.Exec("DELETE FROM `post_terms` WHERE `post_id` = ? AND `term_id` NOT IN ?",
                           post_id, ids);
  if (!removed.ok()) return removed.error();
  for (int64_t id : ids) {
    auto added = same.Exec(
        "INSERT INTO `post_terms` (`post_id`,`term_id`) VALUES (?,?) ON CONFLICT DO NOTHING",
        post_id, id);
    if (!added.ok()) return added.error();
  }
  return {};
}

}  // namespace nabix::db
