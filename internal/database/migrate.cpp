// AutoMigrate: brings the schema of the descriptors up to date on the write
// connection. It only ever adds: tables, columns and indexes.
#include <set>

#include <fmt/format.h>

#include "internal/database/db.h"
#include "internal/database/schema.h"

namespace nabix::db {
namespace {

std::string ColumnDDL(const ColumnSchema& c, bool adding) {
  std::string ddl = Quote(c.name) + " " + std::string(SqlTypeName(c.type));
  if (c.primary_key) {
    ddl += " PRIMARY KEY";
    if (c.auto_increment) ddl += " AUTOINCREMENT";
  }
  if (c.not_null) ddl += " NOT NULL";
  std::string def = c.default_sql;
  // SQLite adds a NOT NULL column to existing rows only with a default: the
  // zero value of its type.
  if (adding && c.not_null && def.empty()) {
    switch (c.type) {
      case SqlType::kInteger:
      case SqlType::kNumeric:
        def = "0";
        break;
      case SqlType::kText:
        def = "''";
        break;
      case SqlType::kDatetime:
        def = "'0001-01-01 00:00:00+00:00'";
        break;
    }
  }
  if (!def.empty()) ddl += " DEFAULT " + def;
  return ddl;
}

Result<bool> TableExists(Conn& conn, const std::string& name) {
  const Value args[] = {Value(name)};
  auto rows =
      conn.Query("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?", args);
  if (!rows.ok()) return rows.error();
  return !rows->empty() && (*rows)[0][0].AsInt() > 0;
}

Error CreateTable(Conn& conn, const TableSchema& t) {
  std::string sql = "CREATE TABLE " + Quote(t.name) + " (";
  bool first = true;
  for (const ColumnSchema& c : t.columns) {
    if (!first) sql += ",";
    first = false;
    sql += ColumnDDL(c, false);
  }
  for (const std::string& constraint : t.constraints) sql += "," + constraint;
  sql += ")";
  auto res = conn.Exec(sql);
  return res.ok() ? Error() : res.error();
}

Error AddMissingColumns(Conn& conn, const TableSchema& t) {
  auto rows = conn.Query("PRAGMA table_info(" + Quote(t.name) + ")");
  if (!rows.ok()) return rows.error();
  std::set<std::string> have;
  for (const Row& r : *rows) have.insert(r.Text("name"));
  for (const ColumnSchema& c : t.columns) {
    if (have.contains(c.name)) continue;
    auto res = conn.Exec("ALTER TABLE " + Quote(t.name) + " ADD COLUMN " + ColumnDDL(c, true));
    if (!res.ok()) return res.error();
  }
  return {};
}

Error CreateIndexes(Conn& conn, const TableSchema& t) {
  for (const ColumnSchema& c : t.columns) {
    if (c.index == IndexKind::kNone) continue;
    const std::string sql = fmt::format("CREATE {}INDEX IF NOT EXISTS {} ON {}({})",
                                        c.index == IndexKind::kUnique ? "UNIQUE " : "",
                                        Quote(c.IndexName(t.name)), Quote(t.name), Quote(c.name));
    auto res = conn.Exec(sql);
    if (!res.ok()) return res.error();
  }
  return {};
}

Error MigrateTable(Conn& conn, const TableSchema& t) {
  auto exists = TableExists(conn, t.name);
  if (!exists.ok()) return exists.error();
  if (!*exists) {
    if (Error err = CreateTable(conn, t); err) return err;
  } else if (Error err = AddMissingColumns(conn, t); err) {
    return err;
  }
  return CreateIndexes(conn, t);
}

// idx_term_lang_slug must cover (lang, slug); an older one on slug alone is
// replaced. The swap runs in a savepoint so a failed rebuild keeps the old
// index.
void EnsureTermLangSlug(Conn& conn) {
  auto cols = conn.Query("PRAGMA index_info(`idx_term_lang_slug`)");
  if (!cols.ok()) return;
  std::vector<std::string> names;
  for (const Row& r : *cols) names.push_back(r.Text("name"));
  if (names == std::vector<std::string>{"lang", "slug"}) return;
  const char* create = "CREATE UNIQUE INDEX `idx_term_lang_slug` ON `terms`(`lang`,`slug`)";
  if (names.empty()) {
    (void)conn.Exec(create);
    return;
  }
  if (!conn.Exec("SAVEPOINT term_lang_slug").ok()) return;
  if (conn.Exec("DROP INDEX `idx_term_lang_slug`").ok() && conn.Exec(create).ok()) {
    (void)conn.Exec("RELEASE term_lang_slug");
    return;
  }
  (void)conn.Exec("ROLLBACK TO term_lang_slug");
  (void)conn.Exec("RELEASE term_lang_slug");
}

}  // namespace

Error DB::AutoMigrate() {
  auto lease = write_->Acquire();
  if (!lease.ok()) return lease.error();
  Conn& conn = lease->conn();
  for (const TableSchema* t : AllTables()) {
    if (Error err = MigrateTable(conn, *t); err) return err;
  }
  (void)conn.Exec("CREATE UNIQUE INDEX IF NOT EXISTS idx_lang_slug ON posts(lang, slug)");
  // Lists, archives and a post's neighbours read published posts of one
  // type newest first; without this each such read walks every row, long
  // bodies included.
  (void)conn.Exec(
      "CREATE INDEX IF NOT EXISTS idx_posts_list_order ON posts(status, type, created_at)");
  // The administration's lists filter by type, language, status and a
  // substring of the title or slug, newest created first (posts created at
  // the same moment by id), pages by menu order first. With these a list's
  // count and page read index entries only, never the rows behind them:
  // counts range over a type's language and status, pages walk the list's
  // order with every filtered column at hand.
  (void)conn.Exec("CREATE INDEX IF NOT EXISTS posts_admin_count ON posts(type, lang, status)");
  (void)conn.Exec(
      "CREATE INDEX IF NOT EXISTS posts_admin_order ON posts(type, created_at DESC, id, lang, "
      "status, title, slug)");
  (void)conn.Exec(
      "CREATE INDEX IF NOT EXISTS posts_admin_page_order ON posts(type, menu_order, created_at "
      "DESC, id, lang, status, title, slug)");
  // The sitemaps read published rows of one type, most recently updated
  // first, then by creation and id.
  (void)conn.Exec(
      "CREATE INDEX IF NOT EXISTS posts_update_order ON posts(status, type, updated_at DESC, "
      "created_at)");
  // Posts of a term (archives, related posts): the primary key leads with
  // the post.
  (void)conn.Exec("CREATE INDEX IF NOT EXISTS idx_post_terms_term ON post_terms(term_id, post_id)");
  // The not-found log's eviction order: fewest hits, then oldest seen.
  (void)conn.Exec(
      "CREATE INDEX IF NOT EXISTS idx_not_found_logs_eviction ON not_found_logs(hits, "
      "last_seen_at)");
  EnsureTermLangSlug(conn);
  return {};
}

}  // namespace nabix::db
