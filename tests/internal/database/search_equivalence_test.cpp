// The search gives the same rows, in the same order, with the same totals as
// the queries it replaced (kept below as the reference), over a generated
// site of English, Chinese and mixed posts in several languages, with
// drafts, edits that skip the index, deleted posts and orphan index rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <random>
#include <thread>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/database/fts.h"
#include "internal/database/mapper.h"
#include "internal/platform/text/text.h"
#include "tests/internal/database/testdb.h"

namespace nabix::db {
namespace {

using testing::OpenOrDie;
using testing::TempDir;

// ---- The reference: the search as it was, two queries on each path ----
namespace reference {

// Zero and negative limits mean the default of 10, and larger ones are cut to 50, so the page {0,
// 0} asks for 10 rows and {60, 0} for 50.
int ClampLimit(int limit) {
  if (limit <= 0) return 10;
  return limit > 50 ? 50 : limit;
}

int ClampOffset(int offset) { return offset < 0 ? 0 : offset; }

// Turns the keyword into one quoted FTS5 phrase, doubling inner quotes: say "hi" becomes "say
// ""hi""". Without the quoting, keywords such as NOT OR AND ( or * would be parsed as query syntax
// and could fail instead of matching nothing.
std::string Phrase(std::string_view keyword) {
  std::string out = "\"";
  for (char c : keyword) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

struct LangFilter {
  std::string sql;
  std::vector<Arg> args;
};

// An empty language adds no condition, so rows in all languages match. Any language starting with
// zh matches only index rows marked zh or zh-cn, so a search for zh-TW does not find rows indexed
// as zh-TW. The fragment and its arguments must stay in step, as the caller appends both.
LangFilter IndexLangFilter(std::string_view lang) {
  const std::string l = text::ToLower(text::TrimSpace(lang));
  if (l.empty()) return {};
  if (l.starts_with("zh")) {
    return {" AND LOWER(posts_fts.lang) IN (?, ?)", {Arg("zh"), Arg("zh-cn")}};
  }
  return {" AND LOWER(posts_fts.lang) = ?", {Arg(l)}};
}

// The list is compared with LOWER(lang), so the lower-case entries do the matching and duplicates
// in it do no harm. Unlike IndexLangFilter, an empty language is not a wildcard here: it asks for
// posts whose language is empty.
std::vector<std::string> FallbackLangs(std::string_view lang) {
  const std::string given = text::TrimSpace(lang);
  const std::string l = text::ToLower(given);
  if (l.starts_with("zh")) return {"zh", "zh-CN", "zh-cn"};
  return {l, given};
}

// Shared by the count and the page query, so the total and the rows follow the same conditions.
// The inner join drops index rows whose post is gone, and the status test drops drafts. The MATCH
// placeholder comes first, so the phrase must be the first argument.
constexpr std::string_view kPublishedMatch =
    " FROM posts_fts JOIN posts ON posts.id = posts_fts.post_id"
    " WHERE posts_fts MATCH ? AND posts.status = 'published'";

// Counts the matches first, then reads one page of ids and ranks. An offset past the end gives a
// positive total with no results, which callers must tell apart from no match at all.
Result<FTSPage> SearchPostsFTS(Handle& h, std::string_view lang, std::string_view keyword,
                               int limit, int offset) {
  FTSPage page;
  const std::string k = NormalizeSearchKeyword(keyword, 100);
  // An empty keyword is answered with a zero total before any SQL runs.
  if (k.empty()) return page;
  const LangFilter filter = IndexLangFilter(lang);
  std::vector<Arg> args{Arg(Phrase(k))};
  args.insert(args.end(), filter.args.begin(), filter.args.end());
  auto total = h.QueryIntArgs("SELECT count(*)" + std::string(kPublishedMatch) + filter.sql, args);
  if (!total.ok()) return total.error();
  page.total = *total;
  if (page.total == 0) return page;
  // The limit and offset are appended only after the count has run, because the count query has no
  // placeholders for them.
  args.emplace_back(ClampLimit(limit));
  args.emplace_back(ClampOffset(offset));
  // A lower FTS5 rank is a better match, so ascending order puts the best first. Nothing breaks
  // ties: the order of equal ranks is left to SQLite, and the tested search must give the same
  // one.
  Error err = h.Each("SELECT posts_fts.post_id, posts_fts.rank" + std::string(kPublishedMatch) +
                         filter.sql + " ORDER BY posts_fts.rank LIMIT ? OFFSET ?",
                     args, [&](const Cursor& c) -> Error {
                       page.results.push_back({static_cast<uint64_t>(c.Int(0)), c.Real(1)});
                       return {};
                     });
  if (err) return err;
  return page;
}

// The index decides the path by its total, not by the rows of the page. Only when it matches
// nothing does the LIKE scan run, so a keyword found as a whole word never also returns posts that
// merely contain it as a substring.
Error SearchPublishedPosts(Handle& h, std::string_view lang, std::string_view keyword, int limit,
                           int offset, PostSearch& out) {
  out = PostSearch{};
  out.keyword = NormalizeSearchKeyword(keyword, 100);
  if (out.keyword.empty()) return {};
  limit = ClampLimit(limit);
  offset = ClampOffset(offset);
  auto fts = reference::SearchPostsFTS(h, lang, out.keyword, limit, offset);
  if (!fts.ok()) return fts.error();
  if (fts->total > 0) {
    out.total = fts->total;
    // A page past the end of the index matches stays empty but keeps its total. Falling through to
    // the LIKE scan here would mix the two result sets across pages.
    if (fts->results.empty()) return {};
    std::vector<int64_t> ids;
    // Maps each post id to its place in rank order, since the IN query below promises no order.
    // With ids 7, 3, 9 and rows returned as 3, 7, 9, the posts go to places 1, 0 and 2.
    std::unordered_map<int64_t, size_t> rank;
    for (const SearchFTSResult& r : fts->results) {
      rank.emplace(static_cast<int64_t>(r.PostID), ids.size());
      ids.push_back(static_cast<int64_t>(r.PostID));
    }
    // The status is tested again because this is a separate statement: a post no longer published
    // by now is not returned, and its place stays unfilled.
    auto posts =
        From<models::Post>(h).Where("posts.id IN ? AND posts.status = ?", ids, "published").Find();
    if (!posts.ok()) return posts.error();
    out.posts.resize(ids.size());
    std::vector<bool> found(ids.size(), false);
    for (models::Post& p : *posts) {
      // The query selects only ids from the list, so the lookup finds an existing entry and never
      // adds one at place 0.
      const size_t pos = rank[p.id];
      found[pos] = true;
      out.posts[pos] = std::move(p);
    }
    size_t kept = 0;
    // Closes the gaps without changing the order. With found = {true, false, true}, the post at 2
    // moves to 1 and the list is cut to two. The total keeps the index's count.
    for (size_t i = 0; i < ids.size(); ++i) {
      if (!found[i]) continue;
      if (kept != i) out.posts[kept] = std::move(out.posts[i]);
      ++kept;
    }
    out.posts.resize(kept);
    return {};
  }
  // The escaping belongs with the ESCAPE clauses below: a % or _ in the keyword has to match
  // itself, while the outer two % allow any text around it.
  std::string pattern = "%" + EscapeLike(out.keyword) + "%";
  const std::vector<std::string> langs = FallbackLangs(lang);
  // Builds a new query at each call, so the count and the page share their conditions while the
  // order, limit and offset apply to the page alone.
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
  // SQLite treats NULL as the smallest value, so posts without a published_at come last in
  // descending order. Equal dates fall to created_at, and rows equal in both have no further
  // tie-break.
  auto posts =
      query().Order("published_at DESC, created_at DESC").Limit(limit).Offset(offset).Find();
  if (!posts.ok()) return posts.error();
  out.posts = std::move(posts).value();
  return {};
}

}  // namespace reference

// ---- The generated site ----

const std::vector<std::string> kEnglish = {
    "apple",  "banana",      "system",     "systems",     "stem",    "key",
    "monkey", "sky",         "star",       "stars",       "the",     "data",
    "base",   "database",    "test",       "testing",     "page",    "café",
    "école",  "École",       "straße",     "ΣΊΣΥΦΟΣ",     "σίσυφος", "Москва",
    "москва", "İstanbul",    "istanbul",   "50%",         "100%",    "a_b",
    "a%b",    "back\\slash", "\"quoted\"", "title:hello", "K-pop",   "\u212Aelvin",
    "kelvin", "\u017Ftar",   "ＡＢＣＤ",   "ａｂｃｄ",    "abc",     "<b>bold</b>",
    "zephyr", "SQLite"};
// Joined without spaces, so keywords also arise across word borders: 数据 followed by 库存 contains
// 数据库. The punctuation marks separate some of the runs.
const std::vector<std::string> kChinese = {"数据库", "数据", "架构", "搜索", "引擎",
                                           "内容",   "管理", "你好", "世界", "量子",
                                           "纠缠",   "，",   "。",   "系统", "库存"};
// Repeated entries act as weights: half of the draws give en, and EN, fr and de get a sixth each.
// EN tests that languages are compared without regard to case.
const std::vector<std::string> kPostLangs = {"en", "en", "en", "EN", "fr", "de"};
const std::vector<std::string> kChineseLangs = {"zh-CN", "zh-CN", "zh", "zh-cn", "zh-TW"};

// Fills a database with posts and index rows drawn from a fixed seed, so a given build generates
// the same site on each run. An added, removed or moved Pick shifts every later draw, and with it
// the counts that the tests expect. The DB is borrowed and must outlive the Site.
class Site {
 public:
  explicit Site(DB& db) : db_(db), rng_(20240611) {}

