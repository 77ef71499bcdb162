#include "internal/database/fts.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "internal/database/mapper.h"
#include "internal/models/visibility.h"
#include "internal/platform/text/text.h"

namespace nabix::db {
namespace {

constexpr int kMaxKeywordRunes = 100;

int ClampLimit(int limit) {
  if (limit <= 0) return 10;
  return limit > 50 ? 50 : limit;
}

int ClampOffset(int offset) { return offset < 0 ? 0 : offset; }

// A phrase of the whole keyword: its double quotes doubled, then quoted.
std::string Phrase(std::string_view keyword) {
  std::string out = "\"";
  for (char c : keyword) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// SQLite reads bound text only up to a NUL (a MATCH text then ends inside
// its quotes, a LIKE pattern loses its tail), so such a keyword is answered
// without a query: no stored text can hold it.
bool HasNul(std::string_view keyword) { return keyword.find('\0') != std::string_view::npos; }

// ---- Schema ----

constexpr std::string_view kCreateIndex =
    "CREATE VIRTUAL TABLE IF NOT EXISTS posts_fts USING fts5(post_id UNINDEXED, lang "
    "UNINDEXED, title, plain_content, tokenize='unicode61');";

// The substring indexes: posts_trigram over the text the public search
// reads, and posts_trigram_title over the titles and slugs the
// administration's lists match, small enough to read for any keyword. The
// posts table is the content of both: they store no second copy of the
// text, and one set of triggers hands them the old values they need to
// delete a row.
constexpr std::string_view kCreateSubstringIndex =
    "CREATE VIRTUAL TABLE posts_trigram USING fts5(title, excerpt, content_html, slug, "
    "tokenize='trigram', content='posts', content_rowid='id');";
constexpr std::string_view kCreateTitleIndex =
    "CREATE VIRTUAL TABLE posts_trigram_title USING fts5(title, slug, tokenize='trigram', "
    "content='posts', content_rowid='id');";

constexpr std::string_view kSubstringTriggerNames[] = {
    "posts_trigram_insert", "posts_trigram_delete", "posts_trigram_update"};
constexpr std::string_view kSubstringTriggers[] = {
    "CREATE TRIGGER posts_trigram_insert AFTER INSERT ON posts BEGIN "
    "INSERT INTO posts_trigram (rowid, title, excerpt, content_html, slug) "
    "VALUES (NEW.id, NEW.title, NEW.excerpt, NEW.content_html, NEW.slug); "
    "INSERT INTO posts_trigram_title (rowid, title, slug) VALUES (NEW.id, NEW.title, NEW.slug); "
    "END;",
    "CREATE TRIGGER posts_trigram_delete AFTER DELETE ON posts BEGIN "
    "INSERT INTO posts_trigram (posts_trigram, rowid, title, excerpt, content_html, slug) "
    "VALUES ('delete', OLD.id, OLD.title, OLD.excerpt, OLD.content_html, OLD.slug); "
    "INSERT INTO posts_trigram_title (posts_trigram_title, rowid, title, slug) "
    "VALUES ('delete', OLD.id, OLD.title, OLD.slug); END;",
    // A save writes every column; only a change of the indexed ones costs
    // a re-index, and a change of the body alone leaves the titles' index be.
    "CREATE TRIGGER posts_trigram_update AFTER UPDATE OF id, title, excerpt, content_html, slug "
    "ON posts WHEN OLD.id IS NOT NEW.id OR OLD.title IS NOT NEW.title OR OLD.excerpt IS NOT "
    "NEW.excerpt OR OLD.content_html IS NOT NEW.content_html OR OLD.slug IS NOT NEW.slug BEGIN "
    "INSERT INTO posts_trigram (posts_trigram, rowid, title, excerpt, content_html, slug) "
    "VALUES ('delete', OLD.id, OLD.title, OLD.excerpt, OLD.content_html, OLD.slug); "
    "INSERT INTO posts_trigram (rowid, title, excerpt, content_html, slug) "
    "VALUES (NEW.id, NEW.title, NEW.excerpt, NEW.content_html, NEW.slug); "
    "INSERT INTO posts_trigram_title (posts_trigram_title, rowid, title, slug) "
    "SELECT 'delete', OLD.id, OLD.title, OLD.slug WHERE OLD.id IS NOT NEW.id OR "
    "OLD.title IS NOT NEW.title OR OLD.slug IS NOT NEW.slug; "
    "INSERT INTO posts_trigram_title (rowid, title, slug) "
    "SELECT NEW.id, NEW.title, NEW.slug WHERE OLD.id IS NOT NEW.id OR "
    "OLD.title IS NOT NEW.title OR OLD.slug IS NOT NEW.slug; END;",
};

// The stored language of every index row, lower-cased, so a search reads the
// ids of one language in order instead of each match's stored row. SQLite
// keeps it in step with every write to posts_fts, whoever makes it.
constexpr std::string_view kCreateLanguageIndex =
    "CREATE INDEX IF NOT EXISTS posts_fts_lang ON posts_fts_content(lower(c1))";
constexpr std::string_view kDropLanguageIndex = "DROP INDEX IF EXISTS posts_fts_lang";

// What the substring search filters and orders by, beside each post's id:
// for the posts the trigram index alone decides, the search reads this
// index instead of each post's row (whose dates lie past its long text).
constexpr std::string_view kCreateOrderIndex =
    "CREATE INDEX IF NOT EXISTS posts_search_order ON posts(id, status, lang, published_at, "
    "created_at)";
static_assert(kCreateOrderIndex.find(models::kSearchOrderIndex) != std::string_view::npos);

constexpr int64_t kMigrationBatch = 1000;

Error ExecOn(Conn& conn, std::string_view sql, std::initializer_list<Value> args = {}) {
  auto res = conn.Exec(sql, std::span<const Value>(args.begin(), args.size()));
  return res.ok() ? Error() : res.error();
}

Result<int64_t> IntOn(Conn& conn, std::string_view sql, std::initializer_list<Value> args = {}) {
  auto rows = conn.Query(sql, std::span<const Value>(args.begin(), args.size()));
  if (!rows.ok()) return rows.error();
  if (rows->empty()) return int64_t{0};
  return (*rows)[0][0].AsInt();
}

// Copies rows in batches of keys (`keys_sql` lists the keys in order, one
// "?" for the last key done), so progress can be told on the way.
Error CopyInBatches(Conn& conn, std::string_view keys_sql, std::string_view copy_sql, int64_t total,
                    std::string_view what, const std::function<void(std::string_view)>& note) {
  int64_t last = std::numeric_limits<int64_t>::min();
  int64_t done = 0;
  int64_t next_note = std::max<int64_t>(total / 10, kMigrationBatch);
  for (;;) {
    auto end = conn.Query(fmt::format("{} LIMIT 1 OFFSET {}", keys_sql, kMigrationBatch - 1),
                          std::vector<Value>{Value(last)});
    if (!end.ok()) return end.error();
    const bool final_batch = end->empty();
    const int64_t upto = final_batch ? std::numeric_limits<int64_t>::max() : (*end)[0][0].AsInt();
    auto copied = conn.Exec(copy_sql, std::vector<Value>{Value(last), Value(upto)});
    if (!copied.ok()) return copied.error();
    done += copied->rows_affected;
    if (final_batch) break;
    last = upto;
    if (note && done >= next_note) {
      note(fmt::format("[Database] Search index: {} of {} {}", done, total, what));
      next_note += std::max<int64_t>(total / 10, kMigrationBatch);
    }
  }
  return {};
}

// Re-keys posts_fts by post id: the table is renamed aside, made anew and
// filled from the newest row of each post.
Error RekeyIndex(Conn& conn, int64_t rows, const std::function<void(std::string_view)>& note) {
  if (note) note(fmt::format("[Database] Search index: keying {} rows by post id", rows));
  // The language index would move with the table and keep its name.
  if (Error e = ExecOn(conn, kDropLanguageIndex); e) return e;
  if (Error e = ExecOn(conn, "ALTER TABLE posts_fts RENAME TO posts_fts_rekey"); e) return e;
  if (Error e = ExecOn(conn, kCreateIndex); e) return e;
  if (Error e = ExecOn(conn,
                       "CREATE TEMP TABLE search_rekey (post_id INTEGER PRIMARY KEY, source "
                       "INTEGER NOT NULL)");
      e) {
    return e;
  }
  // The content table holds the stored columns as c0 (post_id) to c3.
  if (Error e = ExecOn(conn,
                       "INSERT INTO temp.search_rekey (post_id, source) SELECT c0, max(id) FROM "
                       "posts_fts_rekey_content WHERE typeof(c0) = 'integer' GROUP BY c0");
      e) {
    return e;
  }
  auto keyed = IntOn(conn, "SELECT count(*) FROM temp.search_rekey");
  if (!keyed.ok()) return keyed.error();
  if (Error e = CopyInBatches(
          conn, "SELECT post_id FROM temp.search_rekey WHERE post_id > ? ORDER BY post_id",
          "INSERT INTO posts_fts (rowid, post_id, lang, title, plain_content) SELECT k.post_id, "
          "k.post_id, c.c1, c.c2, c.c3 FROM temp.search_rekey AS k JOIN posts_fts_rekey_content "
          "AS c ON c.id = k.source WHERE k.post_id > ? AND k.post_id <= ? ORDER BY k.post_id",
          *keyed, "rows keyed by post id", note);
      e) {
    return e;
  }
  if (Error e = ExecOn(conn, "DROP TABLE temp.search_rekey"); e) return e;
  return ExecOn(conn, "DROP TABLE posts_fts_rekey");
}

// (Re)creates the substring triggers, and before them the indexes they
// write: both when `whole`, else the titles' index alone. Then fills what it
// made from the posts.
Error BuildSubstringIndexes(Conn& conn, bool whole,
                            const std::function<void(std::string_view)>& note) {
  for (std::string_view name : kSubstringTriggerNames) {
    if (Error e = ExecOn(conn, fmt::format("DROP TRIGGER IF EXISTS {}", name)); e) return e;
  }
  if (Error e = ExecOn(conn, "DROP TABLE IF EXISTS posts_trigram_title"); e) return e;
  if (whole) {
    if (Error e = ExecOn(conn, "DROP TABLE IF EXISTS posts_trigram"); e) return e;
    if (Error e = ExecOn(conn, kCreateSubstringIndex); e) return e;
  }
  if (Error e = ExecOn(conn, kCreateTitleIndex); e) return e;
  for (std::string_view trigger : kSubstringTriggers) {
    if (Error e = ExecOn(conn, trigger); e) return e;
  }
  auto posts = IntOn(conn, "SELECT count(*) FROM posts");
  if (!posts.ok()) return posts.error();
  if (*posts == 0) return {};
  if (whole) {
    if (note) {
      note(fmt::format("[Database] Search index: indexing {} posts for substring search", *posts));
    }
    if (Error e = CopyInBatches(
            conn, "SELECT id FROM posts WHERE id > ? ORDER BY id",
            "INSERT INTO posts_trigram (rowid, title, excerpt, content_html, slug) "
            "SELECT id, title, excerpt, content_html, slug FROM posts WHERE id > ? AND "
            "id <= ? ORDER BY id",
            *posts, "posts indexed for substring search", note);
        e) {
      return e;
    }
  }
  if (note) {
    note(fmt::format("[Database] Search index: indexing the titles and slugs of {} posts",
                     *posts));
  }
  return CopyInBatches(conn, "SELECT id FROM posts WHERE id > ? ORDER BY id",
                       "INSERT INTO posts_trigram_title (rowid, title, slug) SELECT id, title, "
                       "slug FROM posts WHERE id > ? AND id <= ? ORDER BY id",
                       *posts, "titles and slugs indexed", note);
}

// In one transaction: keys posts_fts by post id where it is not, and
// builds the substring indexes, both or (not `whole`) the titles' alone.
Error MigrateSearchIndex(Conn& conn, bool whole,
                         const std::function<void(std::string_view)>& note) {
  const auto start = std::chrono::steady_clock::now();
  if (Error e = ExecOn(conn, "BEGIN IMMEDIATE"); e) return e;
  bool told = false;
  auto run = [&]() -> Error {
    // Rows whose rowid is not their post id come from before the keying.
    auto stray = IntOn(conn, "SELECT count(*) FROM posts_fts_content WHERE id IS NOT c0");
    if (!stray.ok()) return stray.error();
    auto posts = IntOn(conn, "SELECT count(*) FROM posts");
    if (!posts.ok()) return posts.error();
    told = note && (*stray > 0 || *posts > 0);  // a new database migrates silently
    const auto say = told ? note : std::function<void(std::string_view)>();
    if (*stray > 0) {
      auto rows = IntOn(conn, "SELECT count(*) FROM posts_fts_content");
      if (!rows.ok()) return rows.error();
      if (Error e = RekeyIndex(conn, *rows, say); e) return e;
    }
    if (Error e = BuildSubstringIndexes(conn, whole, say); e) return e;
    return ExecOn(conn, "COMMIT");
  };
  if (Error err = run(); err) {
    (void)conn.Exec("ROLLBACK");
    (void)conn.Exec("DROP TABLE IF EXISTS temp.search_rekey");
    return err;
  }
  if (told) {
    // The migration's pages went through the log; give its space back.
    (void)conn.Exec("PRAGMA wal_checkpoint(TRUNCATE)");
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    note(fmt::format("[Database] Search index migrated in {:.3f} s", seconds));
  }
  return {};
}

// Creates one of the indexes the searches read, when it is missing; on a
// database with rows already, its progress and time are noted.
Error BuildSearchIndex(Conn& conn, std::string_view name, std::string_view create,
                       std::string_view rows_sql, std::string_view what,
                       const std::function<void(std::string_view)>& note) {
  auto present = IntOn(conn, "SELECT count(*) FROM sqlite_master WHERE name = ?", {Value(name)});
  if (!present.ok()) return present.error();
  if (*present > 0) return {};
  auto rows = IntOn(conn, rows_sql);
  if (!rows.ok()) return rows.error();
  const auto start = std::chrono::steady_clock::now();
  if (note && *rows > 0) {
    note(fmt::format("[Database] Search index: indexing the {} of {} rows", what, *rows));
  }
  if (Error e = ExecOn(conn, create); e) return e;
  if (note && *rows > 0) {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    note(fmt::format("[Database] Search index: {} indexed in {:.3f} s", what, seconds));
  }
  return {};
}

// ---- Searches ----

// The stored language of posts_fts rows, read from its content table
// (posts_fts_content, column c1): reading it through posts_fts would load
// the whole stored row, plain text included, for every match.
struct LangFilter {
  std::string join;
  std::string sql;
  std::vector<Arg> args;
};

LangFilter IndexLangFilter(std::string_view lang) {
  const std::string l = text::ToLower(text::TrimSpace(lang));
  if (l.empty()) return {};
  const std::string join = " CROSS JOIN posts_fts_content AS stored ON stored.id = posts_fts.rowid";
  if (l.starts_with("zh")) {
    return {join, " AND LOWER(stored.c1) IN (?, ?)", {Arg("zh"), Arg("zh-cn")}};
  }
  return {join, " AND LOWER(stored.c1) = ?", {Arg(l)}};
}

std::vector<std::string> FallbackLangs(std::string_view lang) {
  const std::string given = text::TrimSpace(lang);
  const std::string l = text::ToLower(given);
  if (l.starts_with("zh")) return {"zh", "zh-CN", "zh-cn"};
  return {l, given};
}

// Every published match of the index, best first, as FTS5 orders "ORDER BY
// rank" itself: every match is given its bm25 score in rowid order and the
// matches are sorted stably by it, so equal scores keep their rowid order.
// Used where the faster path below cannot be sure of the same answer.
Result<std::vector<SearchFTSResult>> RankedBySQLite(Conn& conn, const LangFilter& filter,
                                                    const std::string& phrase) {
  std::vector<Arg> args{Arg(phrase)};
  args.insert(args.end(), filter.args.begin(), filter.args.end());
  const Bound bound = BindArgs(
      "SELECT posts_fts.rowid, posts_fts.rank FROM posts_fts" + filter.join +
          " CROSS JOIN posts ON posts.id = posts_fts.rowid WHERE posts_fts MATCH ? AND " +
          models::VisiblePosts{.qualified = true}.Where() + filter.sql + " ORDER BY posts_fts.rank",
      args);
  std::vector<SearchFTSResult> out;
  bool scan_failed = false;
  Error err = conn.Each(bound.sql, bound.values, [&](const Cursor& c) -> Error {
    if (c.kind(0) != Kind::kInteger) {
      scan_failed = true;
      return errors::Errorf("rowid {} is not an integer", c.Text(0));
    }
    out.push_back({static_cast<uint64_t>(c.Int(0)), c.Real(1)});
    return {};
  });
  if (err) {
    return errors::Wrap(scan_failed ? "scanning FTS search row failed: %w"
                                    : "counting FTS search results failed: %w",
                        err);
  }
  return out;
}

// ---- Ranking without a look-up per match ----
//
// FTS5's bm25 reads each match's length with one query of posts_fts_docsize,
// and the joins read the post and the stored language one row at a time:
// about 3 us per match. Here one pass over the index gives each match's
// phrase count, and the lengths, the published posts and the stored
// languages come from ordered scans merged by id. The score is bm25's own
// formula with its inputs taken from the same places (row count and token
// total from the index, the number of matching rows, each row's phrase
// count and length), computed in the same order of operations, so it is the
// same double.

constexpr char kScanFunction[] = "nabix_phrase_count";
constexpr char kScanPointer[] = "nabix_index_scan";

struct IndexScan {
  struct Hit {
    int64_t rowid;
    int count;        // instances of the phrase in the row
    int length = -1;  // tokens in the row
    bool published = false;
    bool of_lang = false;
  };
  std::vector<Hit> hits;          // in the order the index gives them
  sqlite3_int64 row_count = 0;    // rows in posts_fts
  sqlite3_int64 token_count = 0;  // tokens in all of them
  bool totals = false;
  bool one_phrase = true;
};

// The auxiliary function behind kScanFunction: records the current row and
// its phrase count into the IndexScan bound as its argument.
void RecordHit(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int argc,
               sqlite3_value** argv) {
  auto* scan =
      argc == 1 ? static_cast<IndexScan*>(sqlite3_value_pointer(argv[0], kScanPointer)) : nullptr;
  if (scan == nullptr) {
    sqlite3_result_error(ctx, "no index scan bound", -1);
    return;
  }
  int rc = SQLITE_OK;
  if (!scan->totals) {
    scan->one_phrase = api->xPhraseCount(fts) == 1;
    rc = api->xRowCount(fts, &scan->row_count);
    if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &scan->token_count);
    scan->totals = rc == SQLITE_OK;
  }
  int count = 0;
  if (rc == SQLITE_OK) rc = api->xInstCount(fts, &count);
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  if (scan->hits.empty())
    scan->hits.reserve(static_cast<size_t>(std::max<sqlite3_int64>(scan->row_count, 0)));
  scan->hits.push_back({.rowid = api->xRowid(fts), .count = count});
}

Error RegisterScanFunction(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &stmt, nullptr) != SQLITE_OK) {
    return errors::Errorf("{}", sqlite3_errmsg(db));
  }
  sqlite3_bind_pointer(stmt, 1, &api, "fts5_api_ptr", nullptr);
  (void)sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  if (api == nullptr) return errors::Errorf("FTS5 is not available");
  if (api->xCreateFunction(api, kScanFunction, nullptr, RecordHit, nullptr) != SQLITE_OK) {
    return errors::Errorf("{}", sqlite3_errmsg(db));
  }
  return {};
}

