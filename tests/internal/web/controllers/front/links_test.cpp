// Every address the public site writes answers, through the real route
// table, the default theme and the page cache: the permalink of every post
// structure the settings offer, the old addresses that redirect to it,
// trailing slashes, tag archives, slugs holding URL-reserved characters, and
// a crawl of a whole site from its home pages, feeds and sitemaps that
// follows every link and every redirect.
#include <gtest/gtest.h>

#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "internal/database/mapper.h"
#include "internal/i18n/middleware.h"
#include "internal/models/models.h"
#include "internal/platform/text/text.h"
#include "internal/platform/timefmt/timefmt.h"
#include "internal/theme/engine.h"
#include "internal/web/middlewares/page_cache.h"
#include "internal/web/middlewares/real_ip.h"
#include "router/router.h"
#include "tests/support/admin_group.h"
#include "tests/support/expect_ok.h"
#include "tests/support/front_site.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_site.h"
#include "themes/embed.h"

namespace nabix::front {
namespace {

using nlohmann::json;

constexpr std::string_view kHost = "http://site.test";

// Every structure the settings screen offers or an administrator is likely
// to write.
const std::vector<std::string> kStructures = {
    "",
    "/%year%/%monthnum%/%day%/%postname%",
    "/%year%/%monthnum%/%postname%",
    "/archives/%post_id%",
    "/%postname%",
    "/%year%/%monthnum%/%postname%/",
    "%postname%.html",
    "/blog/%postname%",
    "/%category%/%postname%",
    "/%year%/%postname%",
    "/%post_id%",
    "/%year%/%monthnum%/%day%/%hour%/%postname%",
};

bool Has(const std::string& body, const std::string& needle) {
  return body.find(needle) != std::string::npos;
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 307 || status == 308;
}

std::string UnescapeHTML(std::string s) {
  static const std::vector<std::pair<std::string, std::string>> kRefs = {
      {"&#39;", "'"}, {"&#34;", "\""}, {"&quot;", "\""},
      {"&lt;", "<"},  {"&gt;", ">"},   {"&amp;", "&"}};
  for (const auto& [ref, c] : kRefs) {
    for (size_t at = s.find(ref); at != std::string::npos; at = s.find(ref, at + c.size())) {
      s.replace(at, ref.size(), c);
    }
  }
  return s;
}

// The site's own addresses in a page, feed or sitemap, without host and
// fragment, as written (escaped for HTML or XML only).
std::vector<std::string> AddressesIn(const std::string& body) {
  static const RE2 attribute(R"re((?:href|src|content|value)="([^"]*)")re");
  static const RE2 element(R"re(<(?:loc|link|guid|image:loc)(?:\s[^>]*)?>([^<]*)<)re");
  std::vector<std::string> out;
  auto take = [&](std::string value) {
    value = UnescapeHTML(std::move(value));
    if (value.starts_with(kHost)) value = value.substr(kHost.size());
    if (value.empty() || value[0] != '/' || value.starts_with("//")) return;
    out.push_back(value.substr(0, value.find('#')));
  };
  for (const RE2* re : {&attribute, &element}) {
    re2::StringPiece input(body);
    std::string value;
    while (RE2::FindAndConsume(&input, *re, &value)) take(value);
  }
  return out;
}

class LinksTest : public testsupport::FrontSite {
 protected:
  void SetUp() override {
    cfg_.default_lang = "zh";
    cfg_.supported_langs = {"zh", "en", "ja", "fr"};
    StartTheme();
    token_ = testsupport::AddAccount(site_, "admin", "admin");
  }

  // A new route table (and client rate limiter) over an empty page cache.
  void Rebuild() {
    cache_.Flush();
    Build();
  }

  void SetStructure(const std::string& structure) {
    ASSERT_OK(store_->Set("permalink_structure", structure, true));
    Rebuild();
  }

  http::LocalResponse Get(std::string target) {
    http::LocalRequest req;
    req.method = "GET";
    req.target = std::move(target);
    req.headers.emplace_back("Host", "site.test");
    return app_->serve_local(req);
  }

  json Admin(const std::string& method, const std::string& target, const json& body = nullptr) {
    http::LocalRequest req = testsupport::AdminRequest(
        method, target, body.is_null() ? std::string() : body.dump(), token_);
    req.headers.emplace_back("Host", "site.test");
    http::LocalResponse res = app_->serve_local(req);
    EXPECT_EQ(res.status, 200) << target << " " << res.body;
    return json::parse(res.body, nullptr, false)["data"];
  }

  // A published post through the administration API; its id.
  int64_t Publish(json body) {
    body["status"] = "published";
    return Admin("POST", "/api/admin/posts", body).value("id", int64_t{0});
  }

  // A row written as it stands, slug included (as older versions stored it).
  int64_t Insert(models::Post p) {
    if (p.uuid.empty()) p.uuid = "u-" + std::to_string(++inserted_);
    if (p.translation_group_id.empty()) p.translation_group_id = "g-" + p.uuid;
    if (p.status.empty()) p.status = "published";
    if (p.created_at.IsZero()) p.created_at = timefmt::Date(2026, 3, 1, 23, 30, 5, 0, nullptr);
    EXPECT_OK(db::Create(site_.db().WriteDB(), p));
    return p.id;
  }

  int64_t Term(std::string taxonomy, std::string lang, std::string slug, std::string group = "") {
    models::Term t{.translation_group_id = std::move(group),
                   .lang = std::move(lang),
                   .taxonomy = std::move(taxonomy),
                   .name = "Term " + slug,
                   .slug = slug};
    EXPECT_OK(db::Create(site_.db().WriteDB(), t));
    return t.id;
  }

  void Link(int64_t post, std::vector<int64_t> terms) {
    ASSERT_OK(db::ReplacePostTerms(site_.db().WriteDB(), post, terms));
  }

  // Follows `target` through at most five redirects; the final status, or
  // a description of what went wrong.
  struct Outcome {
    int status = 0;
    std::string trail;
    std::string body;
    std::string content_type;
  };
  Outcome Follow(std::string target) {
    Outcome out;
    out.trail = target;
    for (int hop = 0; hop <= 5; ++hop) {
      http::LocalResponse r = Get(target);
      out.status = r.status;
      if (!IsRedirect(r.status)) {
        out.body = r.body;
        out.content_type = std::string(r.header("Content-Type"));
        return out;
      }
      std::string location(r.header("Location"));
      out.trail += " -> " + location;
      if (location.starts_with(kHost)) location = location.substr(kHost.size());
      if (text::EscapeNonURIBytes(location) != location || !location.starts_with('/')) {
        out.status = -1;  // not a URI path of the site
        return out;
      }
      target = location;
    }
    out.status = -2;  // too many redirects
    return out;
  }

  std::string token_;
  int inserted_ = 0;
};

// Under every structure the permalink the API reports answers 200, with or
// without a trailing slash, and the old addresses redirect there.
TEST_F(LinksTest, ThePermalinkOfEveryStructureAnswersAndOldAddressesRedirectThere) {
  Rebuild();
  const int64_t news = Term("category", "zh", "news");
  const int64_t cjk_cat = Term("category", "ja", "ニュース");
  struct Seeded {
    int64_t id;
    std::string lang, marker;
  };
  std::vector<Seeded> posts = {
      {Publish({{"title", "Hello World"},
                {"lang", "zh"},
                {"term_ids", {news}},
                {"content_html", "<p>marker-zh</p>"}}),
       "zh", "marker-zh"},
      {Publish({{"title", "What's new? 50% off / now #1"},
                {"lang", "en"},
                {"content_html", "<p>marker-en</p>"}}),
       "en", "marker-en"},
      {Publish({{"title", "こんにちは 世界"},
                {"lang", "ja"},
                {"term_ids", {cjk_cat}},
                {"content_html", "<p>marker-ja</p>"}}),
       "ja", "marker-ja"},
      {Insert({.lang = "fr",
               .title = "Stored before",
               .slug = "legacy?50%/off#1",
               .content_html = "<p>marker-fr</p>"}),
       "fr", "marker-fr"},
  };
  for (const std::string& structure : kStructures) {
    SetStructure(structure);
    for (const Seeded& post : posts) {
      const json data = Admin("GET", "/api/admin/posts/" + std::to_string(post.id))["post"];
      const std::string permalink = data.value("permalink", "");
      const std::string slug = data.value("slug", "");
      SCOPED_TRACE("structure \"" + structure + "\" permalink " + permalink);
      ASSERT_EQ(text::EscapeNonURIBytes(permalink), permalink) << "not a URI path";
      http::LocalResponse page = Get(permalink);
      EXPECT_EQ(page.status, 200);
      EXPECT_TRUE(Has(page.body, post.marker));
      if (permalink.find('?') == std::string::npos) {
        const std::string other =
            permalink.ends_with('/') ? permalink.substr(0, permalink.size() - 1) : permalink + "/";
        EXPECT_EQ(Get(other).status, 200) << other;
      }
      const std::string prefix = post.lang == "zh" ? "" : "/" + post.lang;
      for (const std::string& old : {prefix + "/posts/" + text::PathEscape(slug),
                                     prefix + "/posts/" + text::PathEscape(slug) + "/",
                                     prefix + "/archives/" + std::to_string(post.id),
                                     prefix + "/?p=" + std::to_string(post.id)}) {
        http::LocalResponse r = Get(old);
        if (old == permalink) {
          EXPECT_EQ(r.status, 200) << old;
          continue;
        }
        EXPECT_EQ(r.status, 301) << old;
        EXPECT_EQ(r.header("Location"), permalink) << old;
      }
    }
  }
}

// One post name in two languages under two dates: each request's path
// finds the post whose date it names, whichever path was served before.
TEST_F(LinksTest, APostNameFindsThePostOfItsDate) {
  Insert(
      {.lang = "zh", .title = "Twin March", .slug = "twin", .content_html = "<p>marker-march</p>"});
  Insert({.lang = "en",
          .title = "Twin May",
          .slug = "twin",
          .content_html = "<p>marker-may</p>",
          .created_at = timefmt::Date(2025, 5, 10, 8, 0, 0, 0, nullptr)});
  SetStructure("/%year%/%monthnum%/%postname%");
  const struct {
    const char* path;
    int status;
    const char* marker;  // the post served; the redirect's target for a 301
  } cases[] = {
      {"/2026/03/twin", 200, "marker-march"},  {"/en/2025/05/twin", 200, "marker-may"},
      {"/2025/05/twin", 200, "marker-may"},    {"/en/2026/03/twin", 200, "marker-march"},
      {"/2024/01/twin", 301, "/2026/03/twin"},
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      http::LocalResponse r = Get(c.path);
      EXPECT_EQ(r.status, c.status) << c.path;
      if (c.status == 301) {
        EXPECT_EQ(r.header("Location"), c.marker) << c.path;
      } else {
        EXPECT_TRUE(Has(r.body, c.marker)) << c.path;
      }
    }
  }
}

// A request differing only in slashes is served as the one without them;
// pages are reached at any depth.
TEST_F(LinksTest, TrailingSlashesAndGrandchildPages) {
  ASSERT_OK(store_->Set("permalink_structure", "/%postname%", true));
  Rebuild();
  const int64_t about = Insert({.lang = "zh", .type = "page", .title = "About", .slug = "about"});
  Insert({.lang = "zh", .type = "page", .title = "Team", .slug = "team", .parent_id = about});
  Insert({.lang = "zh", .type = "page", .title = "Home", .slug = "home"});
  const int64_t docs = Insert({.lang = "en", .type = "page", .title = "Docs", .slug = "docs"});
  const int64_t install = Insert(
      {.lang = "en", .type = "page", .title = "Install", .slug = "install", .parent_id = docs});
  Insert({.lang = "en",
          .type = "page",
          .title = "Deep",
          .slug = "deep",
          .content_html = "<p>deep-body</p>",
          .parent_id = install});
  // The same chain's first slug in another language does not hide it.
  Insert({.lang = "ja", .type = "page", .title = "Docs JA", .slug = "docs"});
  Insert({.lang = "zh", .title = "X", .slug = "x"});
  Link(Insert({.lang = "zh", .title = "N", .slug = "n"}), {Term("category", "zh", "news")});

  struct Case {
    std::string path;
    int status;
    std::string location;
  };
  for (const Case& c : std::vector<Case>{
           {"/about", 200, ""},
           {"/about/team", 200, ""},
           {"/category/news", 200, ""},
           {"/search", 200, ""},
           {"/posts/x", 301, "/x"},
           {"/home", 200, ""},
           {"/x", 200, ""},
           {"/archives/1", 301, "/about"},
           {"/docs/install/deep", 200, ""},
           {"/en/docs/install/deep", 200, ""},
           {"/docs/install/missing", 404, ""},
       }) {
    for (const std::string& path : {c.path, c.path + "/"}) {
      SCOPED_TRACE(path);
      http::LocalResponse r = Get(path);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.header("Location"), c.location);
    }
  }
  EXPECT_TRUE(Has(Get("/docs/install/deep/").body, "deep-body"));
}

// A tag archive is the category archive of the tag's posts: the category
// view, the same JSON form, the language prefixes and the tag base.
TEST_F(LinksTest, TagArchivesAnswerAsCategoryArchives) {
  ASSERT_OK(store_->Set("permalink_structure", "/%postname%", true));
  Rebuild();
  const int64_t go = Term("tag", "zh", "go", "g-go");
  const int64_t go_en = Term("tag", "en", "go", "g-go");
  const int64_t sharp = Term("tag", "en", "c#/x");
  Link(Insert({.lang = "zh", .title = "Chinese Go", .slug = "zh-go"}), {go});
  Link(Insert({.lang = "en", .title = "English Go", .slug = "en-go"}), {go_en, sharp});
  Insert({.lang = "en", .title = "Untagged", .slug = "plain"});

  http::LocalResponse zh = Get("/tag/go");
  EXPECT_EQ(zh.status, 200);
  EXPECT_TRUE(Has(zh.body, "Chinese Go"));
  EXPECT_FALSE(Has(zh.body, "English Go"));
  http::LocalResponse en = Get("/en/tag/go/");
  EXPECT_EQ(en.status, 200);
  EXPECT_TRUE(Has(en.body, "English Go"));
  EXPECT_FALSE(Has(en.body, "Chinese Go"));
  EXPECT_TRUE(Has(Get("/en/tag/c%23%2Fx").body, "English Go"));
  EXPECT_EQ(Get("/tag/missing").status, 404);

  // The JSON form is the category archive's.
  json tag = json::parse(Get("/en/tag/go?format=json").body);
  Link(Insert({.lang = "en", .title = "Filed", .slug = "filed"}),
       {Term("category", "en", "go-cat")});
  json cat = json::parse(Get("/en/category/go-cat?format=json").body);
  for (const json* j : {&tag, &cat}) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : j->items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"code", "data", "seo", "term"})) << j->dump();
  }
  EXPECT_EQ(tag["term"]["taxonomy"], "tag");
  ASSERT_EQ(tag["data"].size(), 1u);
  EXPECT_EQ(tag["data"][0]["title"], "English Go");
  EXPECT_EQ(tag["seo"]["canonical_url"], "/en/tag/go");

  ASSERT_OK(store_->Set("tag_base", "topics", true));
  Rebuild();
  EXPECT_TRUE(Has(Get("/en/topics/go").body, "English Go"));
  EXPECT_TRUE(Has(Get("/en/topics/c%23%2Fx").body, "English Go"));
}

