// The full-text index and the public search.
#include "internal/database/fts.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <unordered_map>

#include <gtest/gtest.h>

#include "internal/database/mapper.h"
#include "internal/platform/text/text.h"
#include "tests/internal/database/testdb.h"

namespace nabix::db {
namespace {

using testing::OpenOrDie;
using testing::TempDir;

// Backslash, underscore and percent each gain a backslash, and a character that was just added is
// not looked at again. Escaping in separate passes would double the backslashes put in by an
// earlier one.
TEST(EscapeLike, EscapesInOnePass) {
  EXPECT_EQ(EscapeLike("a_b%c\\d"), "a\\_b\\%c\\\\d");
  // Two characters become four: the backslash turns into a pair and the percent sign gets a
  // backslash of its own.
  EXPECT_EQ(EscapeLike("\\%"), "\\\\\\%");
  EXPECT_EQ(EscapeLike("plain"), "plain");
}

// The ideographic space U+3000 is trimmed like an ASCII one, and a keyword made only of wildcards,
// backslashes and white space becomes empty. The limit counts characters, not bytes: five Chinese
// characters are 15 bytes in UTF-8, and a limit of 3 keeps three whole characters. A limit of 0
// means no limit.
TEST(NormalizeSearchKeyword, Cases) {
  struct Case {
    std::string in;
    int max;
    std::string want;
  } cases[] = {
      {"  hello  ", 100, "hello"},
      {"\u3000标题\u3000", 100, "标题"},
      {" %_\\ \t%", 100, ""},
      {"50%", 100, "50%"},
      {"", 100, ""},
      {std::string(150, 'a'), 100, std::string(100, 'a')},
      {"一二三四五", 3, "一二三"},
      {"abc", 0, "abc"},
      {"ab  %", 3, "ab "},  // cut before the wildcard check, not trimmed again
  };
  for (const Case& c : cases) EXPECT_EQ(NormalizeSearchKeyword(c.in, c.max), c.want) << c.in;
}

class SearchTest : public ::testing::Test {
 protected:
  SearchTest() : db_(OpenOrDie(dir_.File("cms.db"), {.report = [](std::string_view) {}})) {}

  // Stores a post and its index row in one transaction. `plain` goes to the full-text index and
  // `html` to the post itself, so a test can put words where only one of the two searches sees
  // them. Without `html` the body is `plain` in a paragraph. A language and slug may be used once
  // per test, since the uuid is made from the pair.
  int64_t AddPost(const std::string& slug, const std::string& lang, const std::string& status,
                  const std::string& title, const std::string& plain,
                  const std::string& html = "") {
    models::Post p;
    p.uuid = "u-" + lang + "-" + slug;
    p.translation_group_id = "g-" + slug;
    p.lang = lang;
    p.status = status;
    p.title = title;
    p.slug = slug;
    p.content_html = html.empty() ? "<p>" + plain + "</p>" : html;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this method has to
    // return the id.
    EXPECT_FALSE(db_->WriteDB().Transaction([&](Tx& tx) -> Error {
      // Create has to come first: it sets p.id, which the index row is keyed by.
      if (Error e = Create(tx, p); e) return e;
      return SyncPostFTS(tx, p.id, lang, title, plain);
    }));
    return p.id;
  }

  // Runs the public search without a cache, so every call reads the database. Any error fails the
  // test, which means that an empty result checked by a caller also stands for a query that ran.
  PostSearch Search(const std::string& lang, const std::string& keyword, int limit = 10,
                    int offset = 0) {
    PostSearch out;
    Error err = SearchPublishedPosts(db_->ReadDB(), lang, keyword, limit, offset, out);
    EXPECT_FALSE(err) << err.message();
    return out;
  }

  // Keeps the order of the results, so comparing with a list also checks the ranking when there is
  // more than one.
  static std::vector<std::string> Slugs(const PostSearch& s) {
    std::vector<std::string> out;
    for (const auto& p : s.posts) out.push_back(p.slug);
    return out;
  }