// Every row of posts_fts that matches the phrase, with its phrase count.
// The function is registered on a connection the first time it is missing.
Error ScanIndex(Conn& conn, const std::string& phrase, IndexScan& scan) {
  static constexpr char kSql[] =
      "SELECT nabix_phrase_count(posts_fts, ?2) FROM posts_fts WHERE posts_fts MATCH ?1";
  sqlite3* db = conn.raw();
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, kSql, -1, &stmt, nullptr);
  if (rc != SQLITE_OK &&
      std::string_view(sqlite3_errmsg(db)).starts_with("no such function: nabix_phrase_count")) {
    if (Error err = RegisterScanFunction(db); err) return err;
    rc = sqlite3_prepare_v2(db, kSql, -1, &stmt, nullptr);
  }
  if (rc != SQLITE_OK) return errors::Errorf("{}", sqlite3_errmsg(db));
  sqlite3_bind_text(stmt, 1, phrase.data(), static_cast<int>(phrase.size()), SQLITE_STATIC);
  sqlite3_bind_pointer(stmt, 2, &scan, kScanPointer, nullptr);
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
  }
  Error err = rc == SQLITE_DONE ? Error() : errors::Errorf("{}", sqlite3_errmsg(db));
  sqlite3_finalize(stmt);
  return err;
}