  // Inserts all posts in one transaction, then edits some of them through separate writes. A
  // failed ASSERT returns only from this function, so a failure is recorded but the caller carries
  // on.
  void Build(int count) {
    ASSERT_FALSE(db_.WriteDB().Transaction([&](Tx& tx) -> Error {
      for (int i = 0; i < count; ++i) {
        if (Error e = AddPost(tx, i); e) return e;
      }
      return {};
    }));
    Mutate();
  }

 private:
  // Gives 0 to n - 1. n must not be zero, so Mutate needs at least one post to have been added.
  size_t Pick(size_t n) { return rng_() % n; }

  std::string English(int words) {
    std::string s;
    for (int i = 0; i < words; ++i) {
      if (i) s += ' ';
      s += kEnglish[Pick(kEnglish.size())];
    }
    return s;
  }

  std::string Chinese(int words) {
    std::string s;
    for (int i = 0; i < words; ++i) s += kChinese[Pick(kChinese.size())];
    return s;
  }

  // Kinds 0 to 3 are English, 4 to 6 Chinese and 7 to 9 mixed. The mixed kinds halve the word
  // count with integer division: 3 words give one of each around SQLite, and 1 word gives " SQLite
  // " alone.
  std::string Text(int kind, int words) {
    if (kind < 4) return English(words);
    if (kind < 7) return Chinese(words);
    return Chinese(words / 2) + " SQLite " + English(words / 2);
  }

