/*
 * Checks the functions that templates call, from translations and post listings to permalinks,
 * asset URLs and injected HTML, against a seeded site database. The fixture writes two themes,
 * seeds the rows and builds a Manager; a test then looks a function up in the active theme's map
 * and calls it with template values. Many tests change rows, options or an index and ask again, so
 * the order of steps within a test matters. The later ones cover what a RenderScope remembers
 * during a render and what is kept between renders, measured against calls without a scope. A few
 * plain tests need no site at all.
 */
#include <atomic>
#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/theme/engine.h"
#include "internal/theme/helpers.h"
#include "tests/internal/theme/fixture.h"
#include "tests/internal/theme/theme_files.h"
#include "tests/support/expect_ok.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_site.h"

namespace nabix::theme {
namespace {

using tmpl::Value;

// Pairs of path and text. The "only_" keys exist in one file apiece, so the answer tells which
// locale gave it. "fmt_one" is the singular of "fmt"; "bare_one" has no plain "bare" beside it,
// and "blank_one" is empty, for the two edge cases of counting.
constexpr const char* kLocales[][2] = {
    {"locales/zh-CN.toml", "greet = \"你好\"\nonly_zhcn = \"简\"\nfmt = \"共 %d 篇\"\n"},
    {"locales/zh.toml", "greet = \"你好(zh)\"\nonly_zh = \"中\"\n"},
    {"locales/en.toml",
     "greet = \"Hello\"\nonly_en = \"E\"\nempty = \"\"\nfmt = \"%d posts\"\nfmt_one = \"%d post\"\n"
     "bare_one = \"%d alone\"\nblank = \"%d blanks\"\nblank_one = \"\"\n"},
    {"locales/fr.toml", "greet = \"Bonjour\"\nfmt = \"%d articles\"\nfmt_one = \"%d article\"\n"},
};

// The framework builds a new fixture for every test, so a test may delete rows, drop an index or
// switch themes without disturbing the next.
class HelpersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::map<std::string, std::string> files;
    for (const auto& [path, text] : kLocales) files[path] = text;
    // The version is a string here and a float in the "floaty" theme, a difference ThemeAssetURLs
    // depends on.
    files["theme.toml"] = "name = \"T\"\n[config]\nversion = \"1.2\"\n";
    themetest::WriteTheme(site_.themes_dir(), "default", files);
    themetest::WriteTheme(site_.themes_dir(), "floaty",
                          {{"theme.toml", "[config]\nversion = 1.2\n"}});
    seeded_ = themetest::SeedSite(site_.db());
    auto mgr = NewManager(site_.themes_dir(), "default", &site_.db(), &site_.options(), nullptr);
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with a null
    // mgr_.
    ASSERT_OK(mgr);
    mgr_ = std::move(*mgr);
  }

  // Calls the bound function `name`.
  Value Call(const std::string& name, std::vector<Value> args) {
    // Asked for on each call, so after ActivateTheme the functions of the newly active theme
    // answer.
    auto theme = mgr_->GetActiveTheme();
    const Value& fn = theme->functions.at(name);
    // No context is passed, so no render scope takes part and the answer reflects the rows as they
    // are now. Tests that change the database between two calls rely on this.
    auto out = fn.as_function()->Call(args);
    EXPECT_TRUE(out.ok()) << name;
    // A failed call is reported above and yields none, so the test goes on to its own comparison.
    return out.ok() ? *out : Value();
  }

  // AsPost also brings in a listed post's stored body. A test that has to see the post as it was
  // listed must use AsPostHead.
  std::vector<std::string> Titles(const Value& list) {
    std::vector<std::string> out;
    for (const Value& v : list.as_list()) out.push_back(AsPost(v)->title);
    return out;
  }

  std::vector<int64_t> Ids(const Value& list) {
    std::vector<int64_t> out;
    for (const Value& v : list.as_list()) out.push_back(AsPost(v)->id);
    return out;
  }

  // Gives none for a draft or a page, since get_post finds published posts alone. Other tests use
  // that to skip such rows.
  Value Post(int64_t id) { return Call("get_post", {Value(id)}); }

  testsupport::LogCapture log_;
  testsupport::TestSite site_;
  themetest::Seeded seeded_;
  // Declared last and so destroyed first, before the site whose database and options it was given
  // pointers to.
  std::unique_ptr<Manager> mgr_;
};

TEST_F(HelpersTest, RegistersTheTwentyFiveFunctionsInOrder) {
  std::vector<std::string> names;
  // The four dependencies are null: registering just hands over names and functions and must not
  // touch them yet. The order of the names is compared too, so a new helper has to be added at its
  // place in this list.
  RegisterHelpers([&](std::string name, tmpl::Function) { names.push_back(name); }, nullptr,
                  nullptr, nullptr, nullptr);
  EXPECT_EQ(names, (std::vector<std::string>{"t",
                                             "get_recent_posts",
                                             "get_posts_by_category",
                                             "get_pages",
                                             "get_categories",
                                             "get_tags",
                                             "get_translations",
                                             "permalink",
                                             "category_url",
                                             "hook_head",
                                             "hook_footer",
                                             "site_verification_meta",
                                             "home_url",
                                             "get_languages",
                                             "theme_asset",
                                             "tag_url",
                                             "get_posts_by_tag",
                                             "get_prev_post",
                                             "get_next_post",
                                             "get_related_posts",
                                             "get_post",
                                             "get_page",
                                             "get_child_pages",
                                             "get_repo_files",
                                             "get_repo_file"}));
}

TEST_F(HelpersTest, TranslationFallsBackThroughChineseAndEnglish) {
  // The asked locale is tried first, then zh, zh-CN and en, and last the key itself is returned.
  // For "only_en" in French the first three miss and the fourth answers. "EN" has no file of that
  // exact name, so it falls through to zh and does not reach the English text.
  struct Case {
    std::string lang, key, want;
  } cases[] = {
      {"en", "greet", "Hello"},       {"fr", "greet", "Bonjour"},
      {"fr", "only_zh", "中"},         // fr misses it: zh
      {"fr", "only_zhcn", "简"},       // then zh-CN
      {"fr", "only_en", "E"},          // then en
      {"fr", "missing", "missing"},    // then the key
      {"zh-TW", "greet", "你好(zh)"},  // a zh language tries zh first
      {"zh-CN", "greet", "你好"},      // the exact locale wins
      {"en", "empty", "empty"},        // an empty entry is no hit, and nowhere else
      {"EN", "greet", "你好(zh)"},     // locale names keep their case
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Call("t", {Value(c.lang), Value(c.key)}).ToText(), c.want) << c.lang << " " << c.key;
  }
  // The value after the key fills the text's placeholder: "%d posts" with 3 gives "3 posts".
  EXPECT_EQ(Call("t", {Value("en"), Value("fmt"), Value(3)}).ToText(), "3 posts");
  EXPECT_EQ(Call("t", {Value("zh-CN"), Value("fmt"), Value(7)}).ToText(), "共 7 篇");
  // A locale text is a format only for the engine's own formatter.
  EXPECT_EQ(Call("t", {Value("en"), Value("greet"), Value(1)}).ToText(), "Hello%!(EXTRA int=1)");
}