// The row's length in tokens, as xColumnSize(-1) gives it: the sum of the
// varints of its posts_fts_docsize blob, one per column.
std::optional<int> RowLength(std::string_view blob) {
  int total = 0;
  size_t i = 0;
  while (i < blob.size()) {
    uint64_t v = 0;
    int n = 0;
    for (;;) {
      if (i >= blob.size()) return std::nullopt;
      const auto byte = static_cast<unsigned char>(blob[i++]);
      if (n == 8) {
        v = (v << 8) | byte;
        break;
      }
      v = (v << 7) | (byte & 0x7F);
      ++n;
      if ((byte & 0x80) == 0) break;
    }
    total += static_cast<int>(static_cast<uint32_t>(v));
  }
  return total;
}

// bm25 of one row: the expression of SQLite's fts5 bm25 for one phrase,
// term for term.
double Bm25(double idf, double avgdl, int phrase_count, int length) {
  const double k1 = 1.2;
  const double b = 0.75;
  const double freq = static_cast<double>(phrase_count);
  const double D = static_cast<double>(length);
  double score = 0.0;
  score += idf * ((freq * (k1 + 1.0)) / (freq + k1 * (1 - b + b * D / avgdl)));
  return -1.0 * score;
}

// Below this share of the index's rows, the matches are looked up one by
// one when no copy of the index's rows is at hand.
constexpr int64_t kLookupShare = 10;
// A copy with more changed rows than this is read again where they changed.
constexpr size_t kReadAgainPast = 256;
constexpr uint32_t kNoLang = (1u << 31) - 1;  // no stored row