  // A timestamp from a small set, so equal dates are common.
  timefmt::Time Stamp(int spread) {
    // Whole hours from one base: a spread of 40 gives at most 40 different dates, so hundreds of
    // posts must share them.
    return timefmt::FromUnix(1700000000 +
                             static_cast<int64_t>(Pick(static_cast<size_t>(spread))) * 3600);
  }

  // Writes the post and usually its index row in the same transaction. The text kind is drawn once
  // and used for title, excerpt and body, so they agree in script.
  Error AddPost(Tx& tx, int i) {
    const int kind = static_cast<int>(Pick(10));
    models::Post p;
    // Half of the kinds get a language from each list. Kind 9 is mixed text under a non-Chinese
    // language, while kinds 7 and 8 are mixed text under a Chinese one.
    p.lang = kind < 4 || kind == 9 ? kPostLangs[Pick(kPostLangs.size())]
                                   : kChineseLangs[Pick(kChineseLangs.size())];
    // Of 20 equal draws, 14 publish the post, 4 make it a draft, and pending and private get one
    // each.
    const size_t status = Pick(20);
    p.status = status < 14    ? "published"
               : status < 18  ? "draft"
               : status == 18 ? "pending"
                              : "private";
    p.type = Pick(10) == 0 ? "page" : "post";
    p.uuid = "u" + std::to_string(i);
    p.translation_group_id = p.uuid;
    p.title = Text(kind, 1 + static_cast<int>(Pick(4)));
    // The number keeps slugs apart. One in three also carries a word, so the LIKE on slug has
    // something to find.
    p.slug = "s" + std::to_string(i) + (Pick(3) == 0 ? "-" + English(1) : "");
    if (Pick(3)) p.excerpt = Text(kind, 3);
    const std::string body = Text(kind, 4 + static_cast<int>(Pick(10)));
    // The markup goes into content_html only, as the index is given the bare body. Keywords such
    // as href or class= are therefore matched by the substring path and not by the index.
    p.content_html = Pick(4) == 0 ? "<p class=\"lead\">" + body + "</p><a href=\"/x\">link</a>"
                                  : "<p>" + body + "</p>";
    // About one published post in 20 has no published_at, which exercises the place of NULL in the
    // fallback's order.
    if (p.status == "published" && Pick(20)) p.published_at = Stamp(40);
    p.created_at = Stamp(25);
    if (Error e = Create(tx, p); e) return e;
    // Recorded before the early return below, so Mutate can also pick posts that were never
    // indexed.
    ids_.push_back(p.id);
    if (Pick(20) == 0) return {};  // never indexed
    // The index keeps the language and title of the last save with a body,
    // which may differ from the post's own.
    std::string index_lang = p.lang;
    if (Pick(15) == 0) index_lang = Pick(2) ? "EN" : "zh";
    return SyncPostFTS(tx, p.id, index_lang, p.title, body);
  }