// /category sends each visitor to an archive of the visitor's own language,
// whatever the default language is.
TEST_F(LinksTest, CategoryRootKeepsTheVisitorsLanguage) {
  cfg_.supported_langs = {"zh-CN", "en", "ja"};
  Term("category", "en", "news");
  struct Case {
    std::string default_language, path, location;
  };
  for (const Case& c : std::vector<Case>{
           {"en", "/zh-cn/category", "/zh-cn/category/news"},
           {"en", "/en/category", "/category/news"},
           {"en", "/category", "/category/news"},
           {"en", "/ja/category/", "/ja/category/news"},
           {"zh-CN", "/zh-cn/category", "/category/news"},
           {"zh-CN", "/en/category", "/en/category/news"},
       }) {
    SCOPED_TRACE(c.default_language + " " + c.path);
    ASSERT_OK(store_->Set("default_language", c.default_language, true));
    Rebuild();
    http::LocalResponse r = Get(c.path);
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.header("Location"), c.location);
    EXPECT_EQ(Follow(c.location).status, 200);
  }
}

// Feed links and guids, sitemap locs and image locs are URIs, a CJK slug
// and an image source written with a space included.
TEST_F(LinksTest, FeedAndSitemapAddressesAreEncoded) {
  ASSERT_OK(store_->Set("permalink_structure", "/%postname%", true));
  Rebuild();
  Insert({.lang = "zh",
          .title = "Hello",
          .slug = "你好",
          .content_html = R"(<p><img src="/uploads/图 1.png" alt="x"></p>)"});
  const std::string loc = "http://site.test/%E4%BD%A0%E5%A5%BD";
  const std::string sitemap = Get("/sitemap.xml").body;
  EXPECT_TRUE(Has(sitemap, "<loc>" + loc + "</loc>")) << sitemap;
  EXPECT_TRUE(Has(sitemap, "<image:loc>http://site.test/uploads/%E5%9B%BE%201.png</image:loc>"))
      << sitemap;
  const std::string feed = Get("/feed").body;
  EXPECT_TRUE(Has(feed, "<link>" + loc + "</link>")) << feed;
  EXPECT_TRUE(Has(feed, "<guid isPermaLink=\"true\">" + loc + "</guid>")) << feed;
}