  // Declared before db_, so the directory exists when the database is opened and is removed only
  // after the database is closed.
  TempDir dir_;
  std::unique_ptr<DB> db_;
};

TEST_F(SearchTest, PhrasesWithQuotesAndOperatorsAreSafe) {
  AddPost("quote", "en", "published", "He said \"hi\" today", "nothing else");
  AddPost("colon", "en", "published", "title: hello", "x");
  EXPECT_EQ(Slugs(Search("en", "said \"hi\"")), std::vector<std::string>{"quote"});
  // As a bare FTS5 expression this would be a column filter on `title`. Taken as a phrase it is
  // the word "title" followed by "hello", which is what the stored title holds.
  EXPECT_EQ(Slugs(Search("en", "title:hello")), std::vector<std::string>{"colon"});
  // Operators without operands and an open parenthesis would be a syntax error if they reached
  // FTS5 unquoted.
  EXPECT_TRUE(Search("en", "NOT OR AND (").posts.empty());
  EXPECT_TRUE(Search("en", "*").posts.empty());
}

TEST_F(SearchTest, WildcardOnlyKeywordFindsNothing) {
  AddPost("pct", "en", "published", "100% sure", "all _ of it \\ here");
  // The post holds all three characters, yet the keyword normalizes to nothing and the search
  // gives an empty answer instead of listing every post.
  PostSearch s = Search("en", " %_\\ ");
  EXPECT_TRUE(s.posts.empty());
  EXPECT_EQ(s.total, 0);
  EXPECT_EQ(s.keyword, "");
  // A percent sign inside a real keyword is matched literally by the fallback.
  AddPost("fifty", "en", "published", "Offer", "offer", "<p>Save 50% now</p>");
  // The decoy for the test below. Both posts have only "offer" in the index, so the fallback has
  // to read the HTML; there an unescaped percent sign would match any text after "50", and "500"
  // would be found too.
  AddPost("fiftyish", "en", "published", "Offer", "offer", "<p>Save 500 now</p>");
  PostSearch pct = Search("en", "50%");
  EXPECT_EQ(Slugs(pct), std::vector<std::string>{"fifty"});
}

TEST_F(SearchTest, ChineseInsideALongerRunIsFoundByTheFallback) {
  AddPost("cn", "zh-CN", "published", "你好世界", "你好世界欢迎");
  // The unicode61 tokenizer makes one token of an unbroken run of Chinese characters, so the two
  // characters in the middle of the title are not a word the index knows.
  EXPECT_EQ(SearchPostsFTS(db_->ReadDB(), "zh-CN", "世界", 10, 0)->total, 0);
  PostSearch s = Search("zh-CN", "世界");
  EXPECT_EQ(Slugs(s), std::vector<std::string>{"cn"});
  EXPECT_EQ(s.total, 1);
  // Every Chinese variant searches "zh" and "zh-CN" rows.
  EXPECT_EQ(Slugs(Search("zh-TW", "你好世界")), std::vector<std::string>{"cn"});
  // The language code is compared without regard to case.
  EXPECT_EQ(Slugs(Search("ZH", "你好世界")), std::vector<std::string>{"cn"});
}

TEST_F(SearchTest, DraftsAreNeverFound) {
  // AddPost indexes drafts as well, so it is the search that has to leave them out, both in the
  // index and in the fallback that follows when the index has no match.
  AddPost("draft", "en", "draft", "Secret plans", "secret");
  PostSearch s = Search("en", "secret");
  EXPECT_TRUE(s.posts.empty());
  EXPECT_EQ(s.total, 0);
  AddPost("pub", "en", "published", "Secret published", "secret");
  s = Search("en", "secret");
  EXPECT_EQ(Slugs(s), std::vector<std::string>{"pub"});
  EXPECT_EQ(s.total, 1);  // the draft is not counted
}

TEST_F(SearchTest, TotalAndPagesCountOnlyPublishedMatches) {
  // Nine posts match the word and three of them are published. Filtering by status after counting
  // or paging would give a total of 9, or pages with gaps.
  for (int i = 0; i < 6; ++i) {
    AddPost("d" + std::to_string(i), "en", "draft", "apple draft", "apple");
  }
  for (int i = 0; i < 3; ++i) {
    AddPost("p" + std::to_string(i), "en", "published", "apple pie", "apple");
  }
  PostSearch first = Search("en", "apple", 2, 0);
  EXPECT_EQ(first.total, 3);
  EXPECT_EQ(first.posts.size(), 2u);
  // Three matches at two per page leave one for the second page.
  PostSearch second = Search("en", "apple", 2, 2);
  EXPECT_EQ(second.total, 3);
  ASSERT_EQ(second.posts.size(), 1u);
  // The order has to be the same from one query to the next, or a post could show on both pages
  // while another is never shown.
  for (const auto& p : first.posts) EXPECT_NE(p.slug, second.posts[0].slug);
  // Past the end: empty page from the index, never a switch to the fallback.
  PostSearch past = Search("en", "apple", 2, 10);
  EXPECT_TRUE(past.posts.empty());
  EXPECT_EQ(past.total, 3);
}

TEST_F(SearchTest, LanguageFilterAndFolding) {
  AddPost("en1", "en", "published", "Café culture", "coffee");
  AddPost("de1", "de", "published", "Café kultur", "kaffee");
  // The unicode61 tokenizer strips the accent from "Café" when indexing and does the same to
  // keywords, so "cafe" finds it. The German post matches too and is dropped by the language
  // filter alone.
  EXPECT_EQ(Slugs(Search("EN", "cafe")), std::vector<std::string>{"en1"});
  EXPECT_EQ(SearchPostsFTS(db_->ReadDB(), "", "cafe", 10, 0)->total, 2);  // no filter
}

TEST_F(SearchTest, LimitsAreClamped) {
  // Sixty posts are more than the largest page, so the upper clamp shows in the page size.
  for (int i = 0; i < 60; ++i) {
    AddPost("m" + std::to_string(i), "en", "published", "many", "many");
  }
  // A limit of 0 becomes the default of 10, and 500 is cut to 50. A negative offset still gives a
  // full page, and the total stays 60 whatever the page size.
  EXPECT_EQ(Search("en", "many", 0).posts.size(), 10u);
  EXPECT_EQ(Search("en", "many", 500).posts.size(), 50u);
  EXPECT_EQ(Search("en", "many", 5, -3).posts.size(), 5u);
  EXPECT_EQ(Search("en", "many").total, 60);
}

TEST_F(SearchTest, SyncReplacesTheRowAndDeleteRemovesIt) {
  const int64_t id = AddPost("s", "en", "published", "first", "first");
  // Called without a transaction and with other words than AddPost indexed. The old row has to go
  // first, or the post would be found by both its old and new words.
  ASSERT_FALSE(SyncPostFTS(db_->WriteDB(), id, "en", "second", "second"));
  EXPECT_EQ(*db_->ReadDB().QueryInt("SELECT count(*) FROM posts_fts WHERE post_id = ?", id), 1);
  // The rowid is the post id, so the row of a post can be found by key; post_id itself is
  // UNINDEXED and would need a scan.
  EXPECT_EQ(*db_->ReadDB().QueryInt("SELECT post_id FROM posts_fts WHERE rowid = ?", id), id);
  EXPECT_EQ(SearchPostsFTS(db_->ReadDB(), "en", "first", 10, 0)->total, 0);
  EXPECT_EQ(SearchPostsFTS(db_->ReadDB(), "en", "second", 10, 0)->total, 1);
  ASSERT_FALSE(DeletePostFTS(db_->WriteDB(), id));
  EXPECT_EQ(*db_->ReadDB().QueryInt("SELECT count(*) FROM posts_fts"), 0);
}

// SQLite reads bound text only up to a NUL: a keyword with one must find
// nothing rather than fail (an unterminated phrase) or match every post
// (a LIKE pattern cut to "%").
TEST_F(SearchTest, AKeywordWithANulFindsNothing) {
  AddPost("any", "en", "published", "anything at all", "anything");
  // The lengths are given because a string built from a bare literal stops at the first NUL;
  // "any", the NUL and "thing" make 9 bytes. Cut at its NUL, this keyword would be "any" and match
  // the post as a substring.
  for (const std::string& keyword : {std::string("\0", 1), std::string(" \0 ", 3),
                                     std::string("any\0thing", 9), std::string("\0%", 2)}) {
    PostSearch s;
    Error err = SearchPublishedPosts(db_->ReadDB(), "en", keyword, 10, 0, s);
    EXPECT_FALSE(err) << err.message();
    EXPECT_TRUE(s.posts.empty());
    EXPECT_EQ(s.total, 0);
    // The index is also asked directly, because the public search could hide an odd answer from it
    // behind the fallback.
    auto index = SearchPostsFTS(db_->ReadDB(), "en", keyword, 10, 0);
    ASSERT_TRUE(index.ok()) << index.error().message();
    EXPECT_EQ(index->total, 0);
  }
}

TEST_F(SearchTest, SubstringIndexFollowsEditsAndDeletes) {
  const int64_t id = AddPost("first-slug", "zh-CN", "published", "标题", "正文");
  // The keyword begins and ends inside words, so only a substring search can find it, and it is in
  // the slug alone.
  EXPECT_EQ(Slugs(Search("zh-CN", "irst-sl")), std::vector<std::string>{"first-slug"});
  // Plain SQL with no sync call: the triggers on posts have to bring the substring index up to
  // date.
  ASSERT_FALSE(
      db_->WriteDB()
          .Exec("UPDATE posts SET slug = 'second-slug', excerpt = '新的摘要内容' WHERE id = ?", id)
          .error());
  EXPECT_TRUE(Search("zh-CN", "irst-sl").posts.empty());
  EXPECT_EQ(Slugs(Search("zh-CN", "econd-sl")), std::vector<std::string>{"second-slug"});
  // Three characters are the least that a trigram index can match.
  EXPECT_EQ(Slugs(Search("zh-CN", "摘要内")), std::vector<std::string>{"second-slug"});
  ASSERT_FALSE(DeleteByID<models::Post>(db_->WriteDB(), id).error());
  EXPECT_TRUE(Search("zh-CN", "econd-sl").posts.empty());
  // With rank 1 the FTS5 integrity check also compares an external-content index with its content
  // table, so an entry left behind by the update or the delete makes this statement fail.
  auto check = db_->WriteDB().Exec(
      "INSERT INTO posts_trigram (posts_trigram, rank) VALUES ('integrity-check', 1)");
  EXPECT_TRUE(check.ok()) << check.error().message();
}

// The titles' index gives every post whose title or slug may hold the
// keyword, of any status, and nothing from the body; it declines a keyword
// it cannot narrow or one too many posts may hold, and follows edits.
TEST_F(SearchTest, TitleCandidatesComeFromTitlesAndSlugsOnly) {
  const int64_t notes = AddPost("first-notes", "en", "published", "Server notes", "plain");
  const int64_t draft = AddPost("draft", "en", "draft", "server draft", "plain");
  const int64_t kelvin = AddPost("k-sign", "en", "published", "\u212Aelvin", "plain");
  AddPost("fourth", "en", "published", "Other", "server in the body");
  using Ids = std::optional<std::vector<int64_t>>;
  // An empty list and no list are different answers: the first says that no post can match, the
  // second that the index declined and the caller has to search another way.
  auto candidates = [&](std::string_view keyword, size_t most = 10) {
    auto got = TitleCandidates(db_->ReadDB(), keyword, most);
    EXPECT_TRUE(got.ok()) << got.error().message();
    return got.ok() ? *got : Ids();
  };
  // The candidates are a superset. The Kelvin sign folds to "k" in the tokenizer but not in LIKE,
  // so a caller still has to test each post. `most` is inclusive: two posts match "server", so 2
  // gives both and 1 gives no list. Fewer than three characters, a NUL or invalid UTF-8 are
  // declined as well.
  struct Case {
    std::string keyword;
    size_t most;
    Ids want;
  } cases[] = {
      {"server", 10, std::vector<int64_t>{notes, draft}},
      {"SERVER", 10, std::vector<int64_t>{notes, draft}},
      {"irst-no", 10, std::vector<int64_t>{notes}},
      {"kel", 10, std::vector<int64_t>{kelvin}},  // folded wider than LIKE
      {"body", 10, std::vector<int64_t>{}},
      {"server", 2, std::vector<int64_t>{notes, draft}},
      {"server", 1, Ids()},  // more than `most`
      {"se", 10, Ids()},
      {std::string("ser\0ver", 7), 10, Ids()},
      {"ser\xff\xfe", 10, Ids()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(candidates(c.keyword, c.most), c.want) << c.keyword << " most " << c.most;
  }

  auto& w = db_->WriteDB();
  ASSERT_FALSE(w.Exec("UPDATE posts SET title = 'Renamed' WHERE id = ?", notes).error());
  // The word now stands in the body of the draft too, which must neither add an entry nor disturb
  // the one from its title.
  ASSERT_FALSE(w.Exec("UPDATE posts SET content_html = '<p>server</p>' WHERE id = ?", draft).error());
  EXPECT_EQ(candidates("server"), Ids(std::vector<int64_t>{draft}));
  EXPECT_EQ(candidates("renamed"), Ids(std::vector<int64_t>{notes}));
  // Only the title changed, but the update replaces the whole entry, so the slug has to be written
  // again with it.
  EXPECT_EQ(candidates("irst-no"), Ids(std::vector<int64_t>{notes}));
  ASSERT_FALSE(DeleteByID<models::Post>(w, draft).error());
  EXPECT_EQ(candidates("server"), Ids(std::vector<int64_t>{}));
  auto check = w.Exec(
      "INSERT INTO posts_trigram_title (posts_trigram_title, rank) VALUES ('integrity-check', 1)");
  EXPECT_TRUE(check.ok()) << check.error().message();
}

// The cache of the DB answers a repeated search, and is emptied by every
// committed change to posts or to the index, but not by a rolled-back one
// or by writes elsewhere.
TEST_F(SearchTest, TheDBCacheIsEmptiedByCommittedPostChanges) {
  const int64_t id = AddPost("cached", "en", "published", "cached words", "cached words");
  SearchCache& cache = db_->search_cache();
  auto search = [&] {
    PostSearch out;
    EXPECT_FALSE(SearchPublishedPosts(db_->ReadDB(), "en", "cached", 10, 0, out, &cache));
    return out;
  };
  EXPECT_EQ(search().total, 1);
  EXPECT_EQ(cache.size(), 1u);

  // Returning an error from the function rolls the transaction back. The update has already run by
  // then, so clearing the cache at the time of the write, and not at the commit, would show in the
  // size below.
  const Error kAbort = errors::New("abort");
  EXPECT_TRUE(db_->WriteDB().Transaction([&](Tx& tx) -> Error {
    if (auto r = tx.Exec("UPDATE posts SET status = 'draft' WHERE id = ?", id); !r.ok()) {
      return r.error();
    }
    return kAbort;
  }));
  EXPECT_EQ(cache.size(), 1u);
  models::Option opt{.key = "unrelated", .value_json = {"1"}};
  ASSERT_FALSE(Create(db_->WriteDB(), opt));
  EXPECT_EQ(cache.size(), 1u);

  // Done with plain SQL, so the cache has to notice the change to the table itself and cannot rely
  // on helpers such as Save or SyncPostFTS.
  ASSERT_FALSE(db_->WriteDB().Exec("UPDATE posts SET status = 'draft' WHERE id = ?", id).error());
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(search().total, 0);  // the substring search, which finds nothing either
  ASSERT_FALSE(
      db_->WriteDB().Exec("UPDATE posts SET status = 'published' WHERE id = ?", id).error());
  EXPECT_EQ(search().total, 1);
  // This writes only to the index and leaves the posts table alone; it has to empty the cache all
  // the same.
  ASSERT_FALSE(SyncPostFTS(db_->WriteDB(), id, "en", "other", "other"));
  EXPECT_EQ(cache.size(), 0u);
  // Asks the index directly, since the post's own title still reads "cached words" and the
  // fallback of the public search would find it.
  EXPECT_EQ(SearchPostsFTS(db_->ReadDB(), "en", "cached", 10, 0)->total, 0);
}

TEST(SearchCache, KeepsAnswersForTheirTimeAndWithinItsBounds) {
  // Builds an answer with n matches. Their number is what counts towards max_matches.
  auto matches = [](size_t n) {
    auto m = std::make_shared<SearchMatches>();
    m->matches.resize(n);
    return m;
  };
  uint64_t gen = 0;
  {
    SearchCache cache;
    // A miss writes the current generation to `gen`, and Put takes it back to tell whether the
    // cache was invalidated while the search ran.
    EXPECT_EQ(cache.Get("a", &gen), nullptr);
    cache.Put("a", gen, matches(3));
    EXPECT_EQ(cache.Get("a", &gen)->matches.size(), 3u);
    // A search that began before an invalidation does not store its answer.
    uint64_t before = 0;
    cache.Get("b", &before);
    // Drops "a" and moves to a new generation, so the Put below arrives with an outdated one and
    // is ignored.
    cache.Invalidate();
    cache.Put("b", before, matches(1));
    EXPECT_EQ(cache.Get("b", &gen), nullptr);
    EXPECT_EQ(cache.Get("a", &gen), nullptr);
  }
  {
    // With a lifetime of zero an answer has expired by the time it is asked for.
    SearchCache cache({.ttl = std::chrono::milliseconds(0)});
    cache.Put("a", 0, matches(1));
    EXPECT_EQ(cache.Get("a", &gen), nullptr);
  }
  {
    // Generation 0 is the current one in a cache that has not been invalidated, so the literal 0
    // is accepted here.
    SearchCache cache({.max_entries = 2, .max_matches = 10});
    cache.Put("a", 0, matches(1));
    cache.Put("b", 0, matches(1));
    cache.Put("c", 0, matches(1));
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_EQ(cache.Get("a", &gen), nullptr);  // the oldest went
    cache.Put("big", 0, matches(11));          // larger than the whole cache
    EXPECT_EQ(cache.Get("big", &gen), nullptr);
    // "b" and "c" hold one match each, so adding 9 would make 11 matches in three entries.
    // Dropping "b" leaves 1 + 9 = 10 matches in two entries, which is exactly both limits.
    cache.Put("d", 0, matches(9));  // makes room by dropping the oldest
    EXPECT_EQ(cache.Get("d", &gen)->matches.size(), 9u);
    EXPECT_EQ(cache.Get("b", &gen), nullptr);
    EXPECT_EQ(cache.size(), 2u);
  }
}

// Exact means that the trigram index finds the same posts as LIKE, so its matches need no second
// check. That takes at least three characters, valid UTF-8 without a NUL, and no character that
// the tokenizer folds more widely than LIKE. "k" and "s" fail because the Kelvin sign and the long
// s fold to them; "é" and full-width letters fail because they have another case that LIKE keeps
// apart.
TEST(SubstringIndexIsExact, Cases) {
  struct Case {
    std::string keyword;
    bool exact;
  } cases[] = {
      {"数据库", true},        {"abc", true},     {"50%", true},
      {"a_b", true},           {"<p>", true},     {"数据 SQL", false},  // S
      {"key", false},          {"sky", false},    {"ab", false},
      {"数据", false},         {"ＡＢＣ", false}, {"，。！", true},
      {"café", false},         {"ab\xff", false}, {std::string("ab\0", 3), false},
      {"\u2014\u2026x", true},
  };
  for (const Case& c : cases) EXPECT_EQ(SubstringIndexIsExact(c.keyword), c.exact) << c.keyword;
}

// The claim above rests on how this SQLite's trigram tokenizer folds case:
// for every character the keyword may hold, the characters folding to the
// same one must be exactly those LIKE takes as equal (itself, and the other
// case of an ASCII letter).
TEST(SubstringIndexIsExact, AgreesWithTheTrigramCaseFolding) {
  TempDir dir;
  auto conn = Conn::Open(dir.File("fold.db"), nullptr);
  ASSERT_TRUE(conn.ok());
  // The instance form of fts5vocab gives a row for each occurrence of a term, with its token
  // offset. The trigram tokenizer starts one token at each character, so that offset is also the
  // position of the character in the document.
  ASSERT_FALSE((*conn)
                   ->Exec("CREATE VIRTUAL TABLE folds USING fts5(x, tokenize='trigram', "
                          "content=''); CREATE VIRTUAL TABLE fold_terms USING "
                          "fts5vocab(folds, 'instance');")
                   .error());
  std::vector<char32_t> chars;
  std::string doc;
  for (char32_t c = 1; c < 0x40000; ++c) {
    // Surrogates are not characters and have no valid UTF-8 form. Leaving them out of both `chars`
    // and `doc` keeps the positions in the two equal.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    chars.push_back(c);
    text::AppendRune(doc, c);
  }
  const Value args[] = {Value(doc)};
  ASSERT_FALSE((*conn)->Exec("INSERT INTO folds (rowid, x) VALUES (1, ?)", args).error());
  std::unordered_map<char32_t, std::vector<char32_t>> by_fold;
  std::unordered_map<char32_t, char32_t> fold;
  ASSERT_FALSE((*conn)->Each("SELECT term, offset FROM fold_terms", {}, [&](const Cursor& c) {
    // The first character of a trigram is the folded form of the character at its offset, which
    // `chars` gives back unfolded.
    const char32_t f = text::DecodeRune(c.Text(0)).rune;
    const char32_t from = chars[static_cast<size_t>(c.Int(1))];
    fold[from] = f;
    by_fold[f].push_back(from);
    return Error();
  }));
  // N characters make N - 2 trigrams, so a complete map has exactly one entry more than this
  // bound.
  ASSERT_GT(fold.size(), chars.size() - 3);  // the last two start no trigram
  int exact = 0;
  for (char32_t c : chars) {
    std::string keyword;
    // Three copies make the keyword long enough and let the answer depend on this character alone.
    for (int i = 0; i < 3; ++i) text::AppendRune(keyword, c);
    if (!SubstringIndexIsExact(keyword) || !fold.contains(c)) continue;
    ++exact;
    std::vector<char32_t> like{c};
    // The range test comes first because isalpha is undefined for values that do not fit an
    // unsigned char.
    if (c < 0x80 && std::isalpha(static_cast<int>(c))) {
      like.push_back(std::islower(static_cast<int>(c)) ? c - 32 : c + 32);
    }
    // For "a" both lists are "A" and "a". For "k" this one would also hold the Kelvin sign, so the
    // test fails if "k" is ever called exact.
    std::vector<char32_t> same = by_fold[fold[c]];
    std::sort(same.begin(), same.end());
    std::sort(like.begin(), like.end());
    EXPECT_EQ(same, like) << "U+" << std::hex << static_cast<uint32_t>(c);
  }
  // Guards against a check that passes because nearly every character was declined and skipped.
  EXPECT_GT(exact, 100000);
}

// A database from before the substring index: posts_fts rows numbered in
// the order they were written, the same post twice (an older and a newer
// row) and a row whose post id is not a number; no posts_trigram.
void MakeOldIndex(const std::string& path, int posts) {
  {
    // The inner scope closes this database before the file is opened again below to be taken back
    // to the old layout.
    auto db = OpenOrDie(path, {.report = [](std::string_view) {}});
    ASSERT_FALSE(db->WriteDB().Transaction([&](Tx& tx) -> Error {
      for (int i = 1; i <= posts; ++i) {
        models::Post p{.uuid = "u" + std::to_string(i),
                       .translation_group_id = "g" + std::to_string(i),
                       .lang = "en",
                       .status = "published",
                       .title = "Post " + std::to_string(i),
                       .slug = "old-post-" + std::to_string(i),
                       .content_html = "<p>body</p>"};
        if (Error e = Create(tx, p); e) return e;
      }
      return {};
    }));
  }
  auto conn = Conn::Open(path, nullptr);
  ASSERT_TRUE(conn.ok());
  Tx tx(**conn);
  ASSERT_FALSE(tx.Exec("DROP TRIGGER posts_trigram_insert; DROP TRIGGER posts_trigram_delete; "
                       "DROP TRIGGER posts_trigram_update; DROP TABLE posts_trigram; DROP TABLE "
                       "posts_fts; CREATE VIRTUAL TABLE posts_fts USING fts5(post_id UNINDEXED, "
                       "lang UNINDEXED, title, plain_content, tokenize='unicode61');")
                   .error());
  // The first row written, so it gets rowid 1, the same as its post id. A migration that kept rows
  // whose numbers already agree would keep this stale text.
  ASSERT_FALSE(tx.Exec("INSERT INTO posts_fts (post_id, lang, title, plain_content) VALUES (1, "
                       "'en', 'Post 1', 'stale words')")
                   .error());
  // Written backwards so that rowids and post ids disagree: with 2500 posts, post 2500 gets rowid
  // 2 and post 1 gets 2501. With the stale row and the odd one the table holds `posts` + 2 rows.
  for (int i = posts; i >= 1; --i) {
    ASSERT_FALSE(tx.Exec("INSERT INTO posts_fts (post_id, lang, title, plain_content) VALUES (?, "
                         "'en', ?, ?)",
                         i, "Post " + std::to_string(i), i == 1 ? "newest words" : "words")
                     .error());
  }
  ASSERT_FALSE(tx.Exec("INSERT INTO posts_fts (post_id, lang, title, plain_content) VALUES "
                       "('x', 'en', 'odd', 'odd')")
                   .error());
}

TEST(SearchIndexMigration, KeysTheIndexByPostIDAndBuildsTheSubstringIndexOnce) {
  TempDir dir;
  const std::string path = dir.File("cms.db");
  // More than two thousand posts, so that the progress lines for 1000 and 2000 rows appear.
  MakeOldIndex(path, 2500);
  std::vector<std::string> lines;
  {
    auto db = OpenOrDie(path, {.report = [&](std::string_view l) { lines.emplace_back(l); }});
    auto& r = db->ReadDB();
    // Of the 2502 old rows, the older one of post 1 and the one without a numeric id are gone.
    EXPECT_EQ(*r.QueryInt("SELECT count(*) FROM posts_fts"), 2500);
    // IS NOT also counts a row whose post_id is NULL, which <> would pass over.
    EXPECT_EQ(*r.QueryInt("SELECT count(*) FROM posts_fts WHERE rowid IS NOT post_id"), 0);
    EXPECT_EQ(
        r.QueryRow("SELECT plain_content FROM posts_fts WHERE rowid = 1")->Text("plain_content"),
        "newest words");
    EXPECT_EQ(SearchPostsFTS(r, "en", "stale", 10, 0)->total, 0);
    EXPECT_EQ(SearchPostsFTS(r, "en", "newest", 10, 0)->total, 1);
    PostSearch s;
    // Starts inside a word of the slug, so the answer has to come from the new substring index.
    ASSERT_FALSE(SearchPublishedPosts(r, "en", "d-post-1234", 10, 0, s));
    ASSERT_EQ(s.posts.size(), 1u);
    EXPECT_EQ(s.posts[0].slug, "old-post-1234");
    EXPECT_EQ(*r.QueryInt("SELECT count(*) FROM sqlite_master WHERE name = 'posts_fts_rekey'"), 0);
  }
  auto has = [&](const std::string& part) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
  };
  EXPECT_TRUE(has("keying 2502 rows by post id")) << ::testing::PrintToString(lines);
  EXPECT_TRUE(has("1000 of 2500 rows keyed by post id"));
  EXPECT_TRUE(has("2000 of 2500 posts indexed for substring search"));
  EXPECT_TRUE(has("Search index migrated in "));
  EXPECT_TRUE(has("indexing the languages of 2500 rows"));
  EXPECT_TRUE(has("languages indexed in "));

  lines.clear();
  // A second start must find nothing to do; any reported line would mean that work was repeated.
  auto again = OpenOrDie(path, {.report = [&](std::string_view l) { lines.emplace_back(l); }});
  EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);
}

// A database whose substring triggers predate the titles' index gets it at
// the next start, filled from the posts it holds, and the search index is
// not built again.
TEST(SearchIndexMigration, GivesTheTitlesTheirIndexOnce) {
  TempDir dir;
  const std::string path = dir.File("cms.db");
  MakeOldIndex(path, 3);
  { auto db = OpenOrDie(path, {.report = [](std::string_view) {}}); }
  {
    auto conn = Conn::Open(path, nullptr);
    ASSERT_TRUE(conn.ok());
    Tx tx(**conn);
    // The triggers come back under the same names but write to posts_trigram alone, so nothing
    // feeds the titles' index until the next start puts new ones in place.
    ASSERT_FALSE(
        tx.Exec("DROP TRIGGER posts_trigram_insert; DROP TRIGGER posts_trigram_delete; "
                "DROP TRIGGER posts_trigram_update; DROP TABLE posts_trigram_title; "
                "CREATE TRIGGER posts_trigram_insert AFTER INSERT ON posts BEGIN INSERT INTO "
                "posts_trigram (rowid, title, excerpt, content_html, slug) VALUES (NEW.id, "
                "NEW.title, NEW.excerpt, NEW.content_html, NEW.slug); END; "
                "CREATE TRIGGER posts_trigram_delete AFTER DELETE ON posts BEGIN INSERT INTO "
                "posts_trigram (posts_trigram, rowid, title, excerpt, content_html, slug) VALUES "
                "('delete', OLD.id, OLD.title, OLD.excerpt, OLD.content_html, OLD.slug); END; "
                "CREATE TRIGGER posts_trigram_update AFTER UPDATE OF title ON posts BEGIN "
                "INSERT INTO posts_trigram (posts_trigram, rowid, title, excerpt, content_html, "
                "slug) VALUES ('delete', OLD.id, OLD.title, OLD.excerpt, OLD.content_html, "
                "OLD.slug); INSERT INTO posts_trigram (rowid, title, excerpt, content_html, slug) "
                "VALUES (NEW.id, NEW.title, NEW.excerpt, NEW.content_html, NEW.slug); END;")
            .error());
  }
  std::vector<std::string> lines;
  {
    auto db = OpenOrDie(path, {.report = [&](std::string_view l) { lines.emplace_back(l); }});
    auto ids = TitleCandidates(db->ReadDB(), "d-post-2", 10);
    ASSERT_TRUE(ids.ok());
    EXPECT_EQ(*ids, std::optional<std::vector<int64_t>>(std::vector<int64_t>{2}));
    PostSearch s;
    ASSERT_FALSE(SearchPublishedPosts(db->ReadDB(), "en", "d-post-3", 10, 0, s));
    EXPECT_EQ(s.posts.size(), 1u);
    // Added after the migration, so it is found only if the triggers now write to the titles'
    // index as well.
    models::Post p{.uuid = "u-new", .translation_group_id = "g-new", .lang = "en",
                   .status = "draft", .title = "Fresh title", .slug = "fresh"};
    ASSERT_FALSE(Create(db->WriteDB(), p));
    ids = TitleCandidates(db->ReadDB(), "fresh t", 10);
    ASSERT_TRUE(ids.ok());
    EXPECT_EQ(*ids, std::optional<std::vector<int64_t>>(std::vector<int64_t>{p.id}));
  }
  auto has = [&](const std::string& part) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
  };
  EXPECT_TRUE(has("indexing the titles and slugs of 3 posts")) << ::testing::PrintToString(lines);
  EXPECT_TRUE(has("Search index migrated in "));
  // This line is reported when the substring index is filled, which must not happen again here.
  EXPECT_FALSE(has("for substring search"));