  // Eighty rounds over eight kinds of edit give each kind ten turns, less the rounds that draw a
  // post already deleted. Each edit leaves post and index agreeing or disagreeing in a different
  // way.
  void Mutate() {
    Handle& w = db_.WriteDB();
    for (int n = 0; n < 80; ++n) {
      auto post = FindByID<models::Post>(w, ids_[Pick(ids_.size())]);
      // Deleted ids stay in ids_, so a later draw may name a post that is gone.
      if (!post.ok()) continue;
      switch (n % 8) {
        case 0:  // a save without a body: the index is not told
          post->title = English(2);
          ASSERT_FALSE(Save(w, *post));
          break;
        case 6:
          post->slug = "edited-" + std::to_string(n);
          ASSERT_FALSE(Save(w, *post));
          break;
        case 7:
          post->excerpt = "revised " + Chinese(2);
          ASSERT_FALSE(Save(w, *post));
          break;
        case 1:
          // Any status other than published becomes published, so pending and private posts can
          // enter the results too. published_at is not set here, which adds published posts
          // without a date.
          post->status = post->status == "published" ? "draft" : "published";
          ASSERT_FALSE(Save(w, *post));
          break;
        case 2:
          // Writes the row directly and leaves the index as it was: zephyr is now in the post's
          // HTML, while its index row still holds the old text.
          ASSERT_FALSE(w.Exec("UPDATE posts SET content_html = ?, excerpt = NULL WHERE id = ?",
                              "<p>" + Chinese(5) + " zephyr</p>", post->id)
                           .error());
          break;
        case 3:  // deleted with its index row
          ASSERT_FALSE(DeletePostFTS(w, post->id));
          ASSERT_FALSE(DeleteByID<models::Post>(w, post->id).error());
          break;
        case 4:  // deleted, its index row left behind
          ASSERT_FALSE(DeleteByID<models::Post>(w, post->id).error());
          break;
        case 5:  // indexed again, twice
          ASSERT_FALSE(SyncPostFTS(w, post->id, post->lang, post->title, English(6)));
          ASSERT_FALSE(SyncPostFTS(w, post->id, post->lang, post->title, Text(7, 6)));
          break;
      }
    }
  }

  DB& db_;
  std::mt19937 rng_;
  std::vector<int64_t> ids_;
};

// Each keyword is run with every language and page. The literal "ab\xff" is split before "cd"
// because the hex escape would otherwise take in c and d as further digits.
const std::vector<std::string> kKeywords = {
    // English through the index: common, rare, only in drafts, phrases.
    "apple", "system", "the", "zephyr", "database", "apple banana", "  apple  ", "café", "cafe",
    "CAFÉ", "école", "ÉCOLE", "straße", "σίσυφος", "ΣΊΣΥΦΟΣ", "москва", "МОСКВА", "istanbul",
    "İstanbul", "title:hello", "NOT OR AND (", "*", "say \"hi\"", "\"quoted\"", "missingword",
    // Substrings: through the trigram index, exact or checked by LIKE.
    "stem", "yste", "tabas", "key", "onke", "elvin", "\u212Aelvin", "Kelvin", "tar", "\u017Ftar",
    "ſtar", "ＡＢＣ", "ａｂｃ", "ＢＣＤ", "ｂｃｄ", "abc", "ABC", "σίσυφ", "ΊΣΥΦ", "оскв", "ОСКВ",
    "BAN", "ANANA", "<b>", "class=", "href", "lead", "<p>", "k-pop", "K-POP", "-po", "sqlit", "QLI",
    "kelvi", "KELVI", "sta", "STA", "tars", "edited", "dited-", "revised", "evise",
    // Short keywords: scanned.
    "ab", "a", "e", "th", "é", "%", "_", "50", "s1",
    // LIKE wildcards and escapes, matched literally.
    "50%", "100%", "0%", "a_b", "a%b", "%b", "_b", "\\", "back\\slash", "k\\s", "%_\\",
    // Chinese and mixed.
    "数据库", "数据", "架构", "搜索引擎", "你好世界", "世界", "量子纠缠", "库", "据库", "，",
    "数据库 SQLite", "SQLite 数", "SQLite", "sqlite", "系统", "\u3000数据\u3000", "库存管理",
    // Not valid UTF-8.
    "\xff\xfe",
    "ab\xff"
    "cd",
    // Longer than the limit: cut to 100 characters.
    std::string(150, 'a'), std::string(30, 'x') + "数据库" + std::string(120, 'y')};

// Covers case, surrounding spaces, the zh family, the empty language that filters nothing in the
// index, and xx, which no generated post uses.
const std::vector<std::string> kLangs = {"en",    "EN", " en ", "zh-CN", "zh", "ZH",
                                         "zh-TW", "fr", "de",   "",      "xx"};

struct Page {
  int limit, offset;
};
// Beyond ordinary pages, these reach both limit clamps, a negative offset that becomes 0, and an
// offset of 1000, which lies past the end for a site of 900 posts.
const std::vector<Page> kPages = {{10, 0}, {10, 10}, {3, 1}, {0, 0}, {60, 0}, {5, -2}, {10, 1000}};

// Keeps the order of the posts, so comparing two of these lists compares the ranking as well as
// the set.
std::vector<int64_t> Ids(const PostSearch& s) {
  std::vector<int64_t> out;
  for (const auto& p : s.posts) out.push_back(p.id);
  return out;
}

std::string Show(const std::vector<int64_t>& ids) {
  std::string out;
  for (int64_t id : ids) out += std::to_string(id) + " ";
  return out;
}

// One site of 900 posts is built once and shared by the tests of this suite. They only read it: a
// test that wrote to it would change what the others see.
class SearchEquivalence : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    // The raw pointer taken by release() is owned by the suite and freed in TearDownTestSuite.
    db_ = OpenOrDie(dir_->File("cms.db"), {.report = [](std::string_view) {}}).release();
    Site(*db_).Build(900);
  }
  static void TearDownTestSuite() {
    // The database goes before the directory that holds its file.
    delete db_;
    delete dir_;
  }