using IndexedRows = std::vector<IndexedPosts::Row>;
using Langs = std::vector<std::string>;

// Interns the stored languages of one copy.
class LangTable {
 public:
  explicit LangTable(Langs langs) : langs_(std::move(langs)) {
    for (size_t i = 0; i < langs_.size(); ++i) at_.emplace(langs_[i], static_cast<uint32_t>(i));
  }
  uint32_t Of(std::string_view lang) {
    if (!langs_.empty() && langs_[last_] == lang) return last_;
    auto it = at_.find(std::string(lang));
    if (it == at_.end()) {
      it = at_.emplace(std::string(lang), static_cast<uint32_t>(langs_.size())).first;
      langs_.emplace_back(lang);
    }
    last_ = it->second;
    return last_;
  }
  bool full() const { return langs_.size() >= kNoLang; }
  Langs Take() { return std::move(langs_); }

 private:
  Langs langs_;
  std::unordered_map<std::string, uint32_t> at_;
  uint32_t last_ = 0;
};

// The rows of these ids that have a length, as the open snapshot has them,
// in no particular order.
Error LookUp(Conn& conn, const std::vector<int64_t>& ids, LangTable& langs, IndexedRows& out) {
  if (ids.empty()) return {};
  const Bound bound = BindArgs(
      "SELECT size.id, size.sz, lower(stored.c1), (" +
          models::VisiblePosts{.qualified = true}.Where() +
          ") FROM posts_fts_docsize AS size LEFT JOIN posts_fts_content AS stored ON stored.id = "
          "size.id LEFT JOIN posts ON posts.id = size.id WHERE size.id IN ?",
      {Arg(ids)});
  return conn.Each(bound.sql, bound.values, [&](const Cursor& c) -> Error {
    auto length = RowLength(c.Text(1));
    if (!length) return errors::Errorf("row {}: malformed size record", c.Int(0));
    if (langs.full()) return errors::Errorf("too many stored languages");
    const uint32_t lang = c.kind(2) == Kind::kNull ? kNoLang : langs.Of(c.Text(2));
    out.push_back({.id = c.Int(0),
                   .length = *length,
                   .lang = lang,
                   .published = c.kind(3) != Kind::kNull && c.Int(3) != 0});
    return {};
  });
}

