#include "internal/database/fts.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "internal/database/mapper.h"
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

// The posts table is the content: the index stores no second copy of the
// text, and the triggers hand it the old values it needs to delete a row.
constexpr std::string_view kCreateSubstringIndex =
    "CREATE VIRTUAL TABLE posts_trigram USING fts5(title, excerpt, content_html, slug, "
    "tokenize='trigram', content='posts', content_rowid='id');";

constexpr std::string_view kSubstringTriggers[] = {
    "CREATE TRIGGER posts_trigram_insert AFTER INSERT ON posts BEGIN "
    "INSERT INTO posts_trigram (rowid, title, excerpt, content_html, slug) "
    "VALUES (NEW.id, NEW.title, NEW.excerpt, NEW.content_html, NEW.slug); END;",
    "CREATE TRIGGER posts_trigram_delete AFTER DELETE ON posts BEGIN "
    "INSERT INTO posts_trigram (posts_trigram, rowid, title, excerpt, content_html, slug) "
    "VALUES ('delete', OLD.id, OLD.title, OLD.excerpt, OLD.content_html, OLD.slug); END;",
    // A save writes every column; only a change of the indexed ones costs
    // a re-index.
    "CREATE TRIGGER posts_trigram_update AFTER UPDATE OF id, title, excerpt, content_html, slug "
    "ON posts WHEN OLD.id IS NOT NEW.id OR OLD.title IS NOT NEW.title OR OLD.excerpt IS NOT "
    "NEW.excerpt OR OLD.content_html IS NOT NEW.content_html OR OLD.slug IS NOT NEW.slug BEGIN "
    "INSERT INTO posts_trigram (posts_trigram, rowid, title, excerpt, content_html, slug) "
    "VALUES ('delete', OLD.id, OLD.title, OLD.excerpt, OLD.content_html, OLD.slug); "
    "INSERT INTO posts_trigram (rowid, title, excerpt, content_html, slug) "
    "VALUES (NEW.id, NEW.title, NEW.excerpt, NEW.content_html, NEW.slug); END;",
};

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

Error BuildSubstringIndex(Conn& conn, const std::function<void(std::string_view)>& note) {
  for (std::string_view drop :
       {"DROP TRIGGER IF EXISTS posts_trigram_insert",
        "DROP TRIGGER IF EXISTS posts_trigram_delete",
        "DROP TRIGGER IF EXISTS posts_trigram_update", "DROP TABLE IF EXISTS posts_trigram"}) {
    if (Error e = ExecOn(conn, drop); e) return e;
  }
  if (Error e = ExecOn(conn, kCreateSubstringIndex); e) return e;
  for (std::string_view trigger : kSubstringTriggers) {
    if (Error e = ExecOn(conn, trigger); e) return e;
  }
  auto posts = IntOn(conn, "SELECT count(*) FROM posts");
  if (!posts.ok()) return posts.error();
  if (*posts == 0) return {};
  if (note) {
    note(fmt::format("[Database] Search index: indexing {} posts for substring search", *posts));
  }
  return CopyInBatches(conn, "SELECT id FROM posts WHERE id > ? ORDER BY id",
                       "INSERT INTO posts_trigram (rowid, title, excerpt, content_html, slug) "
                       "SELECT id, title, excerpt, content_html, slug FROM posts WHERE id > ? AND "
                       "id <= ? ORDER BY id",
                       *posts, "posts indexed for substring search", note);
}

Error MigrateSearchIndex(Conn& conn, const std::function<void(std::string_view)>& note) {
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
    if (Error e = BuildSubstringIndex(conn, say); e) return e;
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

// Every published match of the index, best first. The index is the outer
// loop and sorts by rank itself, so each match is ranked once and the
// order (ties included) is the one a LIMIT … OFFSET page of the same
// statement would give.
Result<std::vector<SearchFTSResult>> IndexMatches(Handle& h, std::string_view lang,
                                                  const std::string& keyword) {
  const LangFilter filter = IndexLangFilter(lang);
  std::vector<Arg> args{Arg(Phrase(keyword))};
  args.insert(args.end(), filter.args.begin(), filter.args.end());
  std::vector<SearchFTSResult> out;
  bool scan_failed = false;
  Error err =
      h.Each("SELECT posts_fts.rowid, posts_fts.rank FROM posts_fts" + filter.join +
                 " CROSS JOIN posts ON posts.id = posts_fts.rowid WHERE posts_fts MATCH ? AND "
                 "posts.status = 'published'" +
                 filter.sql + " ORDER BY posts_fts.rank",
             args, [&](const Cursor& c) -> Error {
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
    sql +=
        "posts_trigram CROSS JOIN posts ON posts.id = posts_trigram.rowid WHERE posts_trigram "
        "MATCH ? AND ";
    args.emplace_back(Phrase(keyword));
  } else {
    sql += "posts WHERE ";
  }
  sql += "posts.status = ? AND LOWER(posts.lang) IN ?";
  args.emplace_back("published");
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
  auto index = IndexMatches(h, lang, keyword);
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
      From<models::Post>(h).Where("posts.id IN ? AND posts.status = ?", ids, "published").Find();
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

Error InitFTS5(WriteHandle& h, const std::function<void(std::string_view line)>& note) {
  if (auto res = h.Exec(kCreateIndex); !res.ok()) {
    return errors::Wrap("failed to create posts_fts virtual table: %w", res.error());
  }
  auto present = h.QueryInt(
      "SELECT count(*) FROM sqlite_master WHERE name IN ('posts_trigram', "
      "'posts_trigram_insert', 'posts_trigram_delete', 'posts_trigram_update')");
  if (!present.ok()) return errors::Wrap("failed to migrate the search index: %w", present.error());
  if (*present == 4) return {};
  auto lease = h.Acquire();
  if (!lease.ok()) return lease.error();
  if (Error err = MigrateSearchIndex(lease->conn(), note); err) {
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
  auto matches = IndexMatches(h, lang, k);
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