  static TempDir* dir_;
  static DB* db_;
};

TempDir* SearchEquivalence::dir_ = nullptr;
DB* SearchEquivalence::db_ = nullptr;

// Runs each search four ways: the reference, the search without a cache, with an emptied cache,
// and again with the answer just stored. Each keyword meets 11 languages and 7 pages, which makes
// 77 comparisons.
TEST_F(SearchEquivalence, SameRowsOrderAndTotalsAsTheReference) {
  SearchCache cache;
  int compared = 0, from_index = 0, with_rows = 0;
  for (const std::string& keyword : kKeywords) {
    for (const std::string& lang : kLangs) {
      for (const Page& page : kPages) {
        PostSearch want, plain, cached_miss, cached_hit;
        ASSERT_FALSE(reference::SearchPublishedPosts(db_->ReadDB(), lang, keyword, page.limit,
                                                     page.offset, want));
        ASSERT_FALSE(
            SearchPublishedPosts(db_->ReadDB(), lang, keyword, page.limit, page.offset, plain));
        // Without this, the next call could be answered from an earlier search and would no longer
        // test the miss.
        cache.Invalidate();
        ASSERT_FALSE(SearchPublishedPosts(db_->ReadDB(), lang, keyword, page.limit, page.offset,
                                          cached_miss, &cache));
        // Repeats the same arguments with no change in between, so this call can be served by the
        // answer the previous one stored.
        ASSERT_FALSE(SearchPublishedPosts(db_->ReadDB(), lang, keyword, page.limit, page.offset,
                                          cached_hit, &cache));
        const std::string where = "keyword '" + keyword + "' lang '" + lang + "' limit " +
                                  std::to_string(page.limit) + " offset " +
                                  std::to_string(page.offset);
        for (const PostSearch* got : {&plain, &cached_miss, &cached_hit}) {
          ASSERT_EQ(Ids(*got), Ids(want))
              << where << "\n got: " << Show(Ids(*got)) << "\nwant: " << Show(Ids(want));
          ASSERT_EQ(got->total, want.total) << where;
          ASSERT_EQ(got->keyword, want.keyword) << where;
        }
        // The index search is also compared by itself, because the post search would hide a wrong
        // rank as long as the order came out the same.
        auto want_index =
            reference::SearchPostsFTS(db_->ReadDB(), lang, keyword, page.limit, page.offset);
        auto got_index = SearchPostsFTS(db_->ReadDB(), lang, keyword, page.limit, page.offset);
        ASSERT_TRUE(want_index.ok() && got_index.ok()) << where;
        ASSERT_EQ(got_index->total, want_index->total) << where;
        ASSERT_EQ(got_index->results.size(), want_index->results.size()) << where;
        for (size_t i = 0; i < got_index->results.size(); ++i) {
          ASSERT_EQ(got_index->results[i].PostID, want_index->results[i].PostID) << where;
          // Ranks are compared for equality, with no tolerance: the search has to arrive at the
          // same floating-point value as SQLite's rank column.
          ASSERT_EQ(got_index->results[i].Rank, want_index->results[i].Rank) << where;
        }
        ++compared;
        // Counts matches in the index even when the page itself is empty, whereas with_rows needs
        // posts on the page.
        if (want_index->total > 0) ++from_index;
        if (!want.posts.empty()) ++with_rows;
      }
    }
  }
  // The corpus reaches both paths and finds something often enough to
  // make the comparison mean something.
  EXPECT_GT(from_index, compared / 10);
  EXPECT_GT(with_rows, compared / 3);
}

// Keywords that the substring index answers alone, and ones whose matches
// LIKE must confirm, each reach the search above with rows to compare.
TEST_F(SearchEquivalence, TheCorpusReachesEverySubstringPath) {
  int exact = 0, checked = 0, scanned = 0;
  for (const std::string& keyword : kKeywords) {
    // Classified in normalized form, as that is the text the search works with.
    const std::string k = NormalizeSearchKeyword(keyword, 100);
    if (k.empty()) continue;
    bool reached = false;
    for (const char* lang : {"en", "zh-CN", "fr"}) {
      PostSearch s;
      ASSERT_FALSE(SearchPublishedPosts(db_->ReadDB(), lang, k, 10, 0, s));
      auto index = SearchPostsFTS(db_->ReadDB(), lang, k, 10, 0);
      ASSERT_TRUE(index.ok());
      // Posts found while the index finds nothing means that the rows came from the substring
      // path. One such language is enough for the keyword to count.
      if (s.total > 0 && index->total == 0) reached = true;
    }
    if (!reached) continue;
    if (SubstringIndexIsExact(k)) {
      // A trigram needs three characters, so a keyword that is not exact goes to checked only if
      // it is valid UTF-8 of at least that length. Shorter or invalid ones count as scanned. Each
      // keyword adds to one counter at most.
      ++exact;
    } else if (text::ValidUTF8(k) && text::RuneCount(k) >= 3) {
      ++checked;
    } else {
      ++scanned;
    }
  }
  EXPECT_GE(exact, 5);
  EXPECT_GE(checked, 5);
  EXPECT_GE(scanned, 3);
}

// ---- Searches between changes ----

// The copy of the index's rows that a search ranks from is carried over each
// commit of the write handle and never used for a state it does not hold.
class SearchAfterChanges : public ::testing::Test {
 protected:
  // These tests write, so each gets a database and a site of its own.
  void SetUp() override {
    db_ = OpenOrDie(dir_.File("cms.db"), {.report = [](std::string_view) {}});
    Site(*db_).Build(300);
  }