// Every row of the index as the open snapshot has it: three scans in id
// order, merged.
Result<std::shared_ptr<IndexedPosts::Copy>> ReadAll(Conn& conn) {
  auto rows = std::make_shared<IndexedRows>();
  Error err = conn.Each("SELECT id, sz FROM posts_fts_docsize ORDER BY id", {},
                        [&](const Cursor& c) -> Error {
                          auto length = RowLength(c.Text(1));
                          if (!length)
                            return errors::Errorf("row {}: malformed size record", c.Int(0));
                          rows->push_back({.id = c.Int(0),
                                           .length = *length,
                                           .lang = kNoLang,
                                           .published = 0});
                          return {};
                        });
  if (err) return err;
  // Each scan gives its ids ascending, as the rows are: one pass marks them.
  auto mark = [&](std::string_view sql, auto&& set) {
    size_t i = 0;
    return conn.Each(sql, {}, [&](const Cursor& c) -> Error {
      const int64_t id = c.Int(0);
      while (i < rows->size() && (*rows)[i].id < id) ++i;
      if (i < rows->size() && (*rows)[i].id == id) return set((*rows)[i], c);
      return {};
    });
  };
  LangTable langs({});
  if (Error e = mark("SELECT id, lower(c1) FROM posts_fts_content ORDER BY id",
                     [&](IndexedPosts::Row& row, const Cursor& c) -> Error {
                       if (c.kind(1) == Kind::kNull) return {};
                       if (langs.full()) return errors::Errorf("too many stored languages");
                       row.lang = langs.Of(c.Text(1));
                       return {};
                     });
      e) {
    return e;
  }
  if (Error e = mark("SELECT id FROM posts WHERE " + models::VisiblePosts{}.Where() + " ORDER BY id",
                     [](IndexedPosts::Row& row, const Cursor&) -> Error {
                       row.published = 1;
                       return {};
                     });
      e) {
    return e;
  }
  auto copy = std::make_shared<IndexedPosts::Copy>();
  copy->rows = std::move(rows);
  copy->langs = std::make_shared<const Langs>(langs.Take());
  return copy;
}

// The copy with its changed rows read again from the open snapshot.
Result<std::shared_ptr<IndexedPosts::Copy>> ReadChangedAgain(Conn& conn,
                                                             const IndexedPosts::Copy& old) {
  LangTable langs(*old.langs);
  IndexedRows fresh;
  if (Error err = LookUp(conn, old.changed, langs, fresh); err) return err;
  std::sort(fresh.begin(), fresh.end(),
            [](const IndexedPosts::Row& a, const IndexedPosts::Row& b) { return a.id < b.id; });
  auto rows = std::make_shared<IndexedRows>();
  rows->reserve(old.rows->size() + fresh.size());
  auto changed = old.changed.begin();
  auto next = fresh.begin();
  for (const IndexedPosts::Row& row : *old.rows) {
    while (next != fresh.end() && next->id < row.id) rows->push_back(*next++);
    while (changed != old.changed.end() && *changed < row.id) ++changed;
    if (changed == old.changed.end() || *changed != row.id) rows->push_back(row);
  }
  rows->insert(rows->end(), next, fresh.end());
  auto copy = std::make_shared<IndexedPosts::Copy>();
  copy->rows = std::move(rows);
  copy->langs = std::make_shared<const Langs>(langs.Take());
  return copy;
}

// The matches that pass the filters, each with its length: from the copy
// of the index's rows for this snapshot (made, or brought up to date, when
// missing or far behind), or by looking up a few matches one by one.
Error KeepPublished(Conn& conn, std::string_view lang_lower, IndexScan& scan,
                    IndexedPosts* indexed, std::vector<std::pair<size_t, int>>& kept) {
  const std::vector<IndexScan::Hit>& hits = scan.hits;
  std::vector<std::string> langs;
  if (!lang_lower.empty()) {
    if (lang_lower.starts_with("zh")) {
      langs = {"zh", "zh-cn"};
    } else {
      langs = {std::string(lang_lower)};
    }
  }
  auto of_lang = [&](const Langs& table, uint32_t lang) {
    if (langs.empty()) return true;
    if (lang == kNoLang) return false;
    return std::find(langs.begin(), langs.end(), table[lang]) != langs.end();
  };

  const std::optional<Conn::LogHeader> state = conn.ReadStamp();
  std::shared_ptr<const IndexedPosts::Copy> copy;
  if (indexed && state) copy = indexed->For(*state);
  if (!copy && static_cast<int64_t>(hits.size()) * kLookupShare < scan.row_count) {
    std::unordered_map<int64_t, size_t> at;
    std::vector<int64_t> ids;
    at.reserve(hits.size());
    ids.reserve(hits.size());
    for (size_t i = 0; i < hits.size(); ++i) {
      at.emplace(hits[i].rowid, i);
      ids.push_back(hits[i].rowid);
    }
    LangTable table({});
    IndexedRows found;
    if (Error err = LookUp(conn, ids, table, found); err) return err;
    const Langs names = table.Take();
    for (const IndexedPosts::Row& row : found) {
      if (row.published && of_lang(names, row.lang)) kept.emplace_back(at.at(row.id), row.length);
    }
    std::sort(kept.begin(), kept.end());
    return {};
  }
  if (!copy || copy->changed.size() > kReadAgainPast) {
    auto fresh = copy ? ReadChangedAgain(conn, *copy) : ReadAll(conn);
    if (!fresh.ok()) return fresh.error();
    if (state) (*fresh)->state = *state;
    copy = std::move(fresh).value();
    if (indexed && state) indexed->Offer(copy, conn);
  }

  // The matches whose rows changed since the copy, as this snapshot has them.
  std::vector<int64_t> changed_hits;
  for (size_t i = 0, j = 0; i < hits.size() && j < copy->changed.size();) {
    if (hits[i].rowid < copy->changed[j]) {
      ++i;
    } else if (copy->changed[j] < hits[i].rowid) {
      ++j;
    } else {
      changed_hits.push_back(hits[i].rowid);
      ++i, ++j;
    }
  }
  LangTable table(changed_hits.empty() ? Langs{} : *copy->langs);
  IndexedRows looked;
  if (Error err = LookUp(conn, changed_hits, table, looked); err) return err;
  std::sort(looked.begin(), looked.end(),
            [](const IndexedPosts::Row& a, const IndexedPosts::Row& b) { return a.id < b.id; });
  const Langs looked_langs = table.Take();

  const IndexedRows& rows = *copy->rows;
  auto row = rows.begin();
  auto changed = changed_hits.begin();
  auto fresh = looked.begin();
  for (size_t i = 0; i < hits.size(); ++i) {
    const int64_t id = hits[i].rowid;
    const IndexedPosts::Row* found = nullptr;
    const Langs* names = copy->langs.get();
    if (changed != changed_hits.end() && *changed == id) {
      ++changed;
      if (fresh != looked.end() && fresh->id == id) found = &*fresh++;
      names = &looked_langs;
    } else {
      row = std::lower_bound(row, rows.end(), id,
                             [](const IndexedPosts::Row& r, int64_t v) { return r.id < v; });
      if (row != rows.end() && row->id == id) found = &*row;
    }
    if (found == nullptr) return errors::Errorf("row {}: no size record", id);
    if (found->published && of_lang(*names, found->lang)) kept.emplace_back(i, found->length);
  }
  return {};
}

