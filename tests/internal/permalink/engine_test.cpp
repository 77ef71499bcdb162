/*
 * Checks how an Engine turns posts, pages, terms and languages into URLs, and how post paths are
 * read back, against the real option store and database of a TestSite. Tests write options and
 * rows through the fixture, build an Engine over them and compare the resulting paths. Many of
 * them then change a row directly or through the store: a direct change leaves the store's version
 * alone, a store write or Refresh moves it, and that version decides when a Memo reads an option
 * again.
 */
#include "internal/permalink/engine.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/database/mapper.h"
#include "internal/platform/timefmt/timefmt.h"
#include "tests/support/expect_ok.h"
#include "tests/support/test_site.h"

namespace nabix::permalink {
namespace {

using models::Post;

// The engines made here only point into site_, so they must not outlive the fixture. Each test has
// its own site and its own counter for unique uuids.
class EngineTest : public ::testing::Test {
 protected:
  // Returns a new Engine without a memo on each call; tests that need one set the memo field on
  // their copy.
  Engine engine() { return Engine{.opt_store = &site_.options(), .db = &site_.db().ReadDB()}; }

  // Writes with autoload on, so the value is also in the store's cache. A failed ASSERT returns
  // from this helper only, and the test itself goes on.
  void SetOption(std::string_view key, const nlohmann::json& value) {
    ASSERT_OK(site_.options().Set(key, value, true));
  }

  // Works on a copy and returns it, because callers need the id that the insert gives the post.
  // Posts without a date get 1 March 2026, 23:30:05, which the expected URLs spell out, as in
  // /2026/03/01/23-30-05.
  Post Insert(Post post) {
    post.uuid = "uuid-" + std::to_string(++inserted_);
    if (post.created_at.IsZero())
      post.created_at = timefmt::Date(2026, 3, 1, 23, 30, 5, 0, nullptr);
    EXPECT_OK(db::Create(site_.db().WriteDB(), post));
    return post;
  }

  models::Term InsertTerm(std::string taxonomy, std::string slug) {
    models::Term term{.lang = "zh-CN", .taxonomy = std::move(taxonomy), .name = slug, .slug = slug};
    EXPECT_OK(db::Create(site_.db().WriteDB(), term));
    return term;
  }