  // The search with the DB's cache (its answers emptied by the commits)
  // against the reference, over common and rare words; false on the first
  // difference.
  bool SameAsReference(const std::string& where) {
    // Six keywords, three languages and two offsets make 36 searches. Errors use EXPECT because
    // ASSERT needs a function that returns void.
    for (const char* keyword : {"the", "apple", "zephyr", "数据", "SQLite", "missingword"}) {
      for (const char* lang : {"en", "zh-CN", ""}) {
        for (const int offset : {0, 10}) {
          PostSearch want, got;
          EXPECT_FALSE(
              reference::SearchPublishedPosts(db_->ReadDB(), lang, keyword, 10, offset, want));
          EXPECT_FALSE(SearchPublishedPosts(db_->ReadDB(), lang, keyword, 10, offset, got,
                                            &db_->search_cache()));
          if (Ids(got) != Ids(want) || got.total != want.total) {
            ADD_FAILURE() << where << ": keyword '" << keyword << "' lang '" << lang
                          << "' offset " << offset << "\n got: " << Show(Ids(got)) << " of "
                          << got.total << "\nwant: " << Show(Ids(want)) << " of " << want.total;
            return false;
          }
        }
      }
    }
    return true;
  }

  // Gives the lowest matching id, or 0 if the query fails. The condition is pasted into the SQL as
  // text, so it must be a fixed fragment from this test.
  int64_t First(const std::string& where) {
    auto id = db_->ReadDB().QueryIntArgs("SELECT min(id) FROM posts WHERE " + where, {});
    EXPECT_TRUE(id.ok());
    return id.ok() ? *id : 0;
  }