// The card of a post whose title holds "?", "%", "/" and "#" links to the
// post, whether its slug was made now or stored by an older version.
TEST_F(LinksTest, TheHomeCardOfAReservedTitleReachesThePost) {
  const std::string title = "What's new? 50% off / now #1";
  for (const std::string structure : {"/%postname%", "/%year%/%monthnum%/%postname%/"}) {
    SCOPED_TRACE(structure);
    SetStructure(structure);
    ASSERT_OK(site_.db().WriteDB().Exec("DELETE FROM posts"));
    const int64_t made = Publish({{"title", title}, {"lang", "zh"}});
    EXPECT_EQ(Admin("GET", "/api/admin/posts/" + std::to_string(made))["post"]["slug"],
              "what's-new-50-off-now-1");
    ASSERT_OK(site_.db().WriteDB().Exec("UPDATE posts SET title = 'made now' WHERE id = ?", made));
    Insert({.lang = "zh",
            .title = "stored before",
            .slug = "what's-new?-50%-off-/-now-#1",
            .content_html = "<p>old-body</p>"});
    cache_.Flush();
    const std::string home = Get("/").body;
    for (const std::string card : {"made now", "stored before"}) {
      // The card's title link: <a href="...">title</a>.
      const RE2 link("<a href=\"([^\"]*)\">" + RE2::QuoteMeta(card) + "</a>");
      std::string href;
      ASSERT_TRUE(RE2::PartialMatch(home, link, &href)) << card;
      href = UnescapeHTML(href);
      EXPECT_EQ(text::EscapeNonURIBytes(href), href);
      Outcome o = Follow(href);
      EXPECT_EQ(o.status, 200) << o.trail;
      EXPECT_TRUE(Has(o.body, card)) << o.trail;
    }
  }
}