// Starts a read transaction on a connection outside one, so the statements
// of one search see one state of the database; ends it when destroyed.
class ReadSnapshot {
 public:
  explicit ReadSnapshot(Conn& conn) : conn_(conn) {
    if (sqlite3_get_autocommit(conn.raw()) == 0) return;
    // A scope's read, so that the state it reads is known (ReadStamp).
    if (Error err = conn.BeginScopeRead(); err) {
      error_ = err;
      return;
    }
    open_ = true;
  }
  ~ReadSnapshot() {
    if (!open_) return;
    conn_.EndScopeRead();
    conn_.EndKeptRead();
  }
  ReadSnapshot(const ReadSnapshot&) = delete;
  ReadSnapshot& operator=(const ReadSnapshot&) = delete;
  const Error& error() const { return error_; }

 private:
  Conn& conn_;
  bool open_ = false;
  Error error_;
};

Result<std::vector<SearchFTSResult>> IndexMatches(Handle& h, std::string_view lang,
                                                  const std::string& keyword,
                                                  IndexedPosts* indexed) {
  auto lease = h.Acquire();
  if (!lease.ok()) return errors::Wrap("counting FTS search results failed: %w", lease.error());
  Conn& conn = lease->conn();
  ReadSnapshot snapshot(conn);
  if (snapshot.error()) {
    return errors::Wrap("counting FTS search results failed: %w", snapshot.error());
  }
  const std::string phrase = Phrase(keyword);
  IndexScan scan;
  if (Error err = ScanIndex(conn, phrase, scan); err) {
    return errors::Wrap("counting FTS search results failed: %w", err);
  }
  if (scan.hits.empty()) return std::vector<SearchFTSResult>{};
  const bool ordered = std::is_sorted(
      scan.hits.begin(), scan.hits.end(),
      [](const IndexScan::Hit& a, const IndexScan::Hit& b) { return a.rowid < b.rowid; });
  if (!scan.totals || !scan.one_phrase || scan.row_count <= 0 || !ordered) {
    return RankedBySQLite(conn, IndexLangFilter(lang), phrase);
  }

  std::vector<std::pair<size_t, int>> kept;  // index into scan.hits, length
  if (Error err = KeepPublished(conn, text::ToLower(text::TrimSpace(lang)), scan, indexed, kept);
      err) {
    return errors::Wrap("counting FTS search results failed: %w", err);
  }
  // The same inputs bm25 takes: every row of the index, and every row the
  // phrase matches, whatever its language or status.
  const sqlite3_int64 n_row = scan.row_count;
  const auto n_hit = static_cast<sqlite3_int64>(scan.hits.size());
  const double avgdl = static_cast<double>(scan.token_count) / static_cast<double>(n_row);
  double idf = std::log((n_row - n_hit + 0.5) / (n_hit + 0.5));
  if (idf <= 0.0) idf = 1e-6;

  std::vector<SearchFTSResult> out;
  out.reserve(kept.size());
  for (const auto& [i, length] : kept) {
    out.push_back(
        {static_cast<uint64_t>(scan.hits[i].rowid), Bm25(idf, avgdl, scan.hits[i].count, length)});
  }
  // The matches come in rowid order, so ties broken by rowid are FTS5's
  // stable order.
  std::sort(out.begin(), out.end(), [](const SearchFTSResult& a, const SearchFTSResult& b) {
    return a.Rank < b.Rank || (a.Rank == b.Rank && a.PostID < b.PostID);
  });
  return out;
}

// Every published post of the language with the keyword in its title,
// excerpt, HTML or slug, newest first. The substring index gives the
// candidates for a keyword of three characters or more; LIKE then decides,
// unless the index alone is exact for this keyword.
Result<std::vector<SearchFTSResult>> SubstringMatches(Handle& h, std::string_view lang,
                                                      const std::string& keyword) {
  std::string pattern = "%";
  pattern += EscapeLike(keyword);
  pattern += '%';
  const bool candidates = text::ValidUTF8(keyword) && text::RuneCount(keyword) >= 3;
  const bool exact = candidates && SubstringIndexIsExact(keyword);
  std::vector<Arg> args;
  std::string sql = "SELECT posts.id FROM ";
  if (candidates) {
    sql += "posts_trigram CROSS JOIN ";
    sql += exact ? models::kPostsBySearchOrder : "posts";
    sql += " ON posts.id = posts_trigram.rowid WHERE posts_trigram MATCH ? AND ";
    args.emplace_back(Phrase(keyword));
  } else {
    sql += "posts WHERE ";
  }
  sql += models::VisiblePosts{.qualified = true}.Where();
  sql += " AND LOWER(posts.lang) IN ?";
  args.emplace_back(FallbackLangs(lang));
  if (!exact) {
    sql +=
        " AND (posts.title LIKE ? ESCAPE '\\' OR posts.excerpt LIKE ? ESCAPE '\\' OR "
        "posts.content_html LIKE ? ESCAPE '\\' OR posts.slug LIKE ? ESCAPE '\\')";
    for (int i = 0; i < 4; ++i) args.emplace_back(pattern);
  }
  sql += " ORDER BY posts.published_at DESC, posts.created_at DESC, posts.id";
  std::vector<SearchFTSResult> out;
  Error err = h.Each(sql, args, [&](const Cursor& c) -> Error {
    out.push_back({static_cast<uint64_t>(c.Int(0)), 0});
    return {};
  });
  if (err) return err;
  return out;
}

std::string CacheKey(std::string_view lang, const std::string& keyword) {
  const std::string l = text::TrimSpace(lang);
  return std::to_string(l.size()) + ":" + l + keyword;
}

Result<std::shared_ptr<const SearchMatches>> FindMatches(Handle& h, std::string_view lang,
                                                         const std::string& keyword,
                                                         SearchCache* cache) {
  std::string key;
  uint64_t generation = 0;
  if (cache) {
    key = CacheKey(lang, keyword);
    if (auto hit = cache->Get(key, &generation)) return hit;
  }
  auto found = std::make_shared<SearchMatches>();
  auto index = IndexMatches(h, lang, keyword, cache ? &cache->indexed() : nullptr);
  if (!index.ok()) return index.error();
  if (!index->empty()) {
    found->from_index = true;
    found->matches = std::move(index).value();
  } else {
    auto substring = SubstringMatches(h, lang, keyword);
    if (!substring.ok()) return substring.error();
    found->matches = std::move(substring).value();
  }
  if (cache) cache->Put(key, generation, found);
  return std::shared_ptr<const SearchMatches>(std::move(found));
}