  TempDir dir_;
  // Declared after dir_, so it is destroyed first and the database closes before its directory
  // goes.
  std::unique_ptr<DB> db_;
};

TEST_F(SearchAfterChanges, EveryChangeIsSeenByTheNextSearch) {
  ASSERT_TRUE(SameAsReference("before any change"));
  IndexedPosts& indexed = db_->search_cache().indexed();
  // The first round of searches must have left a copy, or the checks below would have nothing to
  // follow across commits.
  ASSERT_NE(indexed.Current(), nullptr) << "a common word keeps a copy";
  WriteHandle& w = db_->WriteDB();
  // Picks posts that are both published and in the index, so that changing one can alter the
  // results. The index's rowid is the post id.
  const std::string published = "status = 'published' AND id IN (SELECT rowid FROM posts_fts)";

  // The changes run in list order on one database, so each starts from what the earlier ones left.
  // An id of 0 skips the look into the copy's list of changed rows, but the searches are still
  // compared.
  struct Change {
    const char* name;
    std::function<int64_t()> apply;  // the post changed, or 0
    bool carried;                    // the write handle's commit carries the copy
  };
  const std::vector<Change> changes = {
      {"unpublished",
       [&] {
         const int64_t id = First(published);
         EXPECT_FALSE(w.Exec("UPDATE posts SET status = 'draft' WHERE id = ?", id).error());
         return id;
       },
       true},
      {"published",
       [&] {
         const int64_t id = First("status = 'draft' AND id IN (SELECT rowid FROM posts_fts)");
         EXPECT_FALSE(w.Exec("UPDATE posts SET status = 'published' WHERE id = ?", id).error());
         return id;
       },
       true},
      {"indexed in another language",
       [&] {
         const int64_t id = First(published + " AND lang = 'en'");
         EXPECT_FALSE(SyncPostFTS(w, id, "zh-CN", "the apple", "the apple 数据 SQLite"));
         return id;
       },
       true},
      {"indexed with a longer text",
       [&] {
         // Forty extra words change this row's length and the average length over the index.
         // FTS5's default ranking uses both, so the ranks of other posts can move too.
         const int64_t id = First(published + " AND lower(lang) LIKE 'zh%'");
         std::string body = "数据 SQLite the apple";
         for (int i = 0; i < 40; ++i) body += " banana";
         EXPECT_FALSE(SyncPostFTS(w, id, "zh-CN", "数据", body));
         return id;
       },
       true},
      {"deleted with its index row",
       [&] {
         const int64_t id = First(published);
         EXPECT_FALSE(DeletePostFTS(w, id));
         EXPECT_FALSE(DeleteByID<models::Post>(w, id).error());
         return id;
       },
       true},
      {"deleted, its index row left",
       [&] {
         const int64_t id = First(published);
         // The orphan row still counts in the index's statistics, though the join no longer
         // returns it.
         EXPECT_FALSE(DeleteByID<models::Post>(w, id).error());
         return id;
       },
       true},
      {"created and indexed",
       [&] {
         models::Post p{.uuid = "new", .lang = "en", .type = "post", .status = "published",
                        .title = "the apple", .slug = "new-post"};
         p.translation_group_id = p.uuid;
         EXPECT_FALSE(Create(w, p));
         EXPECT_FALSE(SyncPostFTS(w, p.id, "en", p.title, "the apple zephyr"));
         return p.id;
       },
       true},
      {"a commit that writes no post",
       [&] {
         EXPECT_FALSE(w.Exec("INSERT INTO options (key, value_json, autoload) VALUES ('x', '1', "
                             "0)")
                          .error());
         return int64_t{0};
       },
       true},
      {"rolled back",
       [&] {
         const int64_t id = First(published);
         // The returned error undoes both the status and the index change, so the searches
         // afterwards must match the state before them.
         Error err = w.Transaction([&](Tx& tx) -> Error {
           EXPECT_FALSE(tx.Exec("UPDATE posts SET status = 'draft' WHERE id = ?", id).error());
           EXPECT_FALSE(SyncPostFTS(tx, id, "fr", "x", "the the the"));
           return errors::Errorf("given up");
         });
         EXPECT_TRUE(err);
         return int64_t{0};
       },
       true},
      {"many posts in one transaction",
       [&] {
         EXPECT_FALSE(w.Transaction([&](Tx& tx) -> Error {
           auto r = tx.Exec(
               "UPDATE posts SET status = CASE status WHEN 'published' THEN 'draft' ELSE "
               "'published' END WHERE id % 3 = 0");
           return r.ok() ? Error() : r.error();
         }));
         return int64_t{0};
       },
       true},
      {"another connection",
       [&] {
         // Opens the same file apart from the write handle, so these commits do not pass through
         // the code that carries the copy forward.
         auto other = Conn::Open(dir_.File("cms.db"), nullptr);
         EXPECT_TRUE(other.ok());
         const int64_t id = First(published);
         EXPECT_TRUE((*other)
                         ->Exec("UPDATE posts SET status = 'private' WHERE id = " +
                                std::to_string(id))
                         .ok());
         // The next id may have no index row. The update then changes nothing and still succeeds.
         EXPECT_TRUE((*other)
                         ->Exec("UPDATE posts_fts SET lang = 'de' WHERE rowid = " +
                                std::to_string(id + 1))
                         .ok());
         return int64_t{0};
       },
       false},
  };
  for (const Change& change : changes) {
    const int64_t id = change.apply();
    if (change.carried) {
      // Looked at before the searches below, which may read a new copy and so hide that the commit
      // had dropped the old one.
      auto copy = indexed.Current();
      ASSERT_NE(copy, nullptr) << change.name;
      if (id != 0) {
        // The binary search relies on the list of changed ids being sorted.
        EXPECT_TRUE(std::binary_search(copy->changed.begin(), copy->changed.end(), id))
            << change.name;
      }
    }
    // Answers stay cached past other connections' commits, as long as they
    // live; the copy of the rows must not.
    if (!change.carried) db_->search_cache().Invalidate();
    ASSERT_TRUE(SameAsReference(change.name));
  }
  // Past its bound of changed rows a copy is read again where they changed.
  auto changed = [&] {
    auto copy = indexed.Current();
    // A missing copy gives -1, so it fails the size checks instead of passing for an empty list.
    return copy ? static_cast<int>(copy->changed.size()) : -1;
  };
  ASSERT_FALSE(w.Exec("UPDATE posts SET status = 'draft' WHERE id % 2 = 0").error());
  ASSERT_GT(changed(), 100);
  ASSERT_TRUE(SameAsReference("half the posts unpublished"));
  // The update touches every row, even those already published. The site starts with 300 posts and
  // the edits delete at most 22, so more than 256 changed ids remain.
  ASSERT_FALSE(w.Exec("UPDATE posts SET status = 'published'").error());
  ASSERT_GT(changed(), 256);
  ASSERT_TRUE(SameAsReference("every post published"));
  // An empty list shows that the search replaced the overgrown copy and did not go on ranking from
  // it.
  EXPECT_EQ(changed(), 0);
}

// Writers change posts while readers search; each reader runs its search
// and the reference in one read scope, so both read one state.
TEST_F(SearchAfterChanges, EachSearchRanksFromTheStateItReads) {
  std::vector<int64_t> ids;
  ASSERT_FALSE(db_->ReadDB().Each("SELECT rowid FROM posts_fts ORDER BY rowid", {},
                                  [&](const Cursor& c) -> Error {
                                    ids.push_back(c.Int(0));
                                    return {};
                                  }));
  std::atomic<bool> done{false};
  std::atomic<int> differences{0}, compared{0};
  std::thread writer([&] {
    WriteHandle& w = db_->WriteDB();
    // Enough changes that the copy is read again several times meanwhile.
    for (int n = 0; n < 900; ++n) {
      // Steps of seven spread successive writes over the index, wrapping round at its end.
      const int64_t id = ids[static_cast<size_t>(n * 7) % ids.size()];
      if (n % 3 == 0) {
        // A third of the 900 writes replace an index row, alternating between en and zh-CN, so
        // rows come into and leave the English reader's results. The other writes flip a post's
        // status.
        EXPECT_FALSE(SyncPostFTS(w, id, n % 2 ? "en" : "zh-CN", "the apple",
                                 std::string(static_cast<size_t>(n % 5) + 1, 'x') + " the apple"));
      } else {
        EXPECT_FALSE(w.Exec("UPDATE posts SET status = CASE status WHEN 'published' THEN "
                            "'draft' ELSE 'published' END WHERE id = ?",
                            id)
                         .error());
      }
    }
    // Set after the last write, so the readers overlap the whole run of changes.
    done = true;
  });
  auto reader = [&](const char* lang) {
    // Goes on until the writer is done and for at least 20 rounds. A skipped round also uses up
    // its turn.
    for (int i = 0; !done || i < 20; ++i) {
      ReadScope scope(db_->ReadDB(), ReadScope::Share::kWait);
      // Without a pinned state a commit could fall between the two searches and show up as a false
      // difference.
      if (!scope.pinned()) continue;
      for (const char* keyword : {"the", "apple"}) {
        // Answers are cached by the latest state, not the scope's: only this
        // reader asks for its language, so after this it finds none.
        db_->search_cache().Invalidate();
        PostSearch want, got;
        EXPECT_FALSE(reference::SearchPublishedPosts(db_->ReadDB(), lang, keyword, 10, 0, want));
        EXPECT_FALSE(SearchPublishedPosts(db_->ReadDB(), lang, keyword, 10, 0, got,
                                          &db_->search_cache()));
        ++compared;
        // Counted here and checked once after the threads have joined, so one difference does not
        // stop the run.
        if (Ids(got) != Ids(want) || got.total != want.total) ++differences;
      }
    }
  };
  std::thread english(reader, "en"), every(reader, "");
  writer.join();
  english.join();
  every.join();
  EXPECT_EQ(differences.load(), 0) << "of " << compared.load() << " searches";
  // Two readers, 20 rounds and two keywords make 80, the least number of searches when no round is
  // skipped.
  EXPECT_GE(compared.load(), 80);
}

}  // namespace
}  // namespace nabix::db