// A count picks the locale's singular text where its language writes one.
TEST_F(HelpersTest, TranslationCountsTakeTheLocalesSingular) {
  // The fallback first settles which locale holds the plain key; the count then chooses between
  // that text and its "_one" form. For "de" neither a German file nor zh has "fmt", so zh-CN
  // answers, and having no singular it uses its one form. "bare" is found nowhere, so the key
  // itself becomes the text and the count is appended as an extra argument.
  struct Case {
    std::string lang, key;
    Value count;
    std::string want;
  } cases[] = {
      {"en", "fmt", Value(1), "1 post"},
      {"en", "fmt", Value(0), "0 posts"},
      {"en", "fmt", Value(2), "2 posts"},
      {"en", "fmt", Value(-1), "-1 posts"},
      {"en", "fmt", Value(11), "11 posts"},
      {"fr", "fmt", Value(0), "0 article"},  // French counts 0 in the singular
      {"fr", "fmt", Value(1), "1 article"},
      {"fr", "fmt", Value(2), "2 articles"},
      {"zh-CN", "fmt", Value(1), "共 1 篇"},  // no singular text: the one form
      {"zh-TW", "fmt", Value(1), "共 1 篇"},
      {"de", "fmt", Value(1), "共 1 篇"},               // the fallback locale's texts
      {"en", "bare", Value(1), "bare%!(EXTRA int=1)"},  // a singular alone is no hit
      {"en", "blank", Value(1), "1 blanks"},            // an empty singular is none
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Call("t", {Value(c.lang), Value(c.key), c.count}).ToText(), c.want)
        << c.lang << " " << c.key << " " << c.count.ToText();
  }
}

TEST_F(HelpersTest, OptionsListSetsLimitAndLanguageInAnyOrder) {
  // Arguments are told apart by kind and not by position: a number is the limit, a text the
  // language.
  auto a = Titles(Call("get_recent_posts", {Value(2), Value("zh-CN")}));
  auto b = Titles(Call("get_recent_posts", {Value("zh-CN"), Value(2)}));
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, (std::vector<std::string>{"发布第一个版本", "多语言站点的搭建"}));
  // The seed holds four Chinese posts and one English one, which explains the sizes: 5 without a
  // language, 4 for a code of the Chinese family, 1 for English. A limit out of range is not an
  // error; it falls back to the default.
  struct Case {
    std::vector<Value> args;
    size_t want;
  } cases[] = {
      {{}, 5},                    // default 10, five posts
      {{Value(0)}, 5},            // 0: the default
      {{Value(500)}, 5},          // above 50: the default
      {{Value(2.9)}, 2},          // a float truncates
      {{Value(1), Value(3)}, 3},  // the later wins
      {{Value("en")}, 1},
      {{Value("zh-CN"), Value("en")}, 1},       // the later language wins
      {{Value("   ")}, 0},                      // a blank language matches nothing
      {{Value("zh-hant")}, 4},                  // the Chinese family
      {{Value(true), Value(tmpl::List{})}, 5},  // other kinds are ignored
  };
  for (const auto& c : cases) {
    // Compares sizes alone; which posts are picked is checked in the tests on a mixed site.
    EXPECT_EQ(Call("get_recent_posts", c.args).as_list().size(), c.want);
  }
}

TEST(ThemeLang, CandidatesHomeURLsAndLanguageList) {
  // One Chinese code stands for the whole family, in lower case and in this order, whichever
  // member was asked for. Other codes are trimmed, lowered and stand for themselves.
  EXPECT_EQ(ExpandThemeLangCandidates(" zh-TW "),
            (std::vector<std::string>{"zh", "zh-cn", "zh-tw", "zh-hk", "zh-hans", "zh-hant"}));
  EXPECT_EQ(ExpandThemeLangCandidates(" EN "), (std::vector<std::string>{"en"}));
  // A blank language has no candidates, which is why a listing asked for one comes back empty.
  EXPECT_TRUE(ExpandThemeLangCandidates("   ").empty());

  // The default language lives at "/", as does a code of the same family: zh-TW is at "/" when
  // zh-CN is the default. Blanks and case are ignored in the comparison, and the prefix is written
  // in lower case, so "EN" beside zh-CN gives "/en".
  struct URLCase {
    std::string lang, def, want;
  } urls[] = {{"zh-TW", "zh-CN", "/"}, {"EN", "zh-CN", "/en"}, {"", "en", "/"},
              {" en ", "EN", "/"},     {"zh", "en", "/zh"},    {"ja", "zh", "/ja"}};
  for (const auto& c : urls) EXPECT_EQ(HomeURLFor(c.lang, c.def), c.want) << c.lang;

  // Flattens the options into one string of "code=name@url", with a star after the name of the
  // default, so a single comparison covers order, names and URLs.
  auto codes = [](const std::vector<LangOption>& opts) {
    std::string out;
    for (const auto& o : opts) {
      out += o.code + "=" + o.name + (o.is_default ? "*" : "") + "@" + o.home_url + " ";
    }
    return out;
  };
  // zh-Hans drops out beside zh-CN, while zh-TW stays although both have "/" as their home.
  EXPECT_EQ(codes(LanguageOptions("[\"zh-CN\",\"zh-TW\",\"zh-Hans\"]", "zh-CN")),
            "zh-CN=简体中文*@/ zh-TW=繁體中文@/ ");
  // The comma form with stray blanks and an empty item must give the same list as the JSON array
  // above.
  EXPECT_EQ(codes(LanguageOptions(" zh-CN, zh-TW ,,zh-Hans ", "zh-CN")),
            "zh-CN=简体中文*@/ zh-TW=繁體中文@/ ");
  // An empty setting falls back to a built-in list of seven languages, with the default one first.
  EXPECT_EQ(codes(LanguageOptions("", "en")),
            "en=English*@/ zh=简体中文@/zh ja=日本語@/ja ko=한국어@/ko de=Deutsch@/de "
            "fr=Français@/fr es=Español@/es ");
  // The second "EN" is dropped as a repeat of "en". A code without a known name is shown as it
  // stands, keeping its capitals, while its URL is lowered to "/pt-br".
  EXPECT_EQ(codes(LanguageOptions("en,pt-BR,EN", "en")), "en=English*@/ pt-BR=pt-BR@/pt-br ");
}

TEST_F(HelpersTest, ThemeAssetURLs) {
  // The leading slash is dropped so that the path joins cleanly, and the version from the theme's
  // config is added as a query, so a new version changes the URL.
  EXPECT_EQ(Call("theme_asset", {Value("/css/style.css")}).ToText(),
            "/themes/default/assets/css/style.css?v=1.2");
  // Blanks around the path are trimmed and backslashes become slashes before the leading one is
  // dropped.
  EXPECT_EQ(Call("theme_asset", {Value(" \\js\\a.js ")}).ToText(),
            "/themes/default/assets/js/a.js?v=1.2");
  ASSERT_OK(mgr_->ActivateTheme("floaty"));  // version = 1.2 is a float: no version
  // Both leading slashes go, and the URL names the theme that was just activated.
  EXPECT_EQ(Call("theme_asset", {Value("//css/style.css")}).ToText(),
            "/themes/floaty/assets/css/style.css");
}

