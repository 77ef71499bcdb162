#include "internal/database/fts.h"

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

// The index's language condition with its parameters; empty for none.
struct LangFilter {
  std::string sql;
  std::vector<Arg> args;
};

LangFilter IndexLangFilter(std::string_view lang) {
  const std::string l = text::ToLower(text::TrimSpace(lang));
  if (l.empty()) return {};
  if (l.starts_with("zh")) {
    return {" AND LOWER(posts_fts.lang) IN (?, ?)", {Arg("zh"), Arg("zh-cn")}};
  }
  return {" AND LOWER(posts_fts.lang) = ?", {Arg(l)}};
}

std::vector<std::string> FallbackLangs(std::string_view lang) {
  const std::string given = text::TrimSpace(lang);
  const std::string l = text::ToLower(given);
  if (l.starts_with("zh")) return {"zh", "zh-CN", "zh-cn"};
  return {l, given};
}

// Published matches only: the index may hold drafts and rows of deleted posts.
constexpr std::string_view kPublishedMatch =
    " FROM posts_fts JOIN posts ON posts.id = posts_fts.post_id"
    " WHERE posts_fts MATCH ? AND posts.status = 'published'";

}  // namespace

Error InitFTS5(Handle& h) {
  auto res = h.Exec(
      "CREATE VIRTUAL TABLE IF NOT EXISTS posts_fts USING fts5(post_id UNINDEXED, lang "
      "UNINDEXED, title, plain_content, tokenize='unicode61');");
  if (!res.ok()) return errors::Wrap("failed to create posts_fts virtual table: %w", res.error());
  return {};
}

Error SyncPostFTS(Handle& h, int64_t post_id, std::string_view lang, std::string_view title,
                  std::string_view plain_content) {
  auto lease = h.Acquire();
  if (!lease.ok()) return lease.error();
  Tx same(lease->conn());  // both statements on one connection
  if (auto res = same.Exec("DELETE FROM posts_fts WHERE post_id = ?;", post_id); !res.ok()) {
    return errors::Wrap(
        fmt::format("failed to delete existing FTS record for post {}: %w", post_id), res.error());
  }
  auto res =
      same.Exec("INSERT INTO posts_fts (post_id, lang, title, plain_content) VALUES (?, ?, ?, ?);",
                post_id, lang, title, plain_content);
  if (!res.ok()) {
    return errors::Wrap(fmt::format("failed to insert FTS record for post {}: %w", post_id),
                        res.error());
  }
  return {};
}

Error DeletePostFTS(Handle& h, int64_t post_id) {
  auto res = h.Exec("DELETE FROM posts_fts WHERE post_id = ?;", post_id);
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
  if (k.empty()) return page;
  const LangFilter filter = IndexLangFilter(lang);
  std::vector<Arg> args{Arg(Phrase(k))};
  args.insert(args.end(), filter.args.begin(), filter.args.end());

  auto total = h.QueryIntArgs("SELECT count(*)" + std::string(kPublishedMatch) + filter.sql, args);
  if (!total.ok()) return errors::Wrap("counting FTS search results failed: %w", total.error());
  page.total = *total;
  if (page.total == 0) return page;

  args.emplace_back(ClampLimit(limit));
  args.emplace_back(ClampOffset(offset));
  bool scan_failed = false;
  Error err = h.Each("SELECT posts_fts.post_id, posts_fts.rank" + std::string(kPublishedMatch) +
                         filter.sql + " ORDER BY posts_fts.rank LIMIT ? OFFSET ?",
                     args, [&](const Cursor& c) -> Error {
                       if (c.kind(0) != Kind::kInteger) {
                         scan_failed = true;
                         return errors::Errorf("post_id {} is not an integer", c.Text(0));
                       }
                       page.results.push_back({static_cast<uint64_t>(c.Int(0)), c.Real(1)});
                       return {};
                     });
  if (err) {
    return errors::Wrap(scan_failed ? "scanning FTS search row failed: %w"
                                    : "executing FTS search query failed: %w",
                        err);
  }
  return page;
}

Error SearchPublishedPosts(Handle& h, std::string_view lang, std::string_view keyword, int limit,
                           int offset, PostSearch& out) {
  out = PostSearch{};
  out.keyword = NormalizeSearchKeyword(keyword, kMaxKeywordRunes);
  if (out.keyword.empty()) return {};
  limit = ClampLimit(limit);
  offset = ClampOffset(offset);

  auto fts = SearchPostsFTS(h, lang, out.keyword, limit, offset);
  if (!fts.ok()) return fts.error();

  if (fts->total > 0) {
    // Published matches exist: this page comes from the index, even if it is
    // empty (an offset past the end), so pages never switch to another set.
    out.total = fts->total;
    if (fts->results.empty()) return {};
    std::vector<int64_t> ids;
    std::unordered_map<int64_t, size_t> rank;
    for (const SearchFTSResult& r : fts->results) {
      rank.emplace(static_cast<int64_t>(r.PostID), ids.size());
      ids.push_back(static_cast<int64_t>(r.PostID));
    }
    auto posts =
        From<models::Post>(h).Where("posts.id IN ? AND posts.status = ?", ids, "published").Find();
    if (!posts.ok()) return posts.error();
    out.posts.resize(ids.size());
    std::vector<bool> found(ids.size(), false);
    for (models::Post& p : *posts) {
      const size_t pos = rank[p.id];
      found[pos] = true;
      out.posts[pos] = std::move(p);
    }
    // A post unpublished between the two reads is skipped.
    size_t kept = 0;
    for (size_t i = 0; i < ids.size(); ++i) {
      if (!found[i]) continue;
      if (kept != i) out.posts[kept] = std::move(out.posts[i]);
      ++kept;
    }
    out.posts.resize(kept);
    return {};
  }

  // Nothing publishable in the index: substring search.
  std::string pattern = "%";
  pattern += EscapeLike(out.keyword);
  pattern += '%';
  const std::vector<std::string> langs = FallbackLangs(lang);
  auto query = [&] {
    return From<models::Post>(h).Where(
        "status = ? AND LOWER(lang) IN ? AND (title LIKE ? ESCAPE '\\' OR excerpt LIKE ? ESCAPE "
        "'\\' OR content_html LIKE ? ESCAPE '\\' OR slug LIKE ? ESCAPE '\\')",
        "published", langs, pattern, pattern, pattern, pattern);
  };
  auto total = query().Count();
  if (!total.ok()) return total.error();
  out.total = *total;
  if (out.total == 0) return {};
  auto posts =
      query().Order("published_at DESC, created_at DESC").Limit(limit).Offset(offset).Find();
  if (!posts.ok()) return posts.error();
  out.posts = std::move(posts).value();
  return {};
}

}  // namespace nabix::db