// The published posts with these ids, in their order; ids without such a
// post (unpublished or deleted since) are skipped.
Error LoadPublished(Handle& h, const std::vector<int64_t>& ids, std::vector<models::Post>& out) {
  out.clear();
  if (ids.empty()) return {};
  std::unordered_map<int64_t, size_t> rank;
  for (size_t i = 0; i < ids.size(); ++i) rank.emplace(ids[i], i);
  auto posts =
      From<models::Post>(h)
          .Where("posts.id IN ? AND " + models::VisiblePosts{.qualified = true}.Where(), ids)
          .Find();
  if (!posts.ok()) return posts.error();
  std::vector<std::optional<models::Post>> placed(ids.size());
  for (models::Post& p : *posts) {
    auto it = rank.find(p.id);
    if (it != rank.end()) placed[it->second] = std::move(p);
  }
  for (auto& p : placed) {
    if (p) out.push_back(std::move(*p));
  }
  return {};
}

bool ExactRune(char32_t r) {
  if (r < 0x80) return r != 0 && r != 'k' && r != 'K' && r != 's' && r != 'S';
  struct Range {
    char32_t first, last;
  };
  static constexpr Range kCaseless[] = {
      {0x2000, 0x206F},    // general punctuation
      {0x3000, 0x30FF},    // CJK punctuation, kana
      {0x3400, 0x4DBF},    // CJK extension A
      {0x4E00, 0x9FFF},    // CJK unified ideographs
      {0xAC00, 0xD7A3},    // Hangul syllables
      {0xF900, 0xFAFF},    // CJK compatibility ideographs
      {0xFF01, 0xFF20},    // full-width punctuation and digits
      {0xFF3B, 0xFF40},    // full-width punctuation
      {0xFF5B, 0xFF65},    // full-width and half-width punctuation
      {0x20000, 0x3FFFF},  // CJK extensions B and later
  };
  for (const Range& range : kCaseless) {
    if (r >= range.first && r <= range.last) return true;
  }
  return false;
}

}  // namespace

bool SubstringIndexIsExact(std::string_view keyword) {
  if (!text::ValidUTF8(keyword) || text::RuneCount(keyword) < 3) return false;
  while (!keyword.empty()) {
    const text::DecodedRune r = text::DecodeRune(keyword);
    if (!ExactRune(r.rune)) return false;
    keyword.remove_prefix(r.size);
  }
  return true;
}

Result<std::optional<std::vector<int64_t>>> TitleCandidates(Handle& h, std::string_view keyword,
                                                            size_t most) {
  if (HasNul(keyword) || !text::ValidUTF8(keyword) || text::RuneCount(keyword) < 3) {
    return std::optional<std::vector<int64_t>>();
  }
  std::vector<int64_t> ids;
  Error err = h.Each(
      "SELECT rowid FROM posts_trigram_title WHERE posts_trigram_title MATCH ? ORDER BY rowid "
      "LIMIT ?",
      {Arg(Phrase(keyword)), Arg(static_cast<int64_t>(most) + 1)}, [&](const Cursor& c) -> Error {
        ids.push_back(c.Int(0));
        return {};
      });
  if (err) return err;
  if (ids.size() > most) return std::optional<std::vector<int64_t>>();
  return std::optional<std::vector<int64_t>>(std::move(ids));
}

Error InitFTS5(WriteHandle& h, const std::function<void(std::string_view line)>& note) {
  if (auto res = h.Exec(kCreateIndex); !res.ok()) {
    return errors::Wrap("failed to create posts_fts virtual table: %w", res.error());
  }
  auto present = h.QueryInt(
      "SELECT count(*) FROM sqlite_master WHERE name IN ('posts_trigram', "
      "'posts_trigram_insert', 'posts_trigram_delete', 'posts_trigram_update')");
  if (!present.ok()) return errors::Wrap("failed to migrate the search index: %w", present.error());
  // Triggers from before the titles' index do not write it.
  auto titles = h.QueryInt(
      "SELECT (SELECT count(*) FROM sqlite_master WHERE name = 'posts_trigram_title') + "
      "(SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND name IN "
      "('posts_trigram_insert', 'posts_trigram_delete', 'posts_trigram_update') AND "
      "sql LIKE '%posts\\_trigram\\_title %' ESCAPE '\\')");
  if (!titles.ok()) return errors::Wrap("failed to migrate the search index: %w", titles.error());
  auto lease = h.Acquire();
  if (!lease.ok()) return lease.error();
  if (*present != 4 || *titles != 4) {
    if (Error err = MigrateSearchIndex(lease->conn(), *present != 4, note); err) {
      return errors::Wrap("failed to migrate the search index: %w", err);
    }
  }
  if (Error err = BuildSearchIndex(lease->conn(), "posts_fts_lang", kCreateLanguageIndex,
                                   "SELECT count(*) FROM posts_fts_content", "languages", note);
      err) {
    return errors::Wrap("failed to migrate the search index: %w", err);
  }
  if (Error err = BuildSearchIndex(lease->conn(), models::kSearchOrderIndex, kCreateOrderIndex,
                                   "SELECT count(*) FROM posts", "dates", note);
      err) {
    return errors::Wrap("failed to migrate the search index: %w", err);
  }
  return {};
}

Error SyncPostFTS(Handle& h, int64_t post_id, std::string_view lang, std::string_view title,
                  std::string_view plain_content) {
  auto lease = h.Acquire();
  if (!lease.ok()) return lease.error();
  Tx same(lease->conn());  // both statements on one connection
  if (auto res = same.Exec("DELETE FROM posts_fts WHERE rowid = ?;", post_id); !res.ok()) {
    return errors::Wrap(
        fmt::format("failed to delete existing FTS record for post {}: %w", post_id), res.error());
  }
  auto res = same.Exec(
      "INSERT INTO posts_fts (rowid, post_id, lang, title, plain_content) VALUES (?, ?, ?, ?, ?);",
      post_id, post_id, lang, title, plain_content);
  if (!res.ok()) {
    return errors::Wrap(fmt::format("failed to insert FTS record for post {}: %w", post_id),
                        res.error());
  }
  return {};
}

Error DeletePostFTS(Handle& h, int64_t post_id) {
  auto res = h.Exec("DELETE FROM posts_fts WHERE rowid = ?;", post_id);
  if (!res.ok()) {
    return errors::Wrap(fmt::format("failed to delete FTS record for post {}: %w", post_id),
                        res.error());
  }
  return {};
}