TEST_F(HelpersTest, IdOrSlugLookups) {
  int64_t first = seeded_.post_ids[0];
  // A whole number, or a text that holds one, is looked up as an ID, other text as a slug. A float
  // is refused even when it equals an ID, and "about" exists but is a page, so get_post does not
  // return it.
  struct Case {
    Value key;
    std::string want;  // title, or "" for none
  } cases[] = {
      {Value(first), "欢迎使用 Orvane"},
      {Value(" " + std::to_string(first) + " "), "欢迎使用 Orvane"},
      {Value("post-2"), "为读者而设计的排版"},
      {Value(static_cast<double>(first)), ""},  // a float is no id
      {Value(" "), ""},
      {Value("about"), ""},  // a page, not a post
  };
  for (const auto& c : cases) {
    Value got = Call("get_post", {c.key});
    EXPECT_EQ(got.is_none() ? "" : AsPost(got)->title, c.want) << c.key.ToText();
  }
  EXPECT_EQ(AsPost(Call("get_page", {Value("about")}))->id, seeded_.about_page);
  // The post exists in Chinese, so a filter on English hides it.
  EXPECT_TRUE(Call("get_post", {Value("post-2"), Value("en")}).is_none());
  EXPECT_FALSE(Call("get_post", {Value("post-2"), Value("  ")}).is_none());  // blank: no filter
  Value file = Call("get_repo_file", {Value("orvane-linux")});
  ASSERT_FALSE(file.is_none());
  // The size is kept in bytes: 18 MiB is 18874368.
  EXPECT_EQ(file.as_record()->Member("FileSize")->as_int(), 18 * 1024 * 1024);
  EXPECT_EQ(Call("get_repo_files", {Value("5")}).as_list().size(), 2u);  // numbers only
}

TEST_F(HelpersTest, NeighboursAndRelatedPosts) {
  const auto& ids = seeded_.post_ids;
  // Indexes into post_ids, which run from the oldest to the newest. The post at index 1 has 0
  // before it and 2 after it; the first has no predecessor and the last no successor.
  struct Case {
    size_t index;
    std::optional<size_t> prev, next;
  } cases[] = {{0, std::nullopt, 1}, {1, 0, 2}, {3, 2, std::nullopt}};
  // A lambda because the same table runs twice: now, and again at the end after the index has been
  // dropped.
  auto neighbours = [&](std::string_view how) {
    for (const auto& c : cases) {
      Value post = Post(ids[c.index]);
      Value prev = Call("get_prev_post", {post});
      Value next = Call("get_next_post", {post});
      // -1 stands for "none" on both sides, as no row has a negative ID.
      EXPECT_EQ(prev.is_none() ? -1 : AsPost(prev)->id, c.prev ? ids[*c.prev] : -1)
          << c.index << how;
      EXPECT_EQ(next.is_none() ? -1 : AsPost(next)->id, c.next ? ids[*c.next] : -1)
          << c.index << how;
    }
  };
  neighbours("");
  // The neighbour functions need the post itself; its slug as text gives none.
  EXPECT_TRUE(Call("get_prev_post", {Value("post-1")}).is_none());

  // Neighbours are listed without their bodies: each read the stored body,
  // meta and JSON the moment a view asks, and agree with get_post.
  Value big = Post(ids[1]);
  // The successor of the first post is the second, so this value and big are one row read in two
  // ways, once through a listing and once whole.
  Value after = Call("get_next_post", {Post(ids[0])});
  ASSERT_FALSE(after.is_none());
  for (const char* field : {"ContentHTML", "Meta", "ContentJSON", "Title", "CreatedAt"}) {
    EXPECT_EQ(after.as_record()->Member(field)->ToText(), big.as_record()->Member(field)->ToText())
        << field;
  }
  // Summary is a function on the record, so it has to be called before its text can be compared.
  EXPECT_EQ(after.as_record()->Member("Summary")->as_function()->Call({})->ToText(),
            big.as_record()->Member("Summary")->as_function()->Call({})->ToText());
  // Writing the record as JSON also has to bring in the parts the listing left unread, or the two
  // dumps would differ.
  EXPECT_EQ(after.as_record()->ToJSON()->dump(), big.as_record()->ToJSON()->dump());
  EXPECT_FALSE(AsPost(after)->content_html.empty());

  // Post 2 has guides and cpp: post 4 shares both, posts 3 and 1 only cpp
  // (the newer first).
  Value related = Call("get_related_posts", {Post(ids[1]), Value(3)});
  // The number of shared terms ranks before the date: post 4 leads with two, then posts 3 and 1
  // with one each, the newer ahead.
  EXPECT_EQ(Ids(related), (std::vector<int64_t>{ids[3], ids[2], ids[0]}));
  ASSERT_FALSE(AsPost(related.as_list()[0])->terms->empty());
  // Without terms: the newest other posts of the language family.
  ASSERT_TRUE(site_.db().WriteDB().Exec("DELETE FROM post_terms").ok());
  // Nothing is shared once post_terms is empty, so the function falls back to the newest posts.
  // The post itself must still be left out, which makes three of the four.
  EXPECT_EQ(Ids(Call("get_related_posts", {Post(ids[0])})),
            (std::vector<int64_t>{ids[3], ids[2], ids[1]}));

  // The posts' own dates come from the search order index when there is one.
  ASSERT_TRUE(site_.db().WriteDB().Exec("DROP INDEX posts_search_order").ok());
  // Without the index the same answers have to come from the table, so the index may change the
  // speed but not the result.
  neighbours(" without the search order index");
}

TEST_F(HelpersTest, ListsReadBodiesOnlyWhenAViewAsks) {
  struct Case {
    const char* function;
    std::vector<Value> args;
    // The function that reads the same row whole, as the yardstick for the listed one.
    const char* getter;
  };
  const Case cases[] = {
      {"get_recent_posts", {Value("zh-CN"), Value(3)}, "get_post"},
      {"get_posts_by_tag", {Value("cpp")}, "get_post"},
      {"get_posts_by_category", {Value("news-en")}, "get_post"},
      {"get_pages", {}, "get_page"},
      {"get_child_pages", {Value(seeded_.about_page)}, "get_page"},
      {"get_related_posts", {Post(seeded_.post_ids[1])}, "get_post"},
      {"get_next_post", {Post(seeded_.post_ids[0])}, "get_post"},
      {"get_prev_post", {Post(seeded_.post_ids[2])}, "get_post"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function);
    Value list = Call(c.function, c.args);
    // The neighbour functions return a single record. Wrapping it in a list lets one loop check
    // both shapes.
    if (list.kind() == tmpl::Kind::kRecord) list = Value(tmpl::List{list});
    // Without this an empty answer would pass, since the loop below would check nothing.
    ASSERT_FALSE(list.as_list().empty());
    for (const Value& item : list.as_list()) {
      ASSERT_NE(AsPostHead(item), nullptr);
      // Has to come before the members are read: asking for ContentHTML below fetches the body,
      // and the field would no longer be empty.
      EXPECT_TRUE(AsPostHead(item)->content_html.empty()) << "listed without its body";
      Value whole = Call(c.getter, {Value(AsPostHead(item)->id)});
      ASSERT_FALSE(whole.is_none());
      // ContentHTML and Meta are left out of the listing and fetched when asked for; Title and
      // Slug come with it. From the outside no difference may show.
      for (const char* field : {"ContentHTML", "Meta", "Title", "Slug", "Category"}) {
        EXPECT_EQ(item.as_record()->Member(field)->ToText(),
                  whole.as_record()->Member(field)->ToText())
            << field;
      }
      // Terms too, whether the listing read them or left them for later.
      auto names = [](const Value& post) {
        std::vector<std::string> out;
        const Value terms = post.as_record()->Member("Terms").value_or(Value());
        for (const Value& t : terms.as_list()) out.push_back(AsTerm(t)->slug);
        return out;
      };
      EXPECT_EQ(names(item), names(whole));
      // By now AsPost must hand out the body that AsPostHead did not have above.
      EXPECT_FALSE(AsPost(item)->content_html.empty());
    }
  }
}

