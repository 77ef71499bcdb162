// The full-text index and the public search.
#include "internal/database/fts.h"

#include <gtest/gtest.h>

#include "internal/database/mapper.h"
#include "tests/internal/database/testdb.h"

namespace nabix::db {
namespace {

using testing::OpenOrDie;
using testing::TempDir;

TEST(EscapeLike, EscapesInOnePass) {
  EXPECT_EQ(EscapeLike("a_b%c\\d"), "a\\_b\\%c\\\\d");
  EXPECT_EQ(EscapeLike("\\%"), "\\\\\\%");
  EXPECT_EQ(EscapeLike("plain"), "plain");
}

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
    EXPECT_FALSE(db_->WriteDB().Transaction([&](Tx& tx) -> Error {
      if (Error e = Create(tx, p); e) return e;
      return SyncPostFTS(tx, p.id, lang, title, plain);
    }));
    return p.id;
  }

  PostSearch Search(const std::string& lang, const std::string& keyword, int limit = 10,
                    int offset = 0) {
    PostSearch out;
    Error err = SearchPublishedPosts(db_->ReadDB(), lang, keyword, limit, offset, out);
    EXPECT_FALSE(err) << err.message();
    return out;
  }

  static std::vector<std::string> Slugs(const PostSearch& s) {
    std::vector<std::string> out;
    for (const auto& p : s.posts) out.push_back(p.slug);
    return out;
  }

  TempDir dir_;
  std::unique_ptr<DB> db_;
};

TEST_F(SearchTest, PhrasesWithQuotesAndOperatorsAreSafe) {
  AddPost("quote", "en", "published", "He said \"hi\" today", "nothing else");
  AddPost("colon", "en", "published", "title: hello", "x");
  EXPECT_EQ(Slugs(Search("en", "said \"hi\"")), std::vector<std::string>{"quote"});
  EXPECT_EQ(Slugs(Search("en", "title:hello")), std::vector<std::string>{"colon"});
  EXPECT_TRUE(Search("en", "NOT OR AND (").posts.empty());
  EXPECT_TRUE(Search("en", "*").posts.empty());
}

TEST_F(SearchTest, WildcardOnlyKeywordFindsNothing) {
  AddPost("pct", "en", "published", "100% sure", "all _ of it \\ here");
  PostSearch s = Search("en", " %_\\ ");
  EXPECT_TRUE(s.posts.empty());
  EXPECT_EQ(s.total, 0);
  EXPECT_EQ(s.keyword, "");
  // A percent sign inside a real keyword is matched literally by the fallback.
  AddPost("fifty", "en", "published", "Offer", "offer", "<p>Save 50% now</p>");
  AddPost("fiftyish", "en", "published", "Offer", "offer", "<p>Save 500 now</p>");
  PostSearch pct = Search("en", "50%");
  EXPECT_EQ(Slugs(pct), std::vector<std::string>{"fifty"});
}

TEST_F(SearchTest, ChineseInsideALongerRunIsFoundByTheFallback) {
  AddPost("cn", "zh-CN", "published", "你好世界", "你好世界欢迎");
  EXPECT_EQ(SearchPostsFTS(db_->ReadDB(), "zh-CN", "世界", 10, 0)->total, 0);
  PostSearch s = Search("zh-CN", "世界");
  EXPECT_EQ(Slugs(s), std::vector<std::string>{"cn"});
  EXPECT_EQ(s.total, 1);
  // Every Chinese variant searches "zh" and "zh-CN" rows.
  EXPECT_EQ(Slugs(Search("zh-TW", "你好世界")), std::vector<std::string>{"cn"});
  EXPECT_EQ(Slugs(Search("ZH", "你好世界")), std::vector<std::string>{"cn"});
}

TEST_F(SearchTest, DraftsAreNeverFound) {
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
  for (int i = 0; i < 6; ++i) {
    AddPost("d" + std::to_string(i), "en", "draft", "apple draft", "apple");
  }
  for (int i = 0; i < 3; ++i) {
    AddPost("p" + std::to_string(i), "en", "published", "apple pie", "apple");
  }
  PostSearch first = Search("en", "apple", 2, 0);
  EXPECT_EQ(first.total, 3);
  EXPECT_EQ(first.posts.size(), 2u);
  PostSearch second = Search("en", "apple", 2, 2);
  EXPECT_EQ(second.total, 3);
  ASSERT_EQ(second.posts.size(), 1u);
  for (const auto& p : first.posts) EXPECT_NE(p.slug, second.posts[0].slug);
  // Past the end: empty page from the index, never a switch to the fallback.
  PostSearch past = Search("en", "apple", 2, 10);
  EXPECT_TRUE(past.posts.empty());
  EXPECT_EQ(past.total, 3);
}

TEST_F(SearchTest, LanguageFilterAndFolding) {
  AddPost("en1", "en", "published", "Café culture", "coffee");
  AddPost("de1", "de", "published", "Café kultur", "kaffee");
  EXPECT_EQ(Slugs(Search("EN", "cafe")), std::vector<std::string>{"en1"});
  EXPECT_EQ(SearchPostsFTS(db_->ReadDB(), "", "cafe", 10, 0)->total, 2);  // no filter
}

TEST_F(SearchTest, LimitsAreClamped) {
  for (int i = 0; i < 60; ++i) {
    AddPost("m" + std::to_string(i), "en", "published", "many", "many");
  }
  EXPECT_EQ(Search("en", "many", 0).posts.size(), 10u);
  EXPECT_EQ(Search("en", "many", 500).posts.size(), 50u);
  EXPECT_EQ(Search("en", "many", 5, -3).posts.size(), 5u);
  EXPECT_EQ(Search("en", "many").total, 60);
}

TEST_F(SearchTest, SyncReplacesTheRowAndDeleteRemovesIt) {
  const int64_t id = AddPost("s", "en", "published", "first", "first");
  ASSERT_FALSE(SyncPostFTS(db_->WriteDB(), id, "en", "second", "second"));
  EXPECT_EQ(*db_->ReadDB().QueryInt("SELECT count(*) FROM posts_fts WHERE post_id = ?", id), 1);
  EXPECT_EQ(SearchPostsFTS(db_->ReadDB(), "en", "first", 10, 0)->total, 0);
  EXPECT_EQ(SearchPostsFTS(db_->ReadDB(), "en", "second", 10, 0)->total, 1);
  ASSERT_FALSE(DeletePostFTS(db_->WriteDB(), id));
  EXPECT_EQ(*db_->ReadDB().QueryInt("SELECT count(*) FROM posts_fts"), 0);
}

TEST_F(SearchTest, ErrorsAreWrapped) {
  ASSERT_FALSE(db_->WriteDB().Exec("DROP TABLE posts_fts").error());
  Error err = SyncPostFTS(db_->WriteDB(), 7, "en", "t", "p");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with("failed to delete existing FTS record for post 7: "))
      << err.message();
  auto s = SearchPostsFTS(db_->ReadDB(), "en", "x", 10, 0);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().message().starts_with("counting FTS search results failed: "));
  PostSearch out;
  EXPECT_TRUE(SearchPublishedPosts(db_->ReadDB(), "en", "  x  ", 10, 0, out));
  EXPECT_EQ(out.keyword, "x");
}

}  // namespace
}  // namespace nabix::db