std::string EscapeLike(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string NormalizeSearchKeyword(std::string_view keyword, int max_runes) {
  std::string k = text::TrimSpace(keyword);
  if (k.empty()) return {};
  if (max_runes > 0 && text::RuneCount(k) > static_cast<size_t>(max_runes)) {
    k = text::TruncateRunes(k, static_cast<size_t>(max_runes));
  }
  if (k.find_first_not_of("%_\\ \t\n\r") == std::string::npos) return {};
  return k;
}

Result<FTSPage> SearchPostsFTS(Handle& h, std::string_view lang, std::string_view keyword,
                               int limit, int offset) {
  FTSPage page;
  const std::string k = NormalizeSearchKeyword(keyword, kMaxKeywordRunes);
  if (k.empty() || HasNul(k)) return page;
  auto matches = IndexMatches(h, lang, k, nullptr);
  if (!matches.ok()) return matches.error();
  page.total = static_cast<int64_t>(matches->size());
  const size_t from = std::min(matches->size(), static_cast<size_t>(ClampOffset(offset)));
  const size_t to = std::min(matches->size(), from + static_cast<size_t>(ClampLimit(limit)));
  page.results.assign(matches->begin() + static_cast<ptrdiff_t>(from),
                      matches->begin() + static_cast<ptrdiff_t>(to));
  return page;
}

Error SearchPublishedPosts(Handle& h, std::string_view lang, std::string_view keyword, int limit,
                           int offset, PostSearch& out, SearchCache* cache) {
  out = PostSearch{};
  out.keyword = NormalizeSearchKeyword(keyword, kMaxKeywordRunes);
  if (out.keyword.empty() || HasNul(out.keyword)) return {};
  limit = ClampLimit(limit);
  offset = ClampOffset(offset);

  auto found = FindMatches(h, lang, out.keyword, cache);
  if (!found.ok()) return found.error();
  // Pages of one search all come from the same set: an offset past the end
  // of the index's matches gives an empty page, never the substring search.
  const std::vector<SearchFTSResult>& matches = (*found)->matches;
  out.total = static_cast<int64_t>(matches.size());
  const size_t from = std::min(matches.size(), static_cast<size_t>(offset));
  const size_t to = std::min(matches.size(), from + static_cast<size_t>(limit));
  std::vector<int64_t> ids;
  ids.reserve(to - from);
  for (size_t i = from; i < to; ++i) ids.push_back(static_cast<int64_t>(matches[i].PostID));
  return LoadPublished(h, ids, out.posts);
}

// ---- IndexedPosts ----

std::shared_ptr<const IndexedPosts::Copy> IndexedPosts::For(const Conn::LogHeader& state) {
  std::lock_guard lock(mu_);
  if (current_ && current_->state == state) return current_;
  return nullptr;
}

std::shared_ptr<const IndexedPosts::Copy> IndexedPosts::Current() {
  std::lock_guard lock(mu_);
  return current_;
}

void IndexedPosts::Offer(std::shared_ptr<const Copy> copy, Conn& reader) {
  std::lock_guard lock(mu_);
  // Under the lock: a commit reported after this check finds the copy and
  // carries it on; one reported before it has moved the latest state.
  if (reader.LatestStamp() != copy->state) return;
  if (current_ && current_->state == copy->state && current_->changed.size() <= copy->changed.size())
    return;
  current_ = std::move(copy);
}

void IndexedPosts::Committed(const Conn::Commit& commit) {
  std::lock_guard lock(mu_);
  if (!current_) return;
  if (commit.after && current_->state == *commit.after) return;  // offered already
  if (!commit.before || !commit.after || current_->state != *commit.before ||
      current_->changed.size() + commit.rowids.size() > kMaxChanged) {
    current_.reset();
    return;
  }
  auto next = std::make_shared<Copy>(*current_);
  next->state = *commit.after;
  if (!commit.rowids.empty()) {
    std::vector<int64_t> changed;
    changed.reserve(next->changed.size() + commit.rowids.size());
    std::set_union(next->changed.begin(), next->changed.end(), commit.rowids.begin(),
                   commit.rowids.end(), std::back_inserter(changed));
    next->changed = std::move(changed);
  }
  current_ = std::move(next);
}

// ---- SearchCache ----

void SearchCache::Invalidate() {
  std::lock_guard lock(mu_);
  ++generation_;
  entries_.clear();
  held_ = 0;
}

std::shared_ptr<const SearchMatches> SearchCache::Get(const std::string& key,
                                                      uint64_t* generation) {
  std::lock_guard lock(mu_);
  *generation = generation_;
  auto it = entries_.find(key);
  if (it == entries_.end()) return nullptr;
  if (std::chrono::steady_clock::now() >= it->second.expires) {
    held_ -= it->second.matches->matches.size();
    entries_.erase(it);
    return nullptr;
  }
  return it->second.matches;
}

void SearchCache::Put(const std::string& key, uint64_t generation,
                      std::shared_ptr<const SearchMatches> m) {
  const size_t n = m->matches.size();
  if (n > limits_.max_matches || limits_.max_entries == 0) return;
  std::lock_guard lock(mu_);
  if (generation != generation_) return;  // computed from data changed since
  const auto now = std::chrono::steady_clock::now();
  if (auto it = entries_.find(key); it != entries_.end()) {
    held_ -= it->second.matches->matches.size();
    entries_.erase(it);
  }
  while (!entries_.empty() &&
         (entries_.size() >= limits_.max_entries || held_ + n > limits_.max_matches)) {
    EvictLocked(now);
  }
  held_ += n;
  entries_.emplace(key, Entry{std::move(m), now + limits_.ttl});
}

size_t SearchCache::size() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

// Drops the expired entries, or else the one that expires first.
void SearchCache::EvictLocked(std::chrono::steady_clock::time_point now) {
  auto oldest = entries_.end();
  size_t dropped = 0;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (now >= it->second.expires) {
      held_ -= it->second.matches->matches.size();
      it = entries_.erase(it);
      ++dropped;
      continue;
    }
    if (oldest == entries_.end() || it->second.expires < oldest->second.expires) oldest = it;
    ++it;
  }
  if (dropped == 0 && oldest != entries_.end()) {
    held_ -= oldest->second.matches->matches.size();
    entries_.erase(oldest);
  }
}

}  // namespace nabix::db