// Posts wrapped without their terms read them when a view first asks: for
// the terms, the category or the JSON, once a post, and not at all otherwise.
TEST_F(HelpersTest, PostsWrappedWithoutTermsReadThemOnFirstUse) {
  // Read straight from the table, so the rows arrive without their terms and WrapPosts has to rely
  // on the loader it is given.
  auto rows = db::From<models::Post>(site_.db().ReadDB())
                  .Where("id IN ?", std::vector<int64_t>{seeded_.post_ids[0], seeded_.post_ids[1]})
                  .Order("id")
                  .Find();
  ASSERT_OK(rows);
  ASSERT_EQ(rows->size(), 2u);
  std::atomic<int> reads{0};
  // The loader counts its calls and fills in the post it is handed. The count is how the test sees
  // when a read happens.
  Value posts = WrapPosts(std::move(*rows), [&](models::Post& p) {
    ++reads;
    (void)db::LoadTerms(site_.db().ReadDB(), p);
  });
  const Value& first = posts.as_list()[0];
  const Value& second = posts.as_list()[1];
  EXPECT_EQ(first.as_record()->Member("Title")->ToText(), AsPost(Post(seeded_.post_ids[0]))->title);
  EXPECT_EQ(reads.load(), 0) << "titles need no terms";

  // Fetched through get_post, which does not go through the counting loader, so it gives the
  // expected terms without changing reads.
  const Value whole = Post(seeded_.post_ids[0]);
  auto slugs = [](const Value& post) {
    std::vector<std::string> out;
    const Value terms = post.as_record()->Member("Terms").value_or(Value());
    for (const Value& t : terms.as_list()) out.push_back(AsTerm(t)->slug);
    return out;
  };
  ASSERT_FALSE(slugs(whole).empty());
  EXPECT_EQ(slugs(first), slugs(whole));
  EXPECT_EQ(first.as_record()->Member("Category")->ToText(),
            whole.as_record()->Member("Category")->ToText());
  // Terms, then the category, but one read: the first request loads the terms and the second finds
  // them in place.
  EXPECT_EQ(reads.load(), 1);
  auto json = first.as_record()->ToJSON();
  ASSERT_OK(json);
  // The JSON contains the terms as well and takes them from the same load, so the count stays at
  // 1.
  EXPECT_EQ((*json)["terms"].size(), slugs(whole).size());
  EXPECT_EQ(reads.load(), 1) << "read once";
  ASSERT_OK(second.as_record()->ToJSON());
  // Posts load on their own: the second one's terms are read by its own JSON, which makes 2.
  EXPECT_EQ(reads.load(), 2);
}

TEST_F(HelpersTest, TermsTranslationsPagesAndURLs) {
  // A language without categories gets every category.
  EXPECT_EQ(Call("get_categories", {Value("ja")}).as_list().size(), 3u);
  // English has a category of its own, so it gets just that one. Japanese has none and falls back
  // to all three.
  EXPECT_EQ(Call("get_categories", {Value("en")}).as_list().size(), 1u);
  EXPECT_EQ(Call("get_tags", {Value("zh-CN"), Value(1)}).as_list().size(), 1u);
  // The category in English reaches the Chinese posts through its group.
  EXPECT_EQ(Call("get_posts_by_category", {Value("news-en")}).as_list().size(), 2u);
  // A tag slug is trimmed before the lookup, while a category slug is taken as it stands, so "
  // news" below finds nothing.
  EXPECT_EQ(Call("get_posts_by_tag", {Value(" cpp "), Value(2)}).as_list().size(), 2u);
  EXPECT_TRUE(Call("get_posts_by_tag", {Value("  ")}).as_list().empty());
  EXPECT_TRUE(Call("get_posts_by_category", {Value(" news")}).as_list().empty());  // untrimmed

  Value links = Call("get_translations", {Value("group-typography")});
  // The links come in order of ID, which puts the Chinese original first and the English post
  // second.
  ASSERT_EQ(links.as_list().size(), 2u);
  const tmpl::Record* en = links.as_list()[1].as_record();
  EXPECT_EQ(en->Member("Lang")->ToText(), "en");
  // No permalink structure is set: the plain form.
  EXPECT_EQ(en->Member("URL")->ToText(), "/en/?p=" + std::to_string(seeded_.english_post));
  // A post's own permalink and the link in its translation list must agree, language prefix
  // included.
  EXPECT_EQ(Call("permalink", {Post(seeded_.english_post)}).ToText(), en->Member("URL")->ToText());
  // A text is no post, so the answer is the site root and not an error.
  EXPECT_EQ(Call("permalink", {Value("x")}).ToText(), "/");

  // The parent may be named by ID or by slug; the next check repeats the question with "about".
  EXPECT_EQ(Titles(Call("get_child_pages", {Value(seeded_.about_page)})),
            (std::vector<std::string>{"团队"}));
  EXPECT_EQ(Titles(Call("get_child_pages", {Value("about")})), (std::vector<std::string>{"团队"}));
  // 0 is no page, and the answer is an empty list, not the pages without a parent.
  EXPECT_TRUE(Call("get_child_pages", {Value(0)}).as_list().empty());
  // The path is built from the parents down, so the child "team" of "about" becomes "/about/team".
  EXPECT_EQ(Call("permalink", {Call("get_page", {Value("team")})}).ToText(), "/about/team");
  // The second argument sets the language prefix: English is not the default here, so the URL
  // starts with "/en".
  EXPECT_EQ(Call("category_url", {Call("get_categories", {}).as_list()[0], Value("en")}).ToText(),
            "/en/category/news");
  EXPECT_EQ(Call("tag_url", {Value("cpp")}).ToText(), "/tag/cpp");
  // A number is not taken for a slug, which leaves the bare tag path.
  EXPECT_EQ(Call("tag_url", {Value(3)}).ToText(), "/tag/");
}