  lines.clear();
  auto again = OpenOrDie(path, {.report = [&](std::string_view l) { lines.emplace_back(l); }});
  EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);
}

TEST(SearchIndexMigration, AFailureLeavesTheDatabaseAsItWas) {
  TempDir dir;
  const std::string path = dir.File("cms.db");
  MakeOldIndex(path, 3);
  {
    auto conn = Conn::Open(path, nullptr);
    ASSERT_TRUE(conn.ok());
    // Takes the name of one of the new index's own tables.
    ASSERT_TRUE((*conn)->Exec("CREATE TABLE posts_trigram_data (x)").ok());
  }
  auto db = InitDB(path, {.report = [](std::string_view) {}});
  ASSERT_FALSE(db.ok());
  EXPECT_TRUE(db.error().message().starts_with(
      "failed to initialize FTS5: failed to migrate the search index: "))
      << db.error().message();
  auto conn = Conn::Open(path, nullptr);
  ASSERT_TRUE(conn.ok());
  Tx tx(**conn);
  // The three posts plus the stale and the odd row: the old index is back with its duplicates, and
  // the query below finds no half-built table or trigger.
  EXPECT_EQ(*tx.QueryInt("SELECT count(*) FROM posts_fts"), 5);
  EXPECT_EQ(*tx.QueryInt("SELECT count(*) FROM sqlite_master WHERE name IN ('posts_trigram', "
                         "'posts_fts_rekey', 'posts_trigram_insert')"),
            0);
}

TEST_F(SearchTest, ErrorsAreWrapped) {
  ASSERT_FALSE(db_->WriteDB().Exec("DROP TABLE posts_fts").error());
  // No post 7 is needed: removing the old row is the first step, and it fails on the absent table.
  Error err = SyncPostFTS(db_->WriteDB(), 7, "en", "t", "p");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with("failed to delete existing FTS record for post 7: "))
      << err.message();
  auto s = SearchPostsFTS(db_->ReadDB(), "en", "x", 10, 0);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().message().starts_with("counting FTS search results failed: "));
  PostSearch out;
  // A failing index is reported and does not lead to the fallback, which is for searches without a
  // match. The trimmed keyword is set even then.
  EXPECT_TRUE(SearchPublishedPosts(db_->ReadDB(), "en", "  x  ", 10, 0, out));
  EXPECT_EQ(out.keyword, "x");
}

}  // namespace
}  // namespace nabix::db