  testsupport::TestSite site_;
  int inserted_ = 0;
};

TEST_F(EngineTest, PostURLFollowsTheStructure) {
  SetOption("default_language", "zh-CN");
  Post post = Insert({.lang = "zh-CN", .slug = "hello"});
  Post no_slug = Insert({.lang = "zh-CN", .slug = ""});
  // Written into the slug, a placeholder is not expanded again.
  Post tricky = Insert({.lang = "zh-CN", .slug = "a-%year%"});
  Post rooted = Insert({.lang = "zh-CN", .slug = "//etc/x"});
  Post reserved = Insert({.lang = "zh-CN", .slug = "what's-new?-50%-off-/-now-#1"});
  Post cjk = Insert({.lang = "zh-CN", .slug = "你好"});
  Post early = Insert({.lang = "zh-CN",
                       .slug = "early",
                       .created_at = timefmt::Date(987, 1, 2, 3, 4, 5, 0, nullptr)});
  const std::string id = std::to_string(post.id);
  // Options persist from one case to the next, so the case without a structure has to run first,
  // before a later one saves it.
  struct Case {
    std::optional<std::string> structure;  // nullopt: never saved
    const Post* post;
    std::string lang;
    std::string want;
  };
  // The language adds a prefix only when it is not the default: "EN" gives /en, while "", "zh-CN"
  // and "zh-TW" give none. Spaces around a structure are dropped. An empty slug falls back to the
  // id, an unknown placeholder stays as text with its percent signs encoded, and the year 987 is
  // padded to 0987. Without a post the result is "/" whatever the language.
  const std::vector<Case> cases = {
      {std::nullopt, &post, "zh-CN", "/?p=" + id},
      {"", &post, "en", "/en/?p=" + id},
      {"?p=%post_id%", &post, "", "/?p=" + id},
      {" /?p=%post_id% ", &post, "EN", "/en/?p=" + id},
      {"/%year%/%monthnum%/%postname%/", &post, "zh-CN", "/2026/03/hello/"},
      {"/%year%/%monthnum%/%day%/%hour%-%minute%-%second%", &post, "", "/2026/03/01/23-30-05"},
      {"%postname%.html", &post, "zh-TW", "/hello.html"},
      {"/%postname%", &no_slug, "", "/" + std::to_string(no_slug.id)},
      {"/%post_id%/%author%/%unknown%", &post, "", "/" + id + "/admin/%25unknown%25"},
      {"/%postname%/%year%", &tricky, "", "/a-%25year%25/2026"},
      {"/%postname%", nullptr, "en", "/"},
      // A slug's slashes stay inside its segment.
      {"/%postname%", &rooted, "", "/%2F%2Fetc%2Fx"},
      {"%postname%", &rooted, "en", "/en/%2F%2Fetc%2Fx"},
      {"//blog/%postname%", &post, "", "/blog/hello"},
      {"/%postname%", &reserved, "", "/what%27s-new%3F-50%25-off-%2F-now-%231"},
      {"/%category%/%postname%", &cjk, "", "/uncategorized/%E4%BD%A0%E5%A5%BD"},
      {"/新闻 x/%postname%", &post, "", "/%E6%96%B0%E9%97%BB%20x/hello"},
      {"/%year%/%monthnum%/%day%/%hour%%minute%%second%", &early, "", "/0987/01/02/030405"},
  };
  for (const Case& c : cases) {
    if (c.structure) SetOption("permalink_structure", *c.structure);
    EXPECT_EQ(engine().BuildPostURL(c.post, c.lang), c.want)
        << (c.structure ? *c.structure : "(unset)") << " " << c.lang;
  }
}

// Whatever BuildPostURL writes, ReadPostPath reads back to the post, and
// HasPostPath knows the post by it; nothing else of the same shape is taken.
TEST_F(EngineTest, PostPathsReadBackExactlyWhatIsWritten) {
  SetOption("default_language", "zh-CN");
  // The slash in this slug belongs to the category, so it must be encoded inside one segment and
  // survive the way back.
  models::Term news = InsertTerm("category", "news/world");
  // Slugs chosen to be easily misread: reserved characters and slashes, text that looks like a
  // placeholder or an extension, a plain year, and an empty slug, for which the id stands in.
  std::vector<Post> posts = {
      Insert({.lang = "zh-CN", .slug = "hello"}),
      Insert({.lang = "zh-CN", .slug = "你好"}),
      Insert({.lang = "zh-CN", .slug = "what's-new?-50%-off-/-now-#1"}),
      Insert({.lang = "zh-CN", .slug = ""}),
      Insert({.lang = "zh-CN", .slug = "a-%year%.html"}),
      Insert({.lang = "en", .slug = "2024"}),
  };
  // Only the first post gets a category; the others are written and read back under
  // "uncategorized".
  ASSERT_OK(db::ReplacePostTerms(site_.db().WriteDB(), posts[0].id, {news.id}));
  // The last structure has a stray "%x" right before a placeholder. It must count as plain text,
  // with %postname% still recognised after it.
  const std::vector<std::string> structures = {
      "/%year%/%monthnum%/%day%/%postname%",
      "/%year%/%monthnum%/%postname%/",
      "/archives/%post_id%",
      "/%postname%",
      "%postname%.html",
      "/blog/%postname%",
      "/%category%/%postname%",
      "/%year%/%postname%",
      "/%post_id%",
      "/%year%/%monthnum%/%day%/%hour%/%postname%",
      "/%post_id%-%postname%/%author%",
      "/%x%postname%",
  };
  for (const std::string& structure : structures) {
    SetOption("permalink_structure", structure);
    for (const Post& post : posts) {
      const std::string url = engine().BuildPostURL(&post, "en");
      ASSERT_TRUE(url.starts_with("/en/")) << url;
      // Cuts off "/en" but keeps the slash after it: /en/2026/03/01/hello becomes
      // /2026/03/01/hello, the form that SplitPath takes.
      std::optional<std::vector<std::string>> segments = SplitPath(url.substr(3));
      ASSERT_TRUE(segments) << url;
      std::optional<Engine::PostPath> read = engine().ReadPostPath(*segments);
      ASSERT_TRUE(read) << structure << " " << url;
      // A structure with an id identifies the post by that id, even when it also holds the name;
      // otherwise the name must come back decoded.
      if (structure.find("%post_id%") != std::string::npos) {
        EXPECT_EQ(read->post_id, post.id) << structure << " " << url;
      } else {
        EXPECT_EQ(read->postname, post.slug.empty() ? std::to_string(post.id) : post.slug)
            << structure << " " << url;
      }
      EXPECT_TRUE(engine().HasPostPath(post, *segments)) << structure << " " << url;
      // The path must not match another post either, or two posts could claim the same URL.
      for (const Post& other : posts) {
        if (other.id != post.id) EXPECT_FALSE(engine().HasPostPath(other, *segments)) << url;
      }
    }
  }

  struct Miss {
    std::string structure, path;
  };
  // Each path breaks the shape in one way: a year needs four digits and a month two, literal text
  // matches case and all, a name may not be empty, and an id must be digits that fit the integer
  // type. The last two structures, an empty one and a query string, describe no path to read.
  const std::vector<Miss> misses = {
      {"/%year%/%postname%", "/hello"},
      {"/%year%/%postname%", "/26/hello"},
      {"/%year%/%monthnum%/%postname%", "/2026/3/hello"},
      {"%postname%.html", "/hello.htm"},
      {"%postname%.html", "/.html"},
      {"/blog/%postname%", "/Blog/hello"},
      {"/blog/%postname%", "/blog/hello/x"},
      {"/%post_id%", "/12a"},
      {"/%post_id%", "/99999999999999999999"},
      {"/%year%/%monthnum%/", "/2026/03"},  // names no post
      {"", "/hello"},
      {"/?p=%post_id%", "/12"},
  };
  for (const Miss& m : misses) {
    SetOption("permalink_structure", m.structure);
    std::optional<std::vector<std::string>> segments = SplitPath(m.path);
    // The split has to succeed first, so that the miss below is known to come from ReadPostPath.
    ASSERT_TRUE(segments);
    EXPECT_FALSE(engine().ReadPostPath(*segments)) << m.structure << " " << m.path;
  }
  // The right shape with another date is not the post.
  SetOption("permalink_structure", "/%year%/%monthnum%/%postname%");
  // ReadPostPath checks only the shape, so the wrong year 2025 still yields the name "hello".
  // HasPostPath compares the other parts with the post and turns it down.
  std::optional<Engine::PostPath> read = engine().ReadPostPath({"2025", "03", "hello"});
  ASSERT_TRUE(read);
  EXPECT_EQ(read->postname, "hello");
  EXPECT_FALSE(engine().HasPostPath(posts[0], {"2025", "03", "hello"}));
  EXPECT_TRUE(engine().HasPostPath(posts[0], {"2026", "03", "hello"}));
}

// The path is split before it is decoded, so %2F becomes a slash inside a segment and does not
// divide it. Slashes at the end are dropped, but an empty segment at the front is kept; "+" stays
// a plus, and a malformed escape gives no result at all.
TEST(SplitPath, DecodesEachSegmentAndDropsTrailingSlashes) {
  using Segments = std::vector<std::string>;
  EXPECT_EQ(SplitPath("/about/"), Segments{"about"});
  EXPECT_EQ(SplitPath("/about/team//"), (Segments{"about", "team"}));
  EXPECT_EQ(SplitPath("/"), Segments{});
  EXPECT_EQ(SplitPath("/a%2Fb/%E4%BD%A0"), (Segments{"a/b", "你"}));
  EXPECT_EQ(SplitPath("//x"), (Segments{"", "x"}));
  EXPECT_EQ(SplitPath("/a+b%20c"), Segments{"a+b c"});
  EXPECT_FALSE(SplitPath("/%zz"));
}

TEST_F(EngineTest, DefaultLanguageDecidesThePrefix) {
  // The same engine serves all cases, so each change of the option must reach it without
  // rebuilding it.
  Engine e = engine();
  struct Case {
    std::optional<std::string> default_language;
    std::string lang;
    bool is_default;
  };
  // A missing or blank option makes Chinese the default, and a blank language counts as the
  // default one. Chinese variants count as one language, so zh-TW matches zh-CN, but en-US does
  // not match en. Case and outer spaces are ignored.
  const std::vector<Case> cases = {
      {std::nullopt, "zh-CN", true}, {std::nullopt, "en", false}, {"  ", "zh-Hant", true},
      {"zh-CN", "zh-TW", true},      {"zh-CN", "ZH", true},       {"zh-CN", "EN", false},
      {"zh-CN", " ", true},          {"en", "EN", true},          {"en", "zh", false},
      {" en ", "en-US", false},
  };
  for (const Case& c : cases) {
    if (c.default_language) {
      SetOption("default_language", *c.default_language);
    } else {
      // A missing option and a blank one are separate cases, so the row is removed and not set to
      // "".
      ASSERT_OK(site_.options().Delete("default_language"));
    }
    EXPECT_EQ(e.IsDefaultLang(c.lang), c.is_default)
        << (c.default_language ? *c.default_language : "(missing)") << " / " << c.lang;
  }
  SetOption("default_language", "zh-CN");
  EXPECT_EQ(e.BuildCategoryURL("news", "EN"), "/en/category/news");
  EXPECT_EQ(e.BuildCategoryURL("news", "zh-TW"), "/category/news");
  EXPECT_EQ(e.LangPrefix(" EN "), "/en");
  EXPECT_EQ(e.LangPrefix("zh-TW"), "");
}

TEST_F(EngineTest, CategoryPlaceholderLoadsTermsThatAreNotLoaded) {
  SetOption("permalink_structure", "/%category%/%postname%");
  Post post = Insert({.lang = "zh-CN", .slug = "hello"});
  models::Term tag = InsertTerm("tag", "a-tag");
  models::Term empty = InsertTerm("category", "");
  models::Term news = InsertTerm("category", "news");
  // The tag and the category with an empty slug come before "news", and the engine has to pass
  // over both to reach a usable category.
  ASSERT_OK(db::ReplacePostTerms(site_.db().WriteDB(), post.id, {tag.id, empty.id, news.id}));
  Post bare = Insert({.lang = "zh-CN", .slug = "bare"});

  // An unset terms field means not loaded, so the engine queries the database. Once set, even to
  // an empty list, it is taken as it is.
  ASSERT_FALSE(post.terms.has_value());
  EXPECT_EQ(engine().BuildPostURL(&post, ""), "/news/hello");
  post.terms.emplace();  // loaded, none linked
  EXPECT_EQ(engine().BuildPostURL(&post, ""), "/uncategorized/hello");
  EXPECT_EQ(engine().BuildPostURL(&bare, ""), "/uncategorized/bare");
  Engine without_db{.opt_store = &site_.options()};
  // Not loaded again, but this engine has no database to ask, so it falls back to "uncategorized".
  post.terms.reset();
  EXPECT_EQ(without_db.BuildPostURL(&post, ""), "/uncategorized/hello");
}

TEST_F(EngineTest, PageURLWalksTheParentChain) {
  Post company = Insert({.lang = "zh-CN", .type = "page", .slug = "/company/"});
  Post team = Insert({.lang = "zh-CN", .type = "page", .slug = "team", .parent_id = company.id});
  Post contact = Insert({.lang = "zh-CN", .type = "page", .slug = "contact", .parent_id = team.id});
  Post a = Insert({.lang = "zh-CN", .type = "page", .slug = "a-slug"});
  Post b = Insert({.lang = "zh-CN", .type = "page", .slug = "b-slug", .parent_id = a.id});
  // Closes a loop: b already has a as its parent, and now a gets b. It takes an update, since b's
  // id does not exist when a is inserted; the copy in memory is changed to match.
  ASSERT_OK(site_.db().WriteDB().Exec("UPDATE posts SET parent_id = ? WHERE id = ?", b.id, a.id));
  a.parent_id = b.id;
  Post orphan = Insert({.lang = "zh-CN", .type = "page", .slug = "own-slug", .parent_id = 9999});
  Post slashes = Insert({.lang = "zh-CN", .type = "page", .slug = "//"});
  Post kid = Insert({.lang = "zh-CN", .type = "page", .slug = "kid", .parent_id = slashes.id});

  EXPECT_EQ(engine().BuildPageURL(&contact, ""), "/company/team/contact");
  EXPECT_EQ(engine().BuildPageURL(&contact, "en"), "/en/company/team/contact");
  // The walk up from a reaches b, whose parent is a again, and must stop there and not run
  // forever.
  EXPECT_EQ(engine().BuildPageURL(&a, ""), "/b-slug/a-slug");
  // Parent 9999 does not exist, so the chain ends and the page's own slug stands alone.
  EXPECT_EQ(engine().BuildPageURL(&orphan, ""), "/own-slug");
  // The parent's slug "//" is empty once its slashes are trimmed, so it adds no segment and leaves
  // no double slash.
  EXPECT_EQ(engine().BuildPageURL(&kid, ""), "/kid");
  Post odd = Insert({.lang = "zh-CN", .type = "page", .slug = "/a b/c?#/", .parent_id = team.id});
  // Slashes at the ends of a slug are trimmed, while one in the middle is encoded as %2F, so a
  // slug always fills a single segment.
  EXPECT_EQ(engine().BuildPageURL(&odd, ""), "/company/team/a%20b%2Fc%3F%23");
  Post english = contact;
  english.lang = "en";  // the prefix comes from the argument alone
  EXPECT_EQ(engine().BuildPageURL(&english, ""), "/company/team/contact");
  // Without a database no parent can be looked up, so only the page's own slug is used.
  EXPECT_EQ(Engine{}.BuildPageURL(&contact, ""), "/contact");
  EXPECT_EQ(engine().BuildPageURL(nullptr, "en"), "/");
}

// Under a memo each parent is read once, so a rename made meanwhile shows
// only to engines without it, and to all once the memo has ended.
TEST_F(EngineTest, MemoReadsEachParentOncePerMemo) {
  Post company = Insert({.lang = "zh-CN", .type = "page", .slug = "company"});
  Post team = Insert({.lang = "zh-CN", .type = "page", .slug = "team", .parent_id = company.id});
  {
    // The inner block ends the memo's life before the last check of the test.
    Memo memo;
    Engine remembering = engine();
    remembering.memo = &memo;
    EXPECT_EQ(remembering.BuildPageURL(&team, ""), "/company/team");
    ASSERT_OK(site_.db().WriteDB().Exec("UPDATE posts SET slug = 'firm' WHERE id = ?", company.id));
    EXPECT_EQ(remembering.BuildPageURL(&team, ""), "/company/team");
    EXPECT_EQ(engine().BuildPageURL(&team, ""), "/firm/team");
    // Asked again after the engine without a memo has read the new name, to show that such a read
    // does not leak into the memo.
    EXPECT_EQ(remembering.BuildPageURL(&team, ""), "/company/team");
  }
  EXPECT_EQ(engine().BuildPageURL(&team, ""), "/firm/team");
}

// A memo reads an option once per store version: a row changed behind the
// store stays unseen by it, a write through the store is seen at once.
TEST_F(EngineTest, MemoReadsOptionsOncePerStoreVersion) {
  Post post = Insert({.lang = "zh-CN", .type = "post", .slug = "hello"});
  // Autoload is off so that an engine without a memo reads the row itself. If the option were
  // cached, the store would hide the direct change below from both engines, and the test could not
  // tell them apart.
  ASSERT_OK(site_.options().Set("permalink_structure", "/%postname%", false));
  Memo memo;
  Engine remembering = engine();
  remembering.memo = &memo;
  EXPECT_EQ(remembering.BuildPostURL(&post, ""), "/hello");
  ASSERT_OK(site_.db().WriteDB().Exec(
      "UPDATE options SET value_json = '\"/p/%postname%\"' WHERE key = 'permalink_structure'"));
  EXPECT_EQ(remembering.BuildPostURL(&post, ""), "/hello");
  EXPECT_EQ(engine().BuildPostURL(&post, ""), "/p/hello");
  ASSERT_OK(site_.options().Set("permalink_structure", "/a/%postname%", false));
  EXPECT_EQ(remembering.BuildPostURL(&post, ""), "/a/hello");
}

// Memos begun at one version of the store share the options they read;
// what work read after a write, in a snapshot older than the write, stays
// its own.
TEST_F(EngineTest, MemosBegunAtOneStoreVersionShareTheOptionsTheyRead) {
  options::Store& store = site_.options();
  SharedOptions shared;
  // Two options are probed through the URLs they shape: category_base here and tag_base in the
  // next one.
  auto category = [](const Engine& e) { return e.BuildCategoryURL("news", ""); };
  auto tag = [](const Engine& e) { return e.BuildTagURL("news", ""); };
  // The engine returned points to the memo it is given, so that memo has to live as long as the
  // engine is used.
  auto with = [&](Memo& memo) {
    Engine e = engine();
    e.memo = &memo;
    return e;
  };
  {
    Memo first(store, shared);
    // category_base has no row yet, and that absence is shared too: the second memo repeats the
    // default although a row exists by then.
    EXPECT_EQ(category(with(first)), "/category/news");
  }
  // A row written behind the store leaves its version as it was.
  ASSERT_OK(
      site_.db().WriteDB().Exec("INSERT INTO options (key, value_json, autoload) "
                                "VALUES ('category_base', '\"topics\"', 0)"));
  {
    Memo second(store, shared);
    EXPECT_EQ(category(with(second)), "/category/news");
  }
  EXPECT_EQ(category(engine()), "/topics/news");
  // Refresh moves the store to a new version, so a memo begun after it no longer takes the shared
  // answer of the first.
  ASSERT_OK(store.Refresh("category_base"));
  {
    Memo third(store, shared);
    EXPECT_EQ(category(with(third)), "/topics/news");
  }

  {
    Memo early(store, shared);
    db::ReadScope reads(site_.db().ReadDB());
    ASSERT_TRUE(reads.pinned());
    EXPECT_EQ(category(engine()), "/topics/news");  // the snapshot is taken
    // The snapshot is older than this row, and with autoload off the value is not cached either.
    // The early memo therefore finds no tag_base and uses "tag".
    ASSERT_OK(store.Set("tag_base", "labels", false));
    EXPECT_EQ(tag(with(early)), "/tag/news");
  }
  Memo later(store, shared);
  // Had the early memo shared its outdated answer under the new version, this one would give
  // /tag/news.
  EXPECT_EQ(tag(with(later)), "/labels/news");
}

TEST_F(EngineTest, StaticFrontPageByLanguage) {
  SetOption("default_language", "zh-CN");
  Post home = Insert({.translation_group_id = "g1",
                      .lang = "zh-CN",
                      .type = "page",
                      .status = "published",
                      .slug = "home"});
  Post home_en = Insert({.translation_group_id = "g1",
                         .lang = "en",
                         .type = "page",
                         .status = "published",
                         .slug = "home-en"});
  Post about = Insert({.lang = "en", .type = "page", .status = "published", .slug = "about"});
  // Names only the zh-CN page; the shared translation group is what leads to the English one. It
  // has no effect until show_on_front says "page".
  SetOption("page_on_front", home.id);

  EXPECT_EQ(engine().BuildPageURL(&home, ""), "/home") << "show_on_front not yet \"page\"";
  SetOption("show_on_front", "page");
  EXPECT_TRUE(engine().IsFrontPage(&home, "zh-CN"));
  EXPECT_EQ(engine().BuildPageURL(&home, ""), "/");
  // No map by language exists yet, so the engine goes from page_on_front to its translation in the
  // language asked for.
  EXPECT_EQ(engine().ResolveStaticPageID("page_on_front_by_lang", "page_on_front", "en"),
            home_en.id);
  EXPECT_EQ(engine().BuildPageURL(&home_en, "en"), "/en");
  // Asked for another language, the page is still its own language's front.
  EXPECT_TRUE(engine().IsFrontPage(&home_en, "fr"));
  EXPECT_FALSE(engine().IsFrontPage(&about, "en"));

  // An entry in the map wins over the translation. "en-US" finds the "en" entry, and zh-CN, which
  // has none, falls back to page_on_front.
  SetOption("page_on_front_by_lang", {{"en", about.id}});
  EXPECT_EQ(engine().ResolveStaticPageID("page_on_front_by_lang", "page_on_front", "en-US"),
            about.id);
  EXPECT_EQ(engine().BuildPageURL(&about, "en"), "/en");
  EXPECT_EQ(engine().ResolveStaticPageID("page_on_front_by_lang", "page_on_front", "zh-CN"),
            home.id);

  // One value that is not a non-negative integer makes the whole map unread.
  for (const nlohmann::json& bad : {nlohmann::json(9.5), nlohmann::json(-1), nlohmann::json("9")}) {
    // The "en" entry is valid by itself, but the bad one beside it discards the map, and the
    // answer is the translation again.
    SetOption("page_on_front_by_lang", {{"en", about.id}, {"fr", bad}});
    EXPECT_EQ(engine().ResolveStaticPageID("page_on_front_by_lang", "page_on_front", "en"),
              home_en.id)
        << bad.dump();
  }
  SetOption("page_on_front_by_lang", {{"EN", about.id}});  // keys match exactly
  EXPECT_EQ(engine().ResolveStaticPageID("page_on_front_by_lang", "page_on_front", "en"),
            home_en.id);
  EXPECT_FALSE(Engine{}.IsFrontPage(&home, ""));
}

TEST_F(EngineTest, TermURLsUseTrimmedBases) {
  Engine e = engine();
  EXPECT_EQ(e.BuildCategoryURL("/news/", ""), "/category/news");
  EXPECT_EQ(e.BuildTagURL("go", ""), "/tag/go");
  // An empty slug leaves the base with a closing slash.
  EXPECT_EQ(e.BuildCategoryURL("", ""), "/category/");
  SetOption("category_base", " /topics/ ");
  // A base that is empty after trimming counts as unset, so "/" gives the default "tag".
  SetOption("tag_base", "/");
  EXPECT_EQ(e.BuildCategoryURL("go", "en"), "/en/topics/go");
  EXPECT_EQ(e.BuildTagURL("go", ""), "/tag/go");
  SetOption("tag_base", "key words/x");
  // A slash inside the base separates segments and is kept, but one inside the slug is encoded.
  // Outer spaces are trimmed, inner ones become %20.
  EXPECT_EQ(e.BuildTagURL(" c#/a b ", ""), "/key%20words/x/c%23%2Fa%20b");
}

// Options are remembered between calls; every write through the store, and
// a direct write followed by Refresh, must show at the next call.
TEST_F(EngineTest, RememberedOptionsFollowEveryWrite) {
  options::Store& store = site_.options();
  EXPECT_EQ(engine().BuildCategoryURL("news", ""), "/category/news");
  // The writes take turns between autoload off and on, then a delete, because a remembered option
  // must follow a value wherever it is stored.
  ASSERT_OK(store.Set("category_base", "topics", false));  // read from the database
  EXPECT_EQ(engine().BuildCategoryURL("news", ""), "/topics/news");
  ASSERT_OK(store.Set("category_base", "sections", true));
  EXPECT_EQ(engine().BuildCategoryURL("news", ""), "/sections/news");
  ASSERT_OK(store.Delete("category_base"));
  EXPECT_EQ(engine().BuildCategoryURL("news", ""), "/category/news");
  ASSERT_OK(site_.db().WriteDB().Exec(
      "INSERT INTO options (key, value_json, autoload) VALUES ('tag_base', '\"kw\"', 0)"));
  // Without this Refresh the store's version would not move, and a remembered absence of tag_base
  // could still be used.
  ASSERT_OK(store.Refresh("tag_base"));
  EXPECT_EQ(engine().BuildTagURL("go", ""), "/kw/go");
  ASSERT_OK(store.SetMany({{"permalink_structure", "/%postname%"}}, false));
  Post post = Insert({.lang = "zh-CN", .slug = "hi"});
  EXPECT_EQ(engine().BuildPostURL(&post, ""), "/hi");
}

// Option gives what the store's GetString gives, through the memo: once
// per store version, so a write through the store shows at the next call and
// a row written behind it does not.
TEST_F(EngineTest, OptionReadsAsTheStoreGivesItOncePerVersion) {
  options::Store& store = site_.options();
  struct Case {
    const char* key;
    nlohmann::json value;  // null: no row
    bool autoload;
    const char* want;
  } cases[] = {
      {"cached_text", " a b ", true, " a b "},
      {"uncached_text", "x", false, "x"},
      {"number", 42, false, "42"},
      {"object", {{"k", "v"}}, true, "{\"k\":\"v\"}"},
      {"missing", nullptr, false, ""},
  };
  for (const Case& c : cases) {
    // A null value stands for a key with no row, so nothing is written for it.
    if (!c.value.is_null()) ASSERT_OK(store.Set(c.key, c.value, c.autoload));
  }
  Memo memo;
  Engine remembering = engine();
  remembering.memo = &memo;
  for (const Case& c : cases) {
    // The first read through the memo, which also makes it remember that "missing" has no value.
    EXPECT_EQ(remembering.Option(c.key), c.want) << c.key;
    EXPECT_EQ(engine().Option(c.key), store.GetString(c.key)) << c.key;
  }
  ASSERT_OK(site_.db().WriteDB().Exec(
      "INSERT INTO options (key, value_json, autoload) VALUES ('missing', '\"behind\"', 0)"));
  EXPECT_EQ(remembering.Option("missing"), "");
  EXPECT_EQ(engine().Option("missing"), "behind");
  ASSERT_OK(store.Set("uncached_text", "y", false));
  EXPECT_EQ(remembering.Option("uncached_text"), "y");
  // Writing one option moves the version of the whole store, so the memo reads the others afresh
  // too and now finds the row inserted earlier.
  EXPECT_EQ(remembering.Option("missing"), "behind");
  // With no store to ask, an option reads as empty.
  EXPECT_EQ(Engine{}.Option("cached_text"), "");
}

TEST(EngineWithoutCollaborators, UsesTheDefaults) {
  Engine e;
  Post post{.id = 7,
            .lang = "zh-CN",
            .slug = "hello",
            .created_at = timefmt::Date(2026, 1, 2, 3, 4, 5, 0, nullptr)};
  // The default structure is used when there is no store. A store that merely lacks the option
  // gives /?p= and the id, as the first case of PostURLFollowsTheStructure shows.
  EXPECT_EQ(e.GetStructure(), kDefaultStructure);
  EXPECT_EQ(e.BuildPostURL(&post, ""), "/2026/01/02/hello");
  EXPECT_EQ(e.BuildPostURL(&post, "en"), "/en/2026/01/02/hello");
  EXPECT_EQ(e.BuildTagURL("x", "zh"), "/tag/x");
  EXPECT_EQ(e.DefaultLang(), "zh");
}

}  // namespace
}  // namespace nabix::permalink