// A site with several posts of one day in several languages, beside drafts,
// pages and posts that are no pages: each listing keeps to published rows of
// its type and language family, orders ties in the date by id, and finds a
// slug in whichever language holds it.
// Related posts on a random site of shared dates, drafts, pages with terms
// and several languages, against the ranking written as one query over
// every candidate: the most shared terms, then the newest, then the lowest
// id. Also without the search order index the dates are read from.
TEST_F(HelpersTest, RelatedPostsRankLikeOneQueryOverEveryCandidate) {
  db::Handle& w = site_.db().WriteDB();
  std::vector<int64_t> terms;
  // Odd numbers become tags and even ones categories, so both kinds count towards the shared
  // terms.
  for (int i = 0; i < 5; ++i) {
    terms.push_back(themetest::MakeTerm(w, i % 2 ? "tag" : "category", "T" + std::to_string(i),
                                        "t" + std::to_string(i), "zh-CN", "")
                        .id);
  }
  // The fixed seed makes the site the same on each run. The raw output with a remainder is used
  // because the standard fixes the sequence of mt19937 but not the results of its distributions.
  std::mt19937 rng(7);
  auto pick = [&](int n) { return static_cast<int>(rng() % n); };
  // zh-CN stands twice to come up more often. "EN" checks that case is ignored, and the empty
  // entry makes posts without a language. The list has seven entries, matching pick(7) below.
  const char* langs[] = {"zh-CN", "zh-CN", "en", "EN", "zh-TW", "ja", ""};
  std::vector<int64_t> ids;
  for (int i = 0; i < 240; ++i) {
    // Roughly one row in eight is a page and one in six a draft. The dates are spread over just
    // five days for 240 rows, so ties are common and the order by ID is put to the test.
    models::Post p = themetest::MakePost(w, pick(8) ? "post" : "page", "p", "r" + std::to_string(i),
                                         langs[pick(7)], themetest::Day(1 + pick(5)), "<p>x</p>");
    if (pick(6) == 0) p.status = "draft";
    ASSERT_OK(db::Save(w, p));
    std::vector<int64_t> mine;
    for (int64_t t : terms) {
      if (pick(2) == 0) mine.push_back(t);
    }
    ASSERT_OK(db::ReplacePostTerms(w, p.id, mine));
    ids.push_back(p.id);
  }
  // The yardstick: joining a candidate with the post's terms gives one row per shared term, so
  // after grouping COUNT is the number shared. The date and then the ID settle the ties.
  auto expected = [&](int64_t post, const std::string& lang, int64_t limit) {
    std::vector<std::string> cand = ExpandThemeLangCandidates(lang);
    if (cand.size() > 6) cand.resize(6);
    std::string sql =
        "SELECT posts.id FROM posts JOIN post_terms ON post_terms.post_id = posts.id "
        "WHERE post_terms.term_id IN (SELECT term_id FROM post_terms WHERE post_id = ?) "
        "AND posts.id <> ? AND posts.status = 'published' AND posts.type = 'post' ";
    // A post without a language is compared with posts of every language. The clause is then left
    // out, and the query below has to be called with one argument fewer.
    if (!lang.empty()) sql += "AND LOWER(posts.lang) IN ? ";
    sql +=
        "GROUP BY posts.id ORDER BY COUNT(post_terms.term_id) DESC, posts.created_at DESC, "
        "posts.id LIMIT ?";
    auto rows = lang.empty() ? site_.db().ReadDB().Query(sql, post, post, limit)
                             : site_.db().ReadDB().Query(sql, post, post, cand, limit);
    EXPECT_OK(rows);
    std::vector<int64_t> out;
    if (rows.ok()) {
      for (const auto& r : *rows) out.push_back(r[0].AsInt());
    }
    return out;
  };
  // The run with the index has to come first, because the second one drops it for the rest of the
  // test.
  for (bool indexed : {true, false}) {
    if (!indexed) {
      ASSERT_OK(w.Exec("DROP INDEX posts_search_order"));
    }
    // Counted anew for both passes, so neither can pass by having skipped most of its work.
    int compared = 0;
    // Every fourth of the 240 posts is taken, 60 in all, with three limits each, so at most 180
    // comparisons are made in a pass.
    for (size_t i = 0; i < ids.size(); i += 4) {
      const Value post = Post(ids[i]);
      if (post.is_none()) continue;  // a draft or a page
      const std::string lang = AsPost(post)->lang;
      // Small limits cut the list in the middle of ties, where a wrong order shows at once; 50
      // compares a much longer stretch.
      for (int64_t limit : {1, 3, 50}) {
        const std::vector<int64_t> want = expected(ids[i], lang, limit);
        if (want.empty()) continue;  // the newest-posts fallback, tested above
        SCOPED_TRACE("post " + std::to_string(ids[i]) + " limit " + std::to_string(limit) +
                     (indexed ? "" : " without the index"));
        EXPECT_EQ(Ids(Call("get_related_posts", {post, Value(limit)})), want);
        ++compared;
      }
    }
    // Drafts, pages and posts with no related rows are skipped above, so this makes sure enough
    // comparisons were really made.
    EXPECT_GT(compared, 60);
  }
}