// A crawl of a site in four languages, with categories, tags, translations
// and child pages, from its home pages, feeds and sitemaps: every address
// the site writes is a URI path, and it answers 200, directly or through
// its redirects.
TEST_F(LinksTest, ACrawlOfTheWholeSiteFindsNoDeadLink) {
  // The language switcher lists the languages the site serves.
  ASSERT_OK(store_->Set("site_languages", "zh,en,ja,fr", true));
  Rebuild();
  const std::vector<std::string> langs = {"zh", "en", "ja", "fr"};
  std::map<std::string, int64_t> news, tags;
  for (const std::string& lang : langs) {
    news[lang] = Term("category", lang, lang == "zh" ? "新闻" : "news", "g-news");
    tags[lang] = Term("tag", lang, "go", "g-go");
  }
  const int64_t sharp = Term("tag", "en", "c#");
  const int64_t slashed = Term("tag", "zh", "a/b?");
  for (int i = 0; i < 4; ++i) {
    for (const std::string& lang : langs) {
      const int64_t id =
          Insert({.translation_group_id = "t" + std::to_string(i),
                  .lang = lang,
                  .title = "Post " + std::to_string(i) + " " + lang,
                  .slug = "post-" + std::to_string(i) + "-" + lang,
                  .content_html = "<p>Body</p>",
                  .created_at = timefmt::Date(2025, 1 + i, 2 + i, i, 0, 0, 0, nullptr)});
      Link(id, i % 2 == 0 ? std::vector<int64_t>{news[lang], tags[lang]}
                          : std::vector<int64_t>{tags[lang]});
    }
  }
  Link(Insert({.lang = "zh", .title = "Chinese slug", .slug = "你好世界"}), {news["zh"], slashed});
  Link(Insert({.lang = "en", .title = "Stored before", .slug = "legacy?50%/off#1"}), {sharp});
  Insert({.lang = "ja", .title = "No slug", .slug = ""});
  const int64_t about = Insert({.lang = "zh", .type = "page", .title = "About", .slug = "about"});
  Insert({.lang = "zh", .type = "page", .title = "Team", .slug = "团队", .parent_id = about});
  const int64_t docs = Insert({.lang = "en", .type = "page", .title = "Docs", .slug = "docs"});
  const int64_t install = Insert(
      {.lang = "en", .type = "page", .title = "Install", .slug = "install", .parent_id = docs});
  Insert({.lang = "en", .type = "page", .title = "Deep", .slug = "deep", .parent_id = install});
  Insert({.lang = "ja", .type = "page", .title = "Docs JA", .slug = "docs"});

  std::vector<std::string> seeds = {"/sitemap.xml", "/rss.xml"};
  for (const std::string& lang : langs) {
    const std::string prefix = lang == "zh" ? "" : "/" + lang;
    seeds.push_back(prefix.empty() ? "/" : prefix);
    seeds.push_back(prefix + "/feed");
    seeds.push_back(prefix + "/category");
  }
  for (const std::string& structure : kStructures) {
    SCOPED_TRACE("structure \"" + structure + "\"");
    SetStructure(structure);
    std::set<std::string> seen(seeds.begin(), seeds.end());
    std::deque<std::pair<std::string, std::string>> queue;  // address, where it was found
    for (const std::string& s : seeds) queue.emplace_back(s, "(start)");
    int pages = 0;
    while (!queue.empty() && pages < 2000) {
      auto [address, from] = queue.front();
      queue.pop_front();
      ++pages;
      if (text::EscapeNonURIBytes(address) != address) {
        ADD_FAILURE() << "not a URI: " << address << " (in " << from << ")";
        continue;
      }
      Outcome o = Follow(address);
      if (o.status != 200) {
        ADD_FAILURE() << o.trail << ": " << o.status << " (in " << from << ")";
        continue;
      }
      if (!Has(o.content_type, "html") && !Has(o.content_type, "xml")) continue;
      for (const std::string& found : AddressesIn(o.body)) {
        if (seen.insert(found).second) queue.emplace_back(found, address);
      }
    }
    EXPECT_LT(pages, 2000);
    // What the crawl must have met.
    for (const std::string must :
         {"/tag/go", "/fr/tag/go", "/en/tag/c%23", "/tag/a%2Fb%3F", "/category/%E6%96%B0%E9%97%BB",
          "/ja/category/news", "/en/docs/install/deep", "/about/%E5%9B%A2%E9%98%9F"}) {
      EXPECT_TRUE(seen.contains(must)) << must;
    }
  }
}

}  // namespace
}  // namespace nabix::front