TEST_F(HelpersTest, ListingsOnAMixedSiteKeepTheirRowsAndOrder) {
  db::Handle& w = site_.db().WriteDB();
  auto term = [&](const char* slug) {
    auto t = db::From<models::Term>(w).Where("slug = ?", slug).First();
    EXPECT_OK(t);
    return t.ok() ? t->id : 0;
  };
  const int64_t news = seeded_.category, news_en = term("news-en"), guides = term("guides"),
                cpp = seeded_.tag;
  // The fields with defaults stand last, so an ordinary row names only type, slug, language, day
  // and terms. The rows below fill them by position, so a new field belongs at the end.
  struct Row {
    const char* type;
    const char* slug;
    const char* lang;
    int day;
    std::vector<int64_t> terms;
    const char* status = "published";
    std::optional<int64_t> parent = std::nullopt;
    int menu_order = 0;
    const char* title = nullptr;  // the slug when null
    const char* group = "";
  };
  const int64_t about = seeded_.about_page;
  // The rows are inserted from top to bottom, so their IDs rise in that order, and that settles
  // ties: a, b, c and e share day 5 and must be listed in just this order. The drafts and the rows
  // of the other type carry the same terms or parent as their neighbours, so a missing filter
  // would let them show up.
  const Row rows[] = {
      {"post", "a", "zh-CN", 5, {cpp, guides}},
      {"post", "b", "zh-TW", 5, {cpp, guides}},
      {"post", "c", "zh-CN", 5, {cpp, news}},
      {"post", "e", "en", 5, {cpp, guides, news, news_en}},
      {"post", "d", "zh-CN", 6, {cpp, guides, news}, "draft"},
      {"page", "p", "zh-CN", 6, {cpp, guides, news}},
      {"page", "beta", "zh-TW", 7, {}, "published", about, 0, "Beta"},
      {"page", "alpha-1", "zh-CN", 7, {}, "published", about, 1, "Alpha"},
      {"page", "alpha-2", "zh-CN", 7, {}, "published", about, 1, "Alpha"},
      {"page", "gamma", "en", 7, {}, "published", about, 0, "Gamma"},
      {"page", "wip", "zh-CN", 7, {}, "draft", about},
      {"post", "child-post", "zh-CN", 7, {}, "published", about},
      {"post", "ja", "ja", 7, {}, "draft", std::nullopt, 0, nullptr, "group-typography"},
      {"page", "tw", "zh-TW", 7, {}, "published", std::nullopt, 0, nullptr, "group-typography"},
      // The first "twin" is Japanese: neither the first language nor the last.
      {"post", "twin", "ja", 8, {}},
      {"post", "twin", "en", 8, {}},
      {"post", "twin", "zh-CN", 8, {}, "draft"},
      {"page", "twin", "zh-TW", 8, {}},
  };
  // The slug alone is no key here, since "twin" occurs in several languages.
  std::map<std::string, int64_t> id;  // by slug and language
  for (const Row& r : rows) {
    models::Post p = themetest::MakePost(w, r.type, r.title ? r.title : r.slug, r.slug, r.lang,
                                         themetest::Day(r.day), "<p>x</p>", r.group);
    // MakePost takes no status, parent or menu order, so these are set afterwards and written by
    // Save.
    p.status = r.status;
    p.parent_id = r.parent;
    p.menu_order = r.menu_order;
    ASSERT_OK(db::Save(w, p));
    ASSERT_OK(db::ReplacePostTerms(w, p.id, r.terms));
    id[std::string(r.slug) + "/" + r.lang] = p.id;
  }
  const auto& seeded = seeded_.post_ids;  // zh-CN, days 1 to 4
  // operator[] gives 0 for a key that was never stored, so a misspelt one shows up as an ID no row
  // has.
  const int64_t a = id["a/zh-CN"], b = id["b/zh-TW"], c = id["c/zh-CN"], e = id["e/en"];
  struct Case {
    const char* function;
    std::vector<Value> args;
    std::vector<int64_t> want;
  };
  // Child pages are ordered by menu order, then title, then ID: Beta and Gamma at 0 come before
  // the two Alphas at 1, which tie and keep the order they were inserted in. "twin" without a
  // language gives the Japanese post, the lowest ID of its type; for zh-CN there is just a draft,
  // so nothing is found. twin/en has no terms, so its place at the head for post e shows the
  // fallback to the newest posts.
  const Case cases[] = {
      {"get_posts_by_tag",
       {Value("cpp"), Value("zh-CN")},
       {a, b, c, seeded[3], seeded[2], seeded[1], seeded[0]}},
      {"get_posts_by_tag", {Value("cpp"), Value(5)}, {a, b, c, e, seeded[3]}},
      // The category's translation group: a post filed under both is listed once.
      {"get_posts_by_category", {Value("news-en")}, {c, e, seeded[2], seeded[0]}},
      {"get_posts_by_category", {Value("news"), Value("en")}, {e}},
      // Post 2 has guides and cpp: both shared first, then one, each newest first.
      {"get_related_posts", {Post(seeded[1]), Value(5)}, {a, b, seeded[3], c, seeded[2]}},
      {"get_related_posts", {Post(e), Value(5)}, {id["twin/en"], seeded_.english_post}},
      {"get_child_pages",
       {Value(about), Value("zh-CN")},
       {id["beta/zh-TW"], seeded_.team_page, id["alpha-1/zh-CN"], id["alpha-2/zh-CN"]}},
      {"get_child_pages",
       {Value(about)},
       {id["beta/zh-TW"], id["gamma/en"], seeded_.team_page, id["alpha-1/zh-CN"],
        id["alpha-2/zh-CN"]}},
      {"get_post", {Value("twin")}, {id["twin/ja"]}},
      {"get_post", {Value("twin"), Value("en")}, {id["twin/en"]}},
      {"get_post", {Value("twin"), Value("zh-CN")}, {}},
      {"get_page", {Value("twin")}, {id["twin/zh-TW"]}},
      {"get_page", {Value("twin"), Value("en")}, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.function) + " " + k.args[0].ToText());
    Value got = Call(k.function, k.args);
    if (got.kind() == tmpl::Kind::kRecord) got = Value(tmpl::List{got});
    // A single post was wrapped above, and none counts as an empty list, so lookups and listings
    // share one comparison.
    EXPECT_EQ(got.is_none() ? std::vector<int64_t>{} : Ids(got), k.want);
  }
  std::vector<std::string> langs;
  const Value links = Call("get_translations", {Value("group-typography")});
  for (const Value& link : links.as_list()) {
    langs.push_back(link.as_record()->Member("Lang")->ToText());
  }
  // The Japanese member of the group is a draft and drops out, while the page in zh-TW stays: a
  // group may mix posts and pages.
  EXPECT_EQ(langs, (std::vector<std::string>{"zh-CN", "en", "zh-TW"}));  // by id, no draft
}

TEST_F(HelpersTest, InjectedHTMLAndTheBridge) {
  ASSERT_OK(site_.options().Set("hook_head_scripts", "<script src=\"/p/a.js\"></script>", true));
  EXPECT_EQ(Call("hook_head", {}).ToText(), "<script src=\"/p/a.js\"></script>");
  // Marked as safe so that the template prints the markup as it is and does not escape it.
  EXPECT_TRUE(Call("hook_head", {}).safe());
  EXPECT_EQ(Call("site_verification_meta", {}).ToText(), "");

  // The provider offers a.js, which the stored option already includes. The expected text has it
  // once and gives a tag of its own to b.js alone.
  mgr_->SetScriptProvider([](const std::string& position) {
    return position == "head" ? std::vector<std::string>{"/p/a.js", "/p/b.js"}
                              : std::vector<std::string>{};
  });
  mgr_->SetHookCaller([](const std::string& hook, const json::Value& data) {
    // The payload is copied, extended and returned, since the caller reads the hook's answer from
    // the returned value.
    json::Value out = data;
    if (hook == "theme.head_render") out["append_html"] = "<meta name=\"x\">";
    if (hook == "seo.verification_meta") out["html"] = "<meta name=\"v\">";
    return out;
  });
  // The parts follow one another with line breaks between: the stored option, the plugin scripts,
  // then what the hook appended.
  EXPECT_EQ(Call("hook_head", {}).ToText(),
            "<script src=\"/p/a.js\"></script>\n<script defer src=\"/p/b.js\"></script>\n<meta "
            "name=\"x\">");
  EXPECT_EQ(Call("hook_footer", {}).ToText(), "");
  EXPECT_EQ(Call("site_verification_meta", {}).ToText(), "<meta name=\"v\">");
  // A caller set without a second function counts as listening to the page hooks, so they are
  // called.
  EXPECT_TRUE(mgr_->Bridge()->PageHooksListened());

  // A hook nobody listens to is not called: its payload comes back as it is.
  std::vector<std::string> called;
  // Answers any hook with both fields and notes its name, so a hook called by mistake would show
  // in the output and in the list.
  auto caller = [&called](const std::string& hook, const json::Value& data) {
    called.push_back(hook);
    json::Value out = data;
    out["append_html"] = "<meta name=\"x\">";
    out["html"] = "<meta name=\"v\">";
    return out;
  };
  mgr_->SetHookCaller(caller, [](std::string_view hook) { return hook == "seo.verification_meta"; });
  // Nobody listens to the head hook now, so the appended tag is gone while the option and the
  // scripts remain.
  EXPECT_EQ(Call("hook_head", {}).ToText(),
            "<script src=\"/p/a.js\"></script>\n<script defer src=\"/p/b.js\"></script>");
  EXPECT_EQ(Call("site_verification_meta", {}).ToText(), "<meta name=\"v\">");
  // hook_head ran as well, yet its hook is not in the list: it was skipped and not merely ignored.
  EXPECT_EQ(called, std::vector<std::string>{"seo.verification_meta"});
  EXPECT_TRUE(mgr_->Bridge()->PageHooksListened());
  mgr_->SetHookCaller(caller, [](std::string_view hook) { return hook == "post.published"; });
  // A listener for "post.published" is none for a page hook, so rendering has nothing to call,
  // although the bridge reports that hook as listened to.
  EXPECT_FALSE(mgr_->Bridge()->PageHooksListened());
  EXPECT_TRUE(mgr_->Bridge()->Listens("post.published"));
  mgr_->SetHookCaller({}, [](std::string_view) { return true; });
  EXPECT_FALSE(mgr_->Bridge()->Listens("post.published")) << "no caller, nothing to listen";
}

TEST_F(HelpersTest, ARenderRemembersCallsButNeverMixesRecords) {
  // Temporary records, one after another: a remembered permalink is never
  // handed to another record that took the same address.
  std::string want, tpl;
  for (int round = 0; round < 20; ++round) {
    for (int i = 1; i <= 4; ++i) {
      // Eighty lookups in one template, whose posts live just as long as their expression, give
      // later records many chances to land at an earlier one's address.
      tpl += "{{ permalink(get_post(\"post-" + std::to_string(i) + "\")) }},";
      want += "/?p=" + std::to_string(seeded_.post_ids[static_cast<size_t>(i - 1)]) + ",";
    }
  }
  EXPECT_EQ(mgr_->EvaluateContent(tpl, {}, "content").value_or("<failed>"), want);
  // Within one render a second listing answers as the first did; the next
  // render sees the change.
  const std::string pages = "{{ get_pages()|length }}";
  // The template asks twice in one render, so "33" is the count 3 printed two times.
  EXPECT_EQ(mgr_->EvaluateContent(pages + pages, {}, "content").value_or("<failed>"), "33");
  ASSERT_TRUE(
      site_.db().WriteDB().Exec("UPDATE posts SET status = 'draft' WHERE slug = 'contact'").ok());
  // A new render starts with a scope of its own and counts again: one page is now a draft, which
  // leaves 2.
  EXPECT_EQ(mgr_->EvaluateContent(pages, {}, "content").value_or("<failed>"), "2");
}

// What a call remembers lives in the scope its caller hands it: calls in
// one scope answer alike, a call without a scope (as on a thread the scope
// was never handed to) or in another scope reads the site as it is now.
TEST_F(HelpersTest, TheCallersScopeHoldsWhatItsCallsRemember) {
  auto theme = mgr_->GetActiveTheme();
  auto call = [&](const tmpl::CallContext& context, const std::string& name, Value arg) {
    auto out = theme->functions.at(name).as_function()->Call(context, std::vector<Value>{arg});
    EXPECT_TRUE(out.ok()) << name;
    return out.ok() ? *out : Value();
  };
  auto page_count = [&](const tmpl::CallContext& context) {
    return call(context, "get_pages", Value("zh-CN")).as_list().size();
  };
  // get_page is not remembered itself: its permalink walks the parents
  // through the scope's permalink memo.
  auto team_url = [&](const tmpl::CallContext& context) {
    return AsPost(call(context, "get_page", Value(seeded_.team_page)))->permalink;
  };
  RenderScope first;
  tmpl::CallContext in_first;
  // The context holds a pointer to the scope, so the scope has to outlive the calls made with it.
  in_first.Set(kRenderScopeKey, &first);
  const tmpl::CallContext none;
  EXPECT_EQ(page_count(in_first), 3u);
  EXPECT_EQ(team_url(in_first), "/about/team");

  // One change for each thing remembered: the draft would lower the page count, the new slug would
  // alter the parent part of the team page's URL.
  ASSERT_OK(site_.db().WriteDB().Exec("UPDATE posts SET status = 'draft' WHERE slug = 'contact'"));
  ASSERT_OK(site_.db().WriteDB().Exec("UPDATE posts SET slug = 'us' WHERE slug = 'about'"));
  // The first scope still answers as before the two updates, so a render does not change its mind
  // halfway.
  EXPECT_EQ(page_count(in_first), 3u);
  EXPECT_EQ(team_url(in_first), "/about/team");
  EXPECT_EQ(page_count(none), 2u);
  // With no scope the parents are walked again, and the new slug "us" shows in the child's path.
  EXPECT_EQ(team_url(none), "/us/team");
  RenderScope second;
  tmpl::CallContext in_second;
  in_second.Set(kRenderScopeKey, &second);
  EXPECT_EQ(page_count(in_second), 2u);
  EXPECT_EQ(team_url(in_second), "/us/team");
}

// What a view sees of an answer: the posts' ids, titles and URLs, the
// terms' slugs and names, a link's language and URL, a text.
std::string Shown(const Value& v) {
  if (v.kind() == tmpl::Kind::kList) {
    std::string out = "[";
    for (const Value& e : v.as_list()) out += Shown(e) + ";";
    return out + "]";
  }
  // Posts and terms are records too, so they have to be tested before the general record below.
  // AsPostHead looks at the post as it was listed and does not make it read its body.
  if (const models::Post* p = AsPostHead(v)) {
    return "post " + std::to_string(p->id) + " " + p->title + " " + p->permalink;
  }
  if (const models::Term* t = AsTerm(v)) return "term " + t->slug + " " + t->name;
  if (v.kind() == tmpl::Kind::kRecord) {
    // Of the remaining records, one with a URL is shown as a translation link and one without as a
    // repository file.
    if (auto url = v.as_record()->Member("URL")) {
      return "link " + v.as_record()->Member("Lang").value_or(Value()).ToText() + " " +
             url->ToText();
    }
    return "file " + v.as_record()->Member("Slug").value_or(Value()).ToText();
  }
  return v.ToText();
}

// The listing and URL functions keep their answers across renders while
// the database stays as it was: each render's answers are those a call
// outside any render reads afresh, through every kind of change, for calls
// that differ only in a limit, a language or the post they are given.
TEST_F(HelpersTest, KeptAnswersAreTheAnswersOfAFreshRead) {
  const auto& ids = seeded_.post_ids;
  auto theme = mgr_->GetActiveTheme();
  auto post = [&](size_t i) { return Post(ids[i]); };
  // A post as a view may make it: the id of one, the language of another.
  models::Post renamed = *AsPost(post(1));
  // Same ID as the stored post but another language. An answer kept under the ID alone would be
  // handed to the wrong one of the two.
  renamed.lang = "en";
  const Value english_copy = WrapPost(renamed);
  const Value category = Call("get_categories", {}).as_list()[0];
  struct Case {
    const char* function;
    std::vector<Value> args;
  };
  // Many rows differ from a neighbour in just one argument, so a kept answer that leaves out the
  // limit, the language or the parent would turn up for the wrong call. The posts given as
  // arguments were read before the changes below and stay as they were then.
  const std::vector<Case> cases = {
      {"get_recent_posts", {}},
      {"get_recent_posts", {Value("zh-CN"), Value(3)}},
      {"get_recent_posts", {Value("zh-CN"), Value(2)}},
      {"get_recent_posts", {Value("en")}},
      {"get_posts_by_category", {Value("news-en")}},
      {"get_posts_by_tag", {Value("cpp")}},
      {"get_posts_by_tag", {Value("cpp"), Value(1)}},
      {"get_pages", {}},
      {"get_pages", {Value("en")}},
      {"get_child_pages", {Value(seeded_.about_page)}},
      {"get_child_pages", {Value("about")}},
      {"get_categories", {}},
      {"get_categories", {Value("en")}},
      {"get_tags", {}},
      {"get_tags", {Value("zh-CN"), Value(1)}},
      {"get_translations", {Value("group-typography")}},
      {"category_url", {category, Value("en")}},
      {"category_url", {Value("news")}},
      {"tag_url", {Value("cpp")}},
      {"tag_url", {Value("cpp"), Value("en")}},
      {"get_prev_post", {post(2)}},
      {"get_prev_post", {post(1)}},
      {"get_next_post", {post(1)}},
      {"get_next_post", {english_copy}},
      {"get_related_posts", {post(1)}},
      {"get_related_posts", {post(1), Value(1)}},
      {"get_related_posts", {english_copy}},
      {"get_related_posts", {post(3)}},
      {"get_repo_files", {}},
      {"get_repo_files", {Value(1)}},
      {"get_repo_file", {Value("orvane-linux")}},
  };
  auto call = [&](const tmpl::CallContext& context, const Case& c) {
    auto out = theme->functions.at(c.function).as_function()->Call(context, c.args);
    EXPECT_TRUE(out.ok()) << c.function;
    return out.ok() ? Shown(*out) : "<failed>";
  };
  // First asks every question without a scope and takes those answers as right, then compares two
  // renders with them.
  auto agree = [&](const std::string& after) {
    SCOPED_TRACE(after);
    const tmpl::CallContext fresh;
    std::vector<std::string> want;
    for (const Case& c : cases) want.push_back(call(fresh, c));
    // Twice: the first render keeps what the second answers from.
    for (int render = 0; render < 2; ++render) {
      // Each pass gets a new scope, so what the second one finds already answered cannot come from
      // the scope itself. This scope is also given the manager and the read connection, unlike the
      // bare ones in the test above.
      RenderScope scope(mgr_.get(), &site_.db().ReadDB());
      tmpl::CallContext context;
      context.Set(kRenderScopeKey, &scope);
      for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(call(context, cases[i]), want[i]) << cases[i].function << " #" << i;
      }
    }
  };
  // The newest of the four Chinese posts, which appears in most of the listings, so a change to it
  // is widely felt.
  const std::string id = std::to_string(ids[3]);
  // The changes add up, each one made on top of those before it. The first makes none, to check
  // the kept answers while the database stands still.
  const struct {
    const char* change;
    std::string sql;
  } changes[] = {
      {"nothing", ""},
      {"a new title", "UPDATE posts SET title = 'Renamed' WHERE id = " + id},
      {"a new date", "UPDATE posts SET created_at = '2020-01-01 00:00:00' WHERE id = " + id},
      {"a term taken away", "DELETE FROM post_terms WHERE post_id = " + id},
      {"a renamed term", "UPDATE terms SET name = 'Renamed', slug = 'renamed' WHERE slug = 'cpp'"},
      {"a page moved", "UPDATE posts SET parent_id = NULL WHERE id = " +
                           std::to_string(seeded_.team_page)},
      {"a post back to a draft", "UPDATE posts SET status = 'draft' WHERE id = " + id},
      {"a file renamed", "UPDATE repo_files SET slug = 'renamed' WHERE slug = 'orvane-linux'"},
  };
  for (const auto& c : changes) {
    // Written through the write connection while the answers are read through the other one, so
    // the kept answers have to notice a change made elsewhere.
    if (!c.sql.empty()) ASSERT_OK(site_.db().WriteDB().Exec(c.sql));
    agree(c.change);
  }
  // Options shape the URLs without touching a post or a term, so they too must make a kept answer
  // stale.
  ASSERT_OK(site_.options().Set("category_base", "topics", true));
  ASSERT_OK(site_.options().Set("permalink_structure", "/%postname%", true));
  agree("new permalink options");
}

// Two option stores over one database answer each by its own options, in
// one state of the database and on one read connection: a kept URL is its
// store's.
TEST_F(HelpersTest, KeptAnswersAreTheirOptionStoresOwn) {
  // Cached in both stores, so neither reads the other's from the table.
  ASSERT_OK(site_.options().Set("category_base", "sections", true));
  ASSERT_OK(site_.options().Set("permalink_structure", "/%post_id%/%postname%", true));
  auto other_store = options::NewStore(site_.db().WriteDB(), site_.db().ReadDB());
  ASSERT_OK(other_store);
  ASSERT_OK((*other_store)->Set("category_base", "topics", true));
  ASSERT_OK((*other_store)->Set("permalink_structure", "/%postname%", true));
  // A second manager on the same themes, theme and database; the option store is the sole
  // difference, so different URLs can come from nowhere else.
  auto other = NewManager(site_.themes_dir(), "default", &site_.db(), other_store->get(), nullptr);
  ASSERT_OK(other);
  auto urls = [&](const Manager& mgr) {
    auto theme = mgr.GetActiveTheme();
    RenderScope scope(&mgr, &site_.db().ReadDB());
    tmpl::CallContext context;
    context.Set(kRenderScopeKey, &scope);
    std::string out;
    // One answer that is itself a URL and one listing whose posts carry their permalinks, since
    // both depend on the options.
    const std::pair<const char*, const char*> calls[] = {{"category_url", "news"},
                                                          {"get_recent_posts", "zh-CN"}};
    for (const auto& [function, arg] : calls) {
      auto got = theme->functions.at(function).as_function()->Call(context,
                                                                   std::vector<Value>{Value(arg)});
      EXPECT_TRUE(got.ok()) << function;
      if (got.ok()) out += Shown(*got) + "\n";
    }
    return out;
  };
  const std::string mine = urls(*mgr_);
  const std::string theirs = urls(**other);
  EXPECT_NE(mine.find("/sections/news"), std::string::npos) << mine;
  EXPECT_NE(theirs.find("/topics/news"), std::string::npos) << theirs;
  EXPECT_NE(mine.find(" /" + std::to_string(seeded_.post_ids[0]) + "/post-1"), std::string::npos)
      << mine;
  // Shown puts a blank before the permalink, so " /post-1" matches a URL that starts there and not
  // the tail of the other store's form with the ID in front.
  EXPECT_NE(theirs.find(" /post-1"), std::string::npos) << theirs;
  // Asked again after both have answered: the later store's URLs must not have replaced the
  // earlier one's.
  EXPECT_EQ(urls(*mgr_), mine);
  EXPECT_EQ(urls(**other), theirs);
}

TEST(PluginBridge, EmptyUntilInstalled) {
  PluginBridge bridge;
  EXPECT_TRUE(bridge.Scripts("head").empty());
  json::Value in = {{"html", "x"}, {"n", 1}};
  // With no caller set, a hook hands its payload back unchanged, so code that reads the answer
  // needs no special case for a site without plugins.
  EXPECT_EQ(bridge.InvokeHook("theme.head_render", in), in);
}

TEST(ThemeFunctions, WithoutADatabaseQueriesGiveNothing) {
  tmpl::Map fns;
  // The functions are gathered in a local map, so neither a theme nor a manager is needed. All
  // four dependencies are null, and each function has to cope with that when it is called.
  RegisterHelpers([&](std::string name, tmpl::Function fn) { fns.emplace(name, Value(fn)); },
                  nullptr, nullptr, nullptr, nullptr);
  auto call = [&](const std::string& name, std::vector<Value> args) {
    return *fns.at(name).as_function()->Call(args);
  };
  EXPECT_TRUE(call("get_recent_posts", {}).as_list().empty());
  EXPECT_TRUE(call("get_post", {Value(1)}).is_none());
  EXPECT_TRUE(call("get_repo_files", {}).as_list().empty());
  // Without a theme there are no locale texts, so the chain of fallbacks ends at the key.
  EXPECT_EQ(call("t", {Value("en"), Value("k")}).ToText(), "k");
  EXPECT_EQ(call("home_url", {Value("en")}).ToText(), "/en");  // default zh-CN
  // The theme's name falls back to "default", and with no config to read a version from, the query
  // is left out.
  EXPECT_EQ(call("theme_asset", {Value("a.css")}).ToText(), "/themes/default/assets/a.css");
  EXPECT_EQ(call("hook_head", {}).ToText(), "");
}

}  // namespace
}  // namespace nabix::theme
