// The public site through the real route table, the default theme and the
// page cache: home, posts and pages, JSON, the canonical redirect, draft
// preview, the not-found answers and robots.txt.
#include "internal/web/controllers/front/front_controller.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/bus/events.h"
#include "internal/database/fts.h"
#include "internal/database/mapper.h"
#include "internal/i18n/middleware.h"
#include "internal/models/models.h"
#include "internal/platform/timefmt/timefmt.h"
#include "internal/theme/engine.h"
#include "internal/web/controllers/front/spent_renders.h"
#include "internal/web/controllers/front/xml_writer.h"
#include "internal/web/middlewares/auth.h"
#include "internal/web/middlewares/page_cache.h"
#include "internal/web/middlewares/real_ip.h"
#include "router/router.h"
#include "tests/support/command.h"
#include "tests/support/expect_ok.h"
#include "tests/support/front_site.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_site.h"
#include "themes/embed.h"

namespace nabix::front {
namespace {

using nlohmann::json;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The site fixture and Token work from this one secret. With two different values the preview
// tokens would not verify, and the rows that expect a draft to answer 200 would get 404.
constexpr const char* kSecret = "front-test-secret";

// Searches for exact bytes, so a needle that holds markup depends on the attribute order, quoting
// and escaping of the reply. An empty needle is found in everything, so a row without expected
// text proves nothing by this call.
bool Has(const std::string& body, const std::string& needle) {
  return body.find(needle) != std::string::npos;
}

// Fixture for requests to the front site. A test usually stores its options and rows, calls Build,
// and then asks for pages with Get. Where something changes after a page was already asked for,
// many tests flush cache_ or send a bearer header first; otherwise the page cache could answer
// with the earlier page.
class FrontTest : public testsupport::FrontSite {
 protected:
  FrontTest() : FrontSite(kSecret) {}

  void SetUp() override {
    // Chinese is the default language, so its links carry no prefix, while English ones begin with
    // /en. Many expected addresses below rest on this pair, such as /hello beside /en/hello-en.
    cfg_.default_lang = "zh";
    cfg_.supported_langs = {"zh", "en"};
    StartTheme();
    // The account behind Token. db::Create fills in u.id, and the tokens need the id of a stored
    // row: the preview test switches this same row off and expects its token to be refused.
    models::User u{.username = "ed", .password_hash = "x", .email = "ed@x", .role = "editor"};
    ASSERT_OK(db::Create(site_.db().WriteDB(), u));
    user_id_ = u.id;
  }

  // Stores a post and returns its id, with defaults for what the test leaves out. The post is
  // taken by value, so the defaults and the new id stay in the copy. A failure is recorded with
  // the EXPECT form, since the ASSERT form returns without a value and cannot be used in a
  // function that has to return one.
  int64_t Add(models::Post p) {
    // Built before lang gets its default: the slug "hello" without a language gives "u-hello-",
    // with "en" it gives "u-hello-en". Rows may therefore share a slug as long as their languages
    // are given and differ.
    if (p.uuid.empty()) p.uuid = "u-" + p.slug + "-" + p.lang;
    // Rows with the same slug fall into one translation group unless the test names another.
    // Translations that have different slugs, like "hello" and "hello-en", must set the group
    // themselves to be linked.
    if (p.translation_group_id.empty()) p.translation_group_id = "g-" + p.slug;
    if (p.lang.empty()) p.lang = "zh";
    if (p.status.empty()) p.status = "published";
    EXPECT_OK(db::Create(site_.db().WriteDB(), p));
    return p.id;
  }

  // Hands a GET request directly to the app with serve_local, without a socket. Nothing here
  // follows a redirect, so a 301 comes back as it is and the test can read its Location.
  http::LocalResponse Get(std::string target, Headers headers = {}) {
    http::LocalRequest req;
    req.method = "GET";
    req.target = std::move(target);
    req.headers = std::move(headers);
    bool has_host = false;
    for (const auto& [k, v] : req.headers) has_host = has_host || k == "Host";
    if (!has_host) req.headers.emplace_back("Host", "site.test");
    return app_->serve_local(req);
  }

  // Signs a token for the account made in SetUp. The lifetime may be negative: minus ten seconds
  // gives a token that has already run out. If signing fails, the test is marked as failed and an
  // empty string comes back, so the missing value is not read.
  std::string Token(std::string_view scope, std::chrono::seconds lifetime) {
    auto t = middlewares::GenerateScopedToken(
        kSecret, {.id = static_cast<uint64_t>(user_id_), .username = "ed", .role = "editor"},
        lifetime, scope);
    EXPECT_OK(t);
    return t.ok() ? *t : "";
  }

  int64_t user_id_ = 0;
};

TEST_F(FrontTest, HomePostAndPageRenderThroughTheTheme) {
  ASSERT_OK(store_->Set("permalink_structure", "/%postname%", true));
  ASSERT_OK(store_->Set("site_title", "Site & Co", true));
  // Group g1 gets three members, two published and one draft. The hreflang checks read their links
  // to each other, so the Japanese draft has to stay out although it belongs to the group.
  Add({.translation_group_id = "g1",
       .lang = "zh",
       .title = "Hello World",
       .slug = "hello",
       .content_html = "<p>Body text</p>"});
  Add({.translation_group_id = "g1",
       .lang = "en",
       .title = "Hello EN",
       .slug = "hello-en",
       .content_html = "<p>English</p>"});
  Add({.type = "page", .title = "About Us", .slug = "about", .content_html = "<p>About</p>"});
  Add({.status = "draft", .title = "Secret Draft", .slug = "secret"});
  Add({.translation_group_id = "g1",
       .lang = "ja",
       .status = "draft",
       .title = "Hello JA",
       .slug = "hello-ja"});
  Add({.translation_group_id = "gp",
       .lang = "zh",
       .type = "page",
       .title = "Contact",
       .slug = "contact"});
  Add({.translation_group_id = "gp",
       .lang = "en",
       .type = "page",
       .title = "Contact EN",
       .slug = "contact-en"});
  Build();

  http::LocalResponse home = Get("/");
  EXPECT_EQ(home.status, 200);
  EXPECT_EQ(home.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_TRUE(Has(home.body, "Hello World"));
  EXPECT_FALSE(Has(home.body, "Secret Draft"));  // lists never show drafts
  EXPECT_FALSE(Has(home.body, "Hello EN"));      // only the request language

  http::LocalResponse post = Get("/hello");
  EXPECT_EQ(post.status, 200);
  EXPECT_TRUE(Has(post.body, "<link rel=\"canonical\" href=\"/hello\">"));
  EXPECT_TRUE(Has(post.body, "hreflang=\"en\" href=\"/en/hello-en\""));
  EXPECT_TRUE(Has(post.body, "hreflang=\"zh\" href=\"/hello\""));
  EXPECT_FALSE(Has(post.body, "hreflang=\"ja\""));  // a draft translation
  // The stored site title holds a bare "&". It has to be escaped exactly once here: a raw "&"
  // would fail the search, and so would "&amp;amp;".
  EXPECT_TRUE(Has(post.body, "<title>Hello World - Site &amp; Co</title>"));
  EXPECT_TRUE(Has(post.body, "Body text"));

  http::LocalResponse en = Get("/en/hello-en");
  EXPECT_EQ(en.status, 200);
  EXPECT_TRUE(Has(en.body, "English"));

  http::LocalResponse page = Get("/about");
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(Has(page.body, "About Us"));
  EXPECT_TRUE(Has(page.body, "<link rel=\"canonical\" href=\"/about\">"));
  http::LocalResponse contact = Get("/contact");
  EXPECT_TRUE(
      Has(contact.body, "<link rel=\"alternate\" hreflang=\"en\" href=\"/en/contact-en\">"));
  EXPECT_TRUE(Has(contact.body, "<link rel=\"alternate\" hreflang=\"zh\" href=\"/contact\">"));

  EXPECT_EQ(Get("/secret").status, 404);
}

TEST_F(FrontTest, JSONRepliesCarryNoMessage) {
  ASSERT_OK(store_->Set("permalink_structure", "/%postname%", true));
  Add({.title = "Hello",
       .slug = "hello",
       .content_html = "<p>{{ post.Title }}</p>",
       .meta = {R"({"toc":[{"level":2,"text":"Intro","id":"intro"}]})"}});
  Build();

  json post = json::parse(Get("/hello?format=json").body);
  EXPECT_EQ(post["code"], 0);
  EXPECT_FALSE(post.contains("message"));
  ASSERT_TRUE(post["data"].is_object());
  EXPECT_EQ(post["data"]["post"]["title"], "Hello");
  // The JSON carries the template source while the HTML shows its result, so a client that reads
  // content_html gets "{{ post.Title }}" and not "Hello".
  EXPECT_EQ(post["data"]["post"]["content_html"], "<p>{{ post.Title }}</p>");  // as stored
  EXPECT_EQ(post["data"]["toc"], json::parse(R"([{"level":2,"text":"Intro","id":"intro"}])"));
  EXPECT_EQ(post["data"]["seo"]["canonical_url"], "/hello");

  // The HTML evaluates the content template.
  http::LocalResponse html = Get("/hello");
  EXPECT_TRUE(Has(html.body, "<p>Hello</p>"));
  EXPECT_TRUE(Has(html.body, "href=\"#intro\""));

  // This request has no format parameter. The Accept header alone picks JSON, although text/html
  // stands first in it.
  json home = json::parse(Get("/", {{"Accept", "text/html, application/json"}}).body);
  std::vector<std::string> keys;
  for (auto it = home.begin(); it != home.end(); ++it) keys.push_back(it.key());
  // A json object of this library gives its keys in sorted order, so the expected list is
  // alphabetical whatever order the handler used. Comparing the complete list also catches an
  // added key, such as "message".
  EXPECT_EQ(keys, (std::vector<std::string>{"code", "data", "lang", "seo"}));
  EXPECT_EQ(home["lang"], "zh");
  EXPECT_EQ(home["data"].size(), 1u);

  // "JSON" in capitals is not JSON.
  EXPECT_EQ(Get("/hello?format=JSON").header("Content-Type"), "text/html; charset=utf-8");
}

// Content is evaluated as a template when it holds "{{" or "{%" anywhere,
// also right after a lone "{" or at its very start; other braces are text.
TEST_F(FrontTest, ContentWithATemplateTagAnywhereIsEvaluated) {
  ASSERT_OK(store_->Set("permalink_structure", "/%postname%", true));
  struct Case {
    const char* slug;
    const char* content;
    const char* want;
  } cases[] = {
      {"start", "{{ post.Slug }}!", "start!"},
      {"after-brace", "<p>{ {{ post.Slug }}</p>", "<p>{ after-brace</p>"},
      {"tag", "<p>a{%if true%}b{%endif%}</p>", "<p>ab</p>"},
      {"plain", "<p>{ {post.Slug} }{</p>", "<p>{ {post.Slug} }{</p>"},
  };
  // The slug is also the title, and post.Slug in the content prints it. The row "plain" has a
  // space between its two opening braces, so it holds neither "{{" nor "{%" and must come through
  // byte for byte.
  for (const Case& c : cases) Add({.title = c.slug, .slug = c.slug, .content_html = c.content});
  Build();
  for (const Case& c : cases) {
    EXPECT_TRUE(Has(Get(std::string("/") + c.slug).body, c.want)) << c.slug;
  }
}

TEST_F(FrontTest, CanonicalRedirectStaysOnTheSite) {
  ASSERT_OK(store_->Set("permalink_structure", "/%postname%", true));
  const int64_t hello = Add({.title = "Hello", .slug = "hello"});
  // Written raw after the leading slash, this slug would give "//evil.example", which a browser
  // reads as the address of another host. The expected Location keeps the slug's slash as %2F, so
  // the redirect stays a path on this site.
  const int64_t evil = Add({.title = "Evil", .slug = "/evil.example"});
  Build();
  struct Case {
    std::string target;
    int status;
    std::string location;
    std::string cache_control;
  };
  // Old addresses lead to the one that the permalink structure gives. The redirects carry
  // no-store, which keeps clients from holding on to a target that a new structure would make
  // wrong. JSON is answered where it was asked, so the same old path gives 200 there, with neither
  // header.
  for (const Case& c : std::vector<Case>{
           {"/posts/hello", 301, "/hello", "no-store"},
           {"/?p=" + std::to_string(hello), 301, "/hello", "no-store"},
           {"/archives/" + std::to_string(hello), 301, "/hello", "no-store"},
           {"/posts/hello?format=json", 200, "", ""},
           // The slug's "/" stays inside its segment.
           {"/?p=" + std::to_string(evil), 301, "/%2Fevil.example", "no-store"},
       }) {
    SCOPED_TRACE(c.target);
    http::LocalResponse r = Get(c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("Location"), c.location);
    EXPECT_EQ(r.header("Cache-Control"), c.cache_control);
  }
  // Letter case does not count.
  ASSERT_OK(store_->Set("permalink_structure", "/Posts/%postname%", true));
  // This path answered 301 above. Under the new structure "/Posts/%postname%" it counts as the
  // canonical one despite its small "p", so the page is served; a redirect built from the
  // structure keeps the structure's own spelling.
  EXPECT_EQ(Get("/posts/hello").status, 200);
  EXPECT_EQ(Get("/hello").header("Location"), "/Posts/hello");
}

// The site's language prefixes are lower case; a known language written in
// another case is sent there, the rest of the address kept.
TEST_F(FrontTest, ALanguagePrefixInAnotherCaseIsSentToItsLowerCase) {
  // Replaces the languages of SetUp before Build. The setting says "zh-CN" while the prefix in
  // addresses is "zh-cn", and zh-TW, which is not listed, is no prefix at all and ends in 404.
  cfg_.supported_langs = {"zh-CN", "en"};
  Add({.lang = "zh-CN", .title = "你好", .slug = "hello"});
  Build();
  struct Case {
    std::string target;
    int status;
    std::string location;
  };
  // Only the prefix changes in the Location. "/ZH-cn/x?y=1" keeps its path and query and is
  // redirected although no post has the slug x. "/zh-cn/" has to answer directly, or the redirect
  // would lead back to itself.
  for (const Case& c : std::vector<Case>{
           {"/zh-CN/", 301, "/zh-cn/"},
           {"/ZH-cn/x?y=1", 301, "/zh-cn/x?y=1"},
           {"/zh-CN/posts/hello", 301, "/zh-cn/posts/hello"},
           {"/zh-cn/", 200, ""},
           {"/zh-TW/posts/hello", 404, ""},
       }) {
    SCOPED_TRACE(c.target);
    http::LocalResponse r = Get(c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("Location"), c.location);
  }
  EXPECT_NE(Get("/zh-cn/").body.find("你好"), std::string::npos);
}

TEST(SafeRedirectTarget, RefusesTargetsOffTheSite) {
  struct Case {
    // One row gives its length of 4 explicitly. Built from the bare literal, the string would end
    // at the NUL byte and the row would ask about "/a", which is an accepted target.
    std::string in;
    std::optional<std::string> out;
  };
  // An accepted target begins with a single slash. Browsers read "//host" and "/\host" as another
  // site, and a line break or NUL has no place in a Location header. Spaces, quotes, angle
  // brackets and non-ASCII bytes are percent-encoded, while an escape that is already there, such
  // as %41, is left alone and not encoded twice.
  for (const Case& c : std::vector<Case>{
           {"/a/b", "/a/b"},
           {"/?p=3", "/?p=3"},
           {"/", "/"},
           {"/caf\xc3\xa9", "/caf%C3%A9"},
           {"/a<b>\"c d%41", "/a%3Cb%3E%22c%20d%41"},
           {"//evil.example", std::nullopt},
           {"/\\evil.example", std::nullopt},
           {"evil.example", std::nullopt},
           {"", std::nullopt},
           {"/a\r\nSet-Cookie: x", std::nullopt},
           {std::string("/a\0b", 4), std::nullopt},
       }) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(SafeRedirectTarget(c.in), c.out);
  }
}

TEST_F(FrontTest, DraftsShowOnlyWithALivePreviewToken) {
  const int64_t draft = Add({.status = "draft", .title = "Draft Body", .slug = "wip"});
  Build();
  const std::string preview = Token("studio_preview", std::chrono::hours(1));
  const std::string by_id = "/?p=" + std::to_string(draft);  // query-style permalinks
  struct Case {
    std::string name, token;
    int status;
  };
  // The full token is signed and alive but has another scope; the expired one has the right scope
  // but ended ten seconds ago; the garbage one merely has the three parts of a token. All of them
  // must answer just as no token does.
  for (const Case& c : std::vector<Case>{
           {"no token", "", 404},
           {"full token", Token(middlewares::kScopeFull, std::chrono::hours(1)), 404},
           {"expired", Token("studio_preview", std::chrono::seconds(-10)), 404},
           {"garbage", "abc.def.ghi", 404},
           {"preview", preview, 200},
       }) {
    SCOPED_TRACE(c.name);
    std::string q = c.token.empty() ? "" : "_preview_token=" + c.token;
    // The address by number already has a "?", so the token is joined to it with "&". The slug
    // address further down has no query yet and takes "?".
    http::LocalResponse a = Get(by_id + (q.empty() ? "" : "&" + q));
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.header("Location"), "");
    EXPECT_EQ(Has(a.body, "Draft Body"), c.status == 200);
    EXPECT_EQ(Get("/wip" + (q.empty() ? "" : "?" + q)).status, c.status);
  }
  // A disabled account loses preview at once.
  ASSERT_OK(db::From<models::User>(site_.db().WriteDB())
                .Where("id = ?", user_id_)
                .Updates({{"active", db::Value(int64_t{0})}}));
  // The token is still signed and within its hour, and this same address answered 200 in the loop.
  // A 404 is possible only if the account is checked again on the request and the earlier page is
  // not reused.
  EXPECT_EQ(Get(by_id + "&_preview_token=" + preview).status, 404);
}

// Post pages keep what they read of a post between requests while the
// database is unchanged; every kind of write shows on the next request.
TEST_F(FrontTest, APostChangedAfterItsPageWasServedIsServedAsChanged) {
  const int64_t id = Add({.title = "First Title",
                          .slug = "kept",
                          .content_html = "<p>first body</p>",
                          .meta = {R"({"toc":[{"level":2,"text":"First Heading","id":"h"}]})"}});
  // This bearer is no valid login. It keeps the page cache out of the way, so that repeated
  // requests are answered from what the post pages themselves keep, which is what this test is
  // about.
  const Headers uncached = {{"Authorization", "Bearer not-a-login"}};
  // A failing ASSERT_OK leaves the lambda and not the test, so the checks after it still run,
  // against a row that was not changed.
  auto update = [&](db::Handle& h, const char* column, std::string value) {
    ASSERT_OK(db::From<models::Post>(h).Where("id = ?", id).Updates({{column, db::Value(value)}}));
  };
  struct Case {
    std::string name;
    // Each round passes its path, and the path becomes part of the new text. Without it the second
    // round would write what the first one had already shown, and a page that missed the write
    // could still match.
    std::function<void(const std::string& round)> change;
    std::string shown;  // followed by the round; empty: the page is gone
  };
  const std::vector<Case> cases = {
      {"a title through the site's writer",
       [&](const std::string& r) { update(site_.db().WriteDB(), "title", "Second Title " + r); },
       "Second Title "},
      {"a body through another connection",
       [&](const std::string& r) {
         // Opens the database file on a connection apart from the site's own. The write runs
         // through none of the site's handles, so the pages can learn of it only from the database
         // itself.
         auto other = db::Conn::Open(cfg_.db_path, nullptr);
         ASSERT_OK(other);
         ASSERT_OK((*other)->Exec("UPDATE posts SET content_html = '<p>third body " + r +
                                  "</p>' WHERE id = " + std::to_string(id)));
       },
       "third body "},
      {"the table of contents",
       [&](const std::string& r) {
         update(site_.db().WriteDB(), "meta",
                R"({"toc":[{"level":2,"text":"Fourth Heading )" + r + R"(","id":"h"}]})");
       },
       "Fourth Heading "},
      {"back to a draft",
       [&](const std::string&) { update(site_.db().WriteDB(), "status", "draft"); }, ""},
  };
  // By number, and by slug (the lookups a post page makes).
  const std::pair<std::string, std::string> rounds[] = {{"", "/?p=" + std::to_string(id)},
                                                        {"/%postname%", "/kept"}};
  // The empty structure makes the address by number the canonical one, and "/%postname%" does the
  // same for the slug. Pairing them the other way would give a redirect in place of the 200 that
  // the loop requires. Build runs again for each structure.
  for (const auto& [structure, path] : rounds) {
    SCOPED_TRACE(path);
    ASSERT_OK(store_->Set("permalink_structure", structure, true));
    Build();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // The first request reads the post and the second may use what was kept of it. Only then
      // does the row change, so a copy that outlives the write would show up as the old text.
      for (int i = 0; i < 2; ++i) ASSERT_EQ(Get(path, uncached).status, 200);
      c.change(path);
      http::LocalResponse a = Get(path, uncached);
      if (c.shown.empty()) {
        EXPECT_EQ(a.status, 404);
        // The draft case comes last and is undone here. Otherwise the next round would begin with
        // a post that answers 404.
        update(site_.db().WriteDB(), "status", "published");
      } else {
        EXPECT_EQ(a.status, 200);
        EXPECT_TRUE(Has(a.body, c.shown + path)) << a.body.substr(0, 2000);
      }
    }
  }
}

// What the SEO map takes from the content (the description from the body,
// the share image from its first image) follows the content, by number and
// by slug.
TEST_F(FrontTest, APostsSEOMapFollowsItsChangedContent) {
  // The empty excerpt makes the description come from the body. With an excerpt in place, a change
  // of the body would not show in the description at all.
  const int64_t id = Add({.title = "Shared",
                          .slug = "shared",
                          .excerpt = "",
                          .content_html = R"(<p>first words</p><img src="/first.png" alt="One">)"});
  const Headers uncached = {{"Authorization", "Bearer not-a-login"}};
  auto seo = [&](const std::string& path) {
    http::LocalResponse r = Get(path + (Has(path, "?") ? "&" : "?") + "format=json", uncached);
    EXPECT_EQ(r.status, 200) << path;
    return json::parse(r.body)["data"]["seo"];
  };
  const std::pair<std::string, std::string> rounds[] = {{"", "/?p=" + std::to_string(id)},
                                                        {"/%postname%", "/shared"}};
  for (const auto& [structure, path] : rounds) {
    SCOPED_TRACE(path);
    ASSERT_OK(store_->Set("permalink_structure", structure, true));
    Build();
    // The round before left the second content in the row, so the first content is written back
    // before anything is read.
    ASSERT_OK(db::From<models::Post>(site_.db().WriteDB())
                  .Where("id = ?", id)
                  .Updates({{"content_html",
                             db::Value(R"(<p>first words</p><img src="/first.png" alt="One">)")}}));
    for (int i = 0; i < 2; ++i) {
      json first = seo(path);
      EXPECT_EQ(first["description"], "first words");
      // Only the end is compared, because the path is made absolute and has the scheme and host in
      // front of it.
      EXPECT_TRUE(first["og_image"].get<std::string>().ends_with("/first.png")) << first;
      EXPECT_EQ(first["og_image_alt"], "One");
    }
    ASSERT_OK(db::From<models::Post>(site_.db().WriteDB())
                  .Where("id = ?", id)
                  .Updates({{"content_html",
                             db::Value(R"(<p>second words</p><img src="/second.png">)")}}));
    json second = seo(path);
    EXPECT_EQ(second["description"], "second words");
    EXPECT_TRUE(second["og_image"].get<std::string>().ends_with("/second.png")) << second;
    EXPECT_EQ(second["og_image_alt"], "Shared");  // no alt: the title
  }
}

// A post's SEO map kept between requests is the request's own: another
// host or scheme gets its own URLs, and a plugin that begins to answer the
// SEO hook is heard on the next request.
TEST_F(FrontTest, AKeptSEOMapIsTheRequestsOwn) {
  Add({.title = "Hosted",
       .slug = "hosted",
       .excerpt = "",
       .content_html = R"(<p>words</p><img src="/uploads/a.png" alt="A">)"});
  ASSERT_OK(store_->Set("permalink_structure", "/%postname%", true));
  Build();
  // The headers are taken by value, so the bearer added here does not pile up in the rows of the
  // table over the two rounds.
  auto seo = [&](Headers headers) {
    headers.emplace_back("Authorization", "Bearer not-a-login");
    http::LocalResponse r = Get("/hosted?format=json", headers);
    EXPECT_EQ(r.status, 200);
    return json::parse(r.body)["data"]["seo"];
  };
  const struct {
    Headers headers;
    std::string base;
  } cases[] = {
      {{{"Host", "a.example"}}, "http://a.example"},
      {{{"Host", "b.example"}}, "http://b.example"},
      {{{"Host", "a.example"}, {"X-Forwarded-Proto", "https"}}, "https://a.example"},
  };
  // In the second round each host is asked for again after the others have been. All three rows
  // share one post and one path, so a map kept for b.example, or for https, would give a wrong
  // address here if it were reused as it is.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.base);
      json got = seo(c.headers);
      EXPECT_EQ(got["og_url"], c.base + "/hosted");
      EXPECT_EQ(got["og_image"], c.base + "/uploads/a.png");
      EXPECT_EQ(got["description"], "words");
    }
  }
  theme_->SetHookCaller([](const std::string& hook, const json& data) {
    // A hook caller gets the name of a hook and its payload, and returns the payload to go on
    // with. Hooks that the test does not deal with have to be handed back unchanged, or other
    // parts of the page would lose their data.
    if (hook != "seo.meta_resolve") return data;
    json out = data;
    out["description"] = "From the hook";
    return out;
  });
  // Neither the post nor an option has changed since this host was last asked for, only the hook
  // caller. A map reused without asking the hook would still say "words".
  EXPECT_EQ(seo(cases[0].headers)["description"], "From the hook");
}

// A post's view is kept for the language it was asked in: the same post by
// number in each language, asked in turns, redirects to that language's
// link, and a new link structure shows at once.
TEST_F(FrontTest, AKeptPostViewIsItsLanguagesOwn) {
  ASSERT_OK(store_->Set("permalink_structure", "/%postname%", true));
  const int64_t id = Add({.title = "Both", .slug = "both"});
  Build();
  const Headers uncached = {{"Authorization", "Bearer not-a-login"}};
  const std::string by_id = "?p=" + std::to_string(id);
  auto location = [&](const std::string& target) {
    http::LocalResponse r = Get(target, uncached);
    EXPECT_EQ(r.status, 301) << target;
    return r.header("Location");
  };
  // The languages take turns within a round. From the second round on, a view kept for one
  // language is there when the other asks for the same number, and it must not supply the link.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(location("/" + by_id), "/both");
    EXPECT_EQ(location("/en/" + by_id), "/en/both");
  }
  // No Build follows, so the running app has to pick up the new structure by itself. The link
  // changes from the slug to the number: "/both" becomes "/archives/" and the post's id.
  ASSERT_OK(store_->Set("permalink_structure", "/archives/%post_id%", true));
  EXPECT_EQ(location("/en/" + by_id), "/en/archives/" + std::to_string(id));
  EXPECT_EQ(location("/" + by_id), "/archives/" + std::to_string(id));
}

// The latest posts the home page lists follow what changes after it was
// served: a new post, a changed title, a post back to a draft.
TEST_F(FrontTest, TheHomePageFollowsItsPostsChanges) {
  const int64_t first = Add({.title = "Listed First", .slug = "listed-first"});
  Build();
  const Headers uncached = {{"Authorization", "Bearer not-a-login"}};
  auto titles = [&] {
    http::LocalResponse r = Get("/?format=json", uncached);
    EXPECT_EQ(r.status, 200);
    // The parsed answer gets a variable of its own. Looping directly over a member of a temporary
    // would leave the loop with a reference into an object that is already gone.
    const json answer = json::parse(r.body);
    std::vector<std::string> out;
    for (const json& p : answer["data"]) out.push_back(p["title"]);
    return out;
  };
  auto update = [&](const char* column, std::string value) {
    ASSERT_OK(db::From<models::Post>(site_.db().WriteDB())
                  .Where("id = ?", first)
                  .Updates({{column, db::Value(value)}}));
  };
  for (int i = 0; i < 2; ++i) EXPECT_EQ(titles(), std::vector<std::string>{"Listed First"});
  const int64_t second = Add({.title = "Listed Second", .slug = "listed-second"});
  // A creation date far in the future puts the new post first for certain. Both rows are stored
  // within moments of each other, so their own times could be equal and leave the order open.
  ASSERT_OK(db::From<models::Post>(site_.db().WriteDB())
                .Where("id = ?", second)
                .Updates({{"created_at", db::Value("2999-01-01 00:00:00+00:00")}}));
  EXPECT_EQ(titles(), (std::vector<std::string>{"Listed Second", "Listed First"}));
  update("title", "Retitled");
  EXPECT_EQ(titles(), (std::vector<std::string>{"Listed Second", "Retitled"}));
  update("status", "draft");
  EXPECT_EQ(titles(), std::vector<std::string>{"Listed Second"});
}

// The home page as HTML, read twice after each change: what the first
// request keeps, the second shows, and each change shows at once: a new
// post, a title, a body of the same length (its excerpt), a draft.
TEST_F(FrontTest, TheHomePagesHTMLFollowsItsPostsChanges) {
  const int64_t first = Add({.title = "Listed First",
                             .slug = "listed-first",
                             .excerpt = "",
                             .content_html = "<p>first words " + std::string(3000, 'x') + "</p>"});
  Build();
  const Headers uncached = {{"Authorization", "Bearer not-a-login"}};
  // Asks twice and requires equal bodies, so each use covers both the page made after a change and
  // the one made from what the first request kept.
  auto html = [&] {
    std::string body = Get("/", uncached).body;
    EXPECT_EQ(Get("/", uncached).body, body);
    return body;
  };
  auto update = [&](const char* column, std::string value) {
    ASSERT_OK(db::From<models::Post>(site_.db().WriteDB())
                  .Where("id = ?", first)
                  .Updates({{column, db::Value(value)}}));
  };
  EXPECT_TRUE(Has(html(), "first words"));
  const int64_t second = Add({.title = "Listed Second", .slug = "listed-second"});
  ASSERT_OK(db::From<models::Post>(site_.db().WriteDB())
                .Where("id = ?", second)
                .Updates({{"created_at", db::Value("2999-01-01 00:00:00+00:00")}}));
  EXPECT_TRUE(Has(html(), "Listed Second"));
  update("title", "Retitled");
  // "other" has as many letters as "first", and the same 3,000 letters follow both. The length of
  // the content stays the same, so a check by size would miss this change; only the text tells.
  update("content_html", "<p>other words " + std::string(3000, 'x') + "</p>");
  const std::string changed = html();
  EXPECT_TRUE(Has(changed, "Retitled"));
  EXPECT_TRUE(Has(changed, "other words"));
  EXPECT_FALSE(Has(changed, "first words"));
  update("status", "draft");
  EXPECT_FALSE(Has(html(), "Retitled"));
}

// Pages whose posts, lists and SEO maps are kept on the read connections
// are served alike by threads that take those connections in turn.
TEST_F(FrontTest, KeptPagesAreServedAlikeOnManyThreads) {
  ASSERT_OK(store_->Set("permalink_structure", "/%postname%", true));
  const std::string body = "<p>words " + std::string(3000, 'x') + "</p><img src=\"/a.png\">";
  for (int i = 0; i < 6; ++i) {
    Add({.title = "Shared " + std::to_string(i),
         .slug = "shared-" + std::to_string(i),
         .excerpt = "",
         .content_html = body});
  }
  Build();
  const Headers uncached = {{"Authorization", "Bearer not-a-login"}};
  const std::vector<std::string> targets = {"/", "/shared-0", "/shared-3", "/shared-5"};
  std::vector<std::string> want;
  // Each page is fetched once on this thread before the others start. That reply is the one the
  // threads have to reproduce byte for byte.
  for (const std::string& t : targets) want.push_back(Get(t, uncached).body);
  std::vector<std::thread> threads;
  // One counter for each thread. A thread writes only its own element and the vector is not
  // resized while they run, so no lock is needed; the counts are read after the joins.
  std::vector<int> mismatches(4, 0);
  for (size_t n = 0; n < mismatches.size(); ++n) {
    // n is captured by value because the loop variable goes on changing, and then ends, while the
    // thread is still running.
    threads.emplace_back([&, n] {
      for (int round = 0; round < 25; ++round) {
        for (size_t i = 0; i < targets.size(); ++i) {
          if (Get(targets[i], uncached).body != want[i]) ++mismatches[n];
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

TEST_F(FrontTest, HomeByNumberAndThePostByIDErrors) {
  const int64_t page = Add({.type = "page", .title = "A Page", .slug = "pg"});
  Add({.title = "Listed", .slug = "listed"});
  Build();
  http::LocalResponse by_p = Get("/?p=" + std::to_string(page));  // any type
  EXPECT_EQ(by_p.status, 200);
  EXPECT_TRUE(Has(by_p.body, "A Page"));
  // Neither zero nor a text is a post number, so the home page ignores the parameter and lists its
  // posts. The path form below is stricter: /archives/0 is a bad request.
  for (std::string target : {"/?p=0", "/?p=x"}) {
    SCOPED_TRACE(target);
    http::LocalResponse r = Get(target);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(Has(r.body, "Listed"));
  }
  http::LocalResponse bad = Get("/archives/0");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "400 Bad Request: Missing or invalid post id");
}

TEST_F(FrontTest, SlugsKeyFilesAndReservedWords) {
  ASSERT_OK(store_->Set("category_base", " /topics/ ", true));
  Build();
  // No row is stored for this address: the reply is the name without ".txt", and clients may keep
  // it for 86,400 seconds, one day. The list below shows the limits: seven letters are too few,
  // and a name with an underscore is refused.
  http::LocalResponse key = Get("/abcdefgh.txt");
  EXPECT_EQ(key.status, 200);
  EXPECT_EQ(key.body, "abcdefgh");
  EXPECT_EQ(key.header("Cache-Control"), "public, max-age=86400");
  EXPECT_EQ(key.header("Content-Type"), "text/plain; charset=utf-8");
  for (std::string target : {"/abcdefg.txt", "/ab_cdefgh.txt", "/Search", "/topics", "/TOPICS"}) {
    SCOPED_TRACE(target);
    http::LocalResponse r = Get(target);
    EXPECT_EQ(r.status, 404);
    EXPECT_TRUE(Has(r.body, "<meta http-equiv=\"refresh\" content=\"3;url=/\" />"));
  }
}

// A slug the language lacks is looked up in every language: the oldest
// published post or page holding it, whichever language that is.
TEST_F(FrontTest, ASlugOutsideTheLanguageFindsItsOldestPublishedHolder) {
  // Three rows share the slug "twin". For "/twin" the Chinese row is a draft and does not count,
  // so the search widens to other languages and takes the Japanese row, which was stored before
  // the English one. "/en/twin" finds a published row in its own language and does not widen.
  const int64_t ja = Add({.lang = "ja", .title = "JA", .slug = "twin"});
  const int64_t en = Add({.lang = "en", .title = "EN", .slug = "twin"});
  Add({.lang = "zh", .status = "draft", .title = "ZH", .slug = "twin"});
  const int64_t last = Add({.lang = "zh-TW", .type = "page", .title = "TW", .slug = "solo"});
  Build();
  struct Case {
    std::string target;
    int64_t want;  // 0: not found
  };
  for (const Case& c : std::vector<Case>{
           {"/twin", ja}, {"/en/twin", en}, {"/solo", last}, {"/en/solo", last}, {"/none", 0}}) {
    SCOPED_TRACE(c.target);
    // JSON is answered at the address asked for, where HTML may redirect to the permalink first.
    // The id can therefore be read from this one reply.
    http::LocalResponse r = Get(c.target + "?format=json");
    ASSERT_EQ(r.status, c.want == 0 ? 404 : 200);
    if (c.want != 0) EXPECT_EQ(json::parse(r.body)["data"]["post"]["id"], c.want);
  }
}

TEST_F(FrontTest, NotFoundAnswersByKind) {
  Build();
  http::LocalResponse page = Get("/nothing-here");
  EXPECT_EQ(page.status, 404);
  EXPECT_TRUE(Has(page.body, "/themes/default/assets/css/style.css"));  // the theme's view
  EXPECT_TRUE(Has(page.body, "<meta http-equiv=\"refresh\" content=\"3;url=/\" />"));
  EXPECT_TRUE(Has(page.body, "noindex, nofollow"));

  // The page sends the visitor on to the root of the language of the request, which is "/en" here
  // and was "/" for the Chinese request above.
  http::LocalResponse en = Get("/en/posts/none");
  EXPECT_EQ(en.status, 404);
  EXPECT_TRUE(Has(en.body, "content=\"3;url=/en\""));

  // Not every miss gets the theme's page. A missing stylesheet is answered with a plain line, a
  // path below /apidocs with a JSON object, and a client that accepts JSON with an object that has
  // another message.
  EXPECT_EQ(Get("/missing.css").body, "404 Not Found");
  EXPECT_EQ(Get("/apidocs/x.js").body, R"({"code":404,"message":"Resource not found"})");
  EXPECT_EQ(Get("/nothing-here", {{"Accept", "application/json"}}).body,
            R"({"code":404,"message":"Content not found"})");

  ASSERT_OK(store_->Set("not_found_action", "redirect_301", true));
  http::LocalResponse moved = Get("/en/nothing");
  EXPECT_EQ(moved.status, 301);
  EXPECT_EQ(moved.header("Location"), "/en");
  // "redirect_303" is not an action the site acts on, so the ordinary 404 stands. The same address
  // has just answered 301, so that redirect must not be repeated from a cache either.
  ASSERT_OK(store_->Set("not_found_action", "redirect_303", true));
  EXPECT_EQ(Get("/en/nothing").status, 404);
}

// Every public read, first as it stands (a miss answers as not found), then
// with the read pool closed: a read that fails for another reason than "not
// found" answers the failure with its log line, never the not-found page.
TEST_F(FrontTest, AReadThatFailsAnswersTheFailureAndAMissTheNotFoundPage) {
  const int64_t hello = Add({.title = "Hello", .slug = "hello"});
  const int64_t about = Add({.type = "page", .title = "About", .slug = "about"});
  Add({.type = "page", .title = "Team", .slug = "team", .parent_id = about});
  models::Term news{.lang = "zh", .taxonomy = "category", .name = "News", .slug = "news"};
  models::Term tag{.lang = "zh", .taxonomy = "tag", .name = "Tip", .slug = "tip"};
  ASSERT_OK(db::Create(site_.db().WriteDB(), news));
  ASSERT_OK(db::Create(site_.db().WriteDB(), tag));
  ASSERT_OK(db::ReplacePostTerms(site_.db().WriteDB(), hello, {news.id, tag.id}));
  // Stored once for the test, but it has an effect only while show_on_front is "page". The get
  // lambda switches that option for each row, so "/" can be asked for in both forms.
  ASSERT_OK(store_->Set("page_on_front", about, true));
  ASSERT_OK(store_->Set("permalink_structure", "/posts/%postname%", true));
  Build();
  struct Row {
    std::string target;
    int status;  // while the database reads
    bool front_page = false;
  };
  const std::string id = std::to_string(hello);
  const std::vector<Row> rows = {
      {"/", 200},                     // the latest posts
      {"/", 200, true},               // the static front page
      {"/archives/" + id, 301},       // by number, to the permalink
      {"/?p=" + id, 301},             // the same from the home page
      {"/archives/999999", 404},      //
      {"/posts/hello", 200},          // by the permalink structure
      {"/posts/none", 404},           //
      {"/hello", 301},                // by slug
      {"/none", 404},                 //
      {"/about/team", 200},           // a page by its chain of slugs
      {"/about/none", 404},           //
      {"/about/team/none", 404},      // the longer chain, passed on
      {"/category/news", 200},        // archives
      {"/category/none", 404},        //
      {"/tag/tip", 200},              //
      {"/tag/none", 404},             //
      {"/category", 302},             // the archive root
      {"/feed", 200},                 //
      {"/sitemap.xml", 200},          //
      {"/sitemap/pages.xml", 200},    //
      {"/sitemap/posts-1.xml", 200},  //
      {"/sitemap/terms.xml", 200},    //
  };
  // Prepares and sends one request. The option comes first, then the page cache is emptied so that
  // a kept page cannot hide a failing read, and the log is cleared last so that only lines of this
  // request are counted. It is also used after the read pool is closed, so storing an option must
  // still work then.
  auto get = [&](const Row& r, const std::string& query) {
    EXPECT_OK(store_->Set("show_on_front", r.front_page ? "page" : "posts", true));
    cache_.Flush();
    log_.Clear();
    return Get(r.target + (r.target.find('?') == std::string::npos ? "?" : "&") + query);
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.target + (r.front_page ? " (front page)" : ""));
    http::LocalResponse open = get(r, "x=1");
    EXPECT_EQ(open.status, r.status);
    if (r.status == 404 && r.target != "/about/team/none") {
      EXPECT_TRUE(Has(open.body, "noindex, nofollow"));  // the not-found view
    }
    // A miss is an ordinary answer and writes no "[Front] " line. In the second half the same
    // prefix marks a read that failed.
    EXPECT_EQ(log_.Count("[Front] "), 0);
  }

  // Nothing opens the read pool again in this test, so the loop that needs working reads has to
  // come before this line. The write side stays open.
  ASSERT_OK(site_.db().ReadDB().Close());
  for (const Row& r : rows) {
    SCOPED_TRACE(r.target + (r.front_page ? " (front page)" : ""));
    http::LocalResponse page = get(r, "x=2");
    EXPECT_EQ(page.status, 500);
    EXPECT_EQ(page.body, "500 Internal Server Error");
    std::vector<std::string> lines = log_.Matching("[Front] ");
    // One failed request writes one line, however many reads its page would have made. The check
    // has to stop the test when it fails, because the next line uses lines[0].
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(Has(lines[0], " failed: sql: database is closed")) << lines[0];

    http::LocalResponse answer = get(r, "format=json");
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.body, R"({"code":500,"message":"Internal server error"})");
  }
}

// A post whose stored meta does not parse has no JSON form: every JSON
// answer that holds it answers the failure, never 200 with the post as
// null. Its page still shows.
TEST_F(FrontTest, AnAnswerHoldingAPostWithoutJSONFormAnswersTheFailure) {
  const int64_t bad = Add({.title = "Broken meta", .slug = "broken", .meta = {"{bad"}});
  const int64_t page = Add({.type = "page", .title = "Broken page", .slug = "bp", .meta = {"{x"}});
  models::Term news{.lang = "zh", .taxonomy = "category", .name = "News", .slug = "news"};
  ASSERT_OK(db::Create(site_.db().WriteDB(), news));
  ASSERT_OK(db::ReplacePostTerms(site_.db().WriteDB(), bad, {news.id}));
  // Puts the post into the search index by hand, so that the /search row has the broken post among
  // its results and not an empty list, which would have a JSON form.
  ASSERT_OK(db::SyncPostFTS(site_.db().WriteDB(), bad, "zh", "Broken meta", "broken"));
  ASSERT_OK(store_->Set("permalink_structure", "/posts/%postname%", true));
  Build();
  struct Row {
    std::string target, json_body;
    int html_status;
  };
  const std::string failure = R"({"code":500,"message":"Internal server error"})";
  // The two forms part ways for a broken post. HTML shows the page or redirects as usual, while
  // JSON answers 500 even where HTML would redirect, since JSON is answered in place. A list fails
  // as a whole when one of its posts has no JSON form.
  for (const Row& r : std::vector<Row>{
           {"/posts/broken", failure, 200},
           {"/broken", failure, 301},
           {"/archives/" + std::to_string(bad), failure, 301},
           {"/bp", failure, 200},
           {"/archives/" + std::to_string(page), failure, 301},
           {"/", failure, 200},
           {"/category/news", failure, 200},
           {"/search?q=broken", R"({"code":500,"message":"Search temporarily unavailable"})", 200},
       }) {
    SCOPED_TRACE(r.target);
    const std::string sep = r.target.find('?') == std::string::npos ? "?" : "&";
    http::LocalResponse answer = Get(r.target + sep + "format=json");
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.body, r.json_body);
    EXPECT_EQ(Get(r.target).status, r.html_status);
  }
  EXPECT_GE(log_.Count("[Front] The JSON form of post " + std::to_string(bad)), 1);
}

TEST_F(FrontTest, ThemeWithout404ViewGivesTheBuiltInPageEscaped) {
  ASSERT_OK(store_->Set("site_title", "A&B <i>", true));
  // Removes the view from the theme directory of the test site. Activating the theme again
  // afterwards makes the engine take it up without the file.
  std::filesystem::remove(site_.themes_dir() + "/default/views/404.html");
  ASSERT_OK(theme_->ActivateTheme("default"));
  Build();
  http::LocalResponse r = Get("/nothing-here");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_TRUE(Has(r.body, "<html lang=\"zh-CN\">"));
  // The site title is stored as "A&B <i>" and must arrive escaped in the built-in page too, where
  // no view of the theme is involved. The next check makes sure that no raw tag is left anywhere
  // else in the page.
  EXPECT_TRUE(Has(r.body, "404 页面未找到 - A&amp;B &lt;i&gt;"));
  EXPECT_FALSE(Has(r.body, "<i>"));
  EXPECT_TRUE(Has(r.body, "id=\"countdown\""));
}

// A hit sends the caching hint of the answer it replays.
TEST_F(FrontTest, CacheHitsKeepTheRenderedCacheControl) {
  ASSERT_OK(store_->Set("permalink_structure", "/%postname%", true));
  Add({.title = "Cached", .slug = "c"});
  Build();
  struct Case {
    std::string target;
    std::string cache_control;
  };
  for (const Case& c : std::vector<Case>{{"/feed", "public, max-age=300"},
                                         {"/abcdefgh.txt", "public, max-age=86400"},
                                         {"/c", ""}}) {
    SCOPED_TRACE(c.target);
    // The first request for each address fills the page cache and the second is served from it.
    // The post page sends no caching hint, shown as an empty string, and the hit must not add one.
    http::LocalResponse miss = Get(c.target);
    http::LocalResponse hit = Get(c.target);
    EXPECT_EQ(miss.status, 200);
    EXPECT_EQ(miss.header("X-Cache"), "MISS");
    EXPECT_EQ(hit.header("X-Cache"), "HIT");
    EXPECT_EQ(miss.header("Cache-Control"), c.cache_control);
    EXPECT_EQ(hit.header("Cache-Control"), c.cache_control);
  }
}

TEST_F(FrontTest, CachedPagesAndForgedHosts) {
  Add({.title = "Cached", .slug = "c"});
  Build();
  EXPECT_EQ(Get("/").header("X-Cache"), "MISS");
  EXPECT_EQ(Get("/").header("X-Cache"), "HIT");
  // The body names the host that was asked for, so a page kept for one host must not be served for
  // another. Two plain requests follow, because the second could come from the cache even if the
  // first was rendered anew.
  http::LocalResponse forged = Get("/", {{"Host", "evil.example"}});
  EXPECT_TRUE(Has(forged.body, "evil.example"));  // og:url names the host asked for
  for (int i = 0; i < 2; ++i) {
    http::LocalResponse plain = Get("/");
    EXPECT_EQ(plain.status, 200);
    EXPECT_FALSE(Has(plain.body, "evil.example"));
  }
  // The scheme counts in the same way as the host. The https request gets https addresses, and the
  // plain request after it must not be given that copy.
  EXPECT_TRUE(Has(Get("/", {{"X-Forwarded-Proto", "https"}}).body, "https://site.test/"));
  EXPECT_FALSE(Has(Get("/").body, "https://site.test"));
}

TEST(ExpandLangCandidates, ZhFamilyAndPrimarySubtag) {
  using L = std::vector<std::string>;
  // The tag is trimmed and put in lower case first. An empty tag and "zh-TW" both give the fixed
  // list of three. Other tags give themselves and then the part before the dash: "pt-BR" gives
  // "pt-br" and "pt". "-x" has nothing before its dash, so it stays alone.
  EXPECT_EQ(ExpandLangCandidates(""), (L{"zh", "zh-cn", "zh-tw"}));
  EXPECT_EQ(ExpandLangCandidates(" ZH-TW "), (L{"zh", "zh-cn", "zh-tw"}));
  EXPECT_EQ(ExpandLangCandidates("pt-BR"), (L{"pt-br", "pt"}));
  EXPECT_EQ(ExpandLangCandidates("en"), (L{"en"}));
  EXPECT_EQ(ExpandLangCandidates("-x"), (L{"-x"}));
}

TEST_F(FrontTest, CategoryArchivesFollowTheTranslationGroup) {
  cfg_.supported_langs = {"zh", "en", "pt-BR"};
  models::Term zh{.translation_group_id = "tg",
                  .lang = "zh",
                  .taxonomy = "category",
                  .name = "新闻",
                  .slug = "news"};
  models::Term en{.translation_group_id = "tg",
                  .lang = "en",
                  .taxonomy = "category",
                  .name = "News",
                  .slug = "news-en"};
  ASSERT_OK(db::Create(site_.db().WriteDB(), zh));
  ASSERT_OK(db::Create(site_.db().WriteDB(), en));
  const int64_t zh_post = Add({.lang = "zh", .title = "ZH Story", .slug = "zs"});
  const int64_t en_post = Add({.lang = "en", .title = "EN Story", .slug = "es"});
  const int64_t en_page = Add({.lang = "en", .type = "page", .title = "EN Page", .slug = "ep"});
  const int64_t draft = Add({.lang = "en", .status = "draft", .title = "EN Draft", .slug = "ed"});
  ASSERT_OK(db::ReplacePostTerms(site_.db().WriteDB(), zh_post, {zh.id}));
  // This post is filed under both members of the translation group, so a search over the group
  // meets it twice. The count of 2 below holds only if the post is listed once, beside the English
  // page.
  ASSERT_OK(db::ReplacePostTerms(site_.db().WriteDB(), en_post, {en.id, zh.id}));
  ASSERT_OK(db::ReplacePostTerms(site_.db().WriteDB(), en_page, {en.id}));
  ASSERT_OK(db::ReplacePostTerms(site_.db().WriteDB(), draft, {en.id}));
  Build();

  // The Chinese slug asked in English: the English member, English posts
  // (the page too, each once), never the draft.
  json r = json::parse(Get("/en/category/news?format=json").body);
  EXPECT_EQ(r["code"], 0);
  EXPECT_EQ(r["term"]["name"], "News");
  ASSERT_EQ(r["data"].size(), 2u);
  EXPECT_EQ(r["seo"]["title"], "News - Nabix");
  EXPECT_EQ(r["seo"]["description"], "Articles filed under News");
  // The canonical address keeps the slug that was asked for, "news", although the term shown is
  // the English one, whose own slug is "news-en".
  EXPECT_EQ(r["seo"]["canonical_url"], "/en/category/news");

  http::LocalResponse html = Get("/category/news");
  EXPECT_EQ(html.status, 200);
  EXPECT_TRUE(Has(html.body, "ZH Story"));
  EXPECT_FALSE(Has(html.body, "EN Story"));
  EXPECT_EQ(Get("/category/none").status, 404);

  // The bare path: a category of the language, the prefix in lower case.
  EXPECT_EQ(Get("/category").header("Location"), "/category/news");
  EXPECT_EQ(Get("/en/category").header("Location"), "/en/category/news-en");
  // There is no category in Portuguese, so the redirect falls back to the slug "news" of another
  // language. The prefix is "pt-br" although the setting is written "pt-BR".
  EXPECT_EQ(Get("/pt-br/category").header("Location"), "/pt-br/category/news");
}

// Posts of one moment in several languages, beside older ones, a page and
// a draft: an archive lists the category's published rows of the language
// family, pages too, each once, newest first and ties by id.
TEST_F(FrontTest, CategoryArchivesOrderTiesById) {
  models::Term zh{
      .translation_group_id = "tg", .lang = "zh", .taxonomy = "category", .slug = "news"};
  models::Term en{
      .translation_group_id = "tg", .lang = "en", .taxonomy = "category", .slug = "news-en"};
  models::Term solo{.lang = "zh", .taxonomy = "category", .slug = "solo"};
  // The loop goes over pointers, so that the ids filled in by Create reach zh, en and solo
  // themselves. The rows below read those ids; copies would leave the originals without them.
  for (models::Term* t : {&zh, &en, &solo}) {
    t->name = t->slug;
    ASSERT_OK(db::Create(site_.db().WriteDB(), *t));
  }
  struct Row {
    const char* slug;
    const char* lang;
    const char* type;
    const char* status;
    int64_t minute;
    std::vector<int64_t> terms;
  };
  // Row "c" is filed under both terms of one group and must be listed once. Row "b" is in zh-TW
  // and filed under the English term alone, yet it belongs in the Chinese archive, because the
  // group joins the terms and zh-TW is in the Chinese family. Row "e" has both terms too but shows
  // only in the English archive.
  for (const Row& r : std::vector<Row>{
           {"old", "zh", "post", "published", -1, {zh.id, solo.id}},
           {"a", "zh", "post", "published", 0, {zh.id}},
           {"b", "zh-TW", "post", "published", 0, {en.id}},
           {"c", "zh", "post", "published", 0, {zh.id, en.id, solo.id}},
           {"e", "en", "post", "published", 0, {zh.id, en.id}},
           {"draft", "zh", "post", "draft", 1, {zh.id}},
           {"page", "zh", "page", "published", 1, {zh.id, solo.id}},
       }) {
    // The minutes are offsets from one moment: "old" lies 60 seconds before it, "draft" and "page"
    // 60 seconds after it, and the other four share it. So "a", "b" and "c" can be ordered only by
    // id, which follows the order of this table.
    const timefmt::Time at = timefmt::FromUnix(1700000000 + r.minute * 60).UTC();
    const int64_t id =
        Add({.lang = r.lang, .type = r.type, .status = r.status, .slug = r.slug, .created_at = at});
    ASSERT_OK(db::ReplacePostTerms(site_.db().WriteDB(), id, r.terms));
  }
  Build();
  struct Case {
    std::string target;
    std::vector<std::string> want;  // slugs
  };
  for (const Case& c : std::vector<Case>{
           {"/category/news", {"page", "a", "b", "c", "old"}},
           {"/en/category/news-en", {"e"}},
           {"/category/solo", {"page", "c", "old"}},
       }) {
    SCOPED_TRACE(c.target);
    json r = json::parse(Get(c.target + "?format=json").body);
    std::vector<std::string> slugs;
    for (const json& p : r["data"]) slugs.push_back(p["slug"]);
    EXPECT_EQ(slugs, c.want);
  }
}

TEST_F(FrontTest, SearchEscapesTheQueryAndAnswersJSON) {
  const int64_t id = Add({.title = "Apple pie", .slug = "apple", .content_html = "<p>apple</p>"});
  ASSERT_OK(db::SyncPostFTS(site_.db().WriteDB(), id, "zh", "Apple pie", "apple"));
  Build();
  json r = json::parse(Get("/search?q=apple&format=json").body);
  EXPECT_EQ(r["code"], 0);
  EXPECT_EQ(r["total"], 1);
  EXPECT_EQ(r["query"], "apple");
  EXPECT_EQ(r["seo"]["noindex"], true);
  EXPECT_EQ(r["data"][0]["title"], "Apple pie");

  // The query decodes to "<script>x", and the result page repeats it to the visitor. The raw form
  // must be absent and the escaped form present; the first check alone would also pass on a page
  // that left the query out.
  http::LocalResponse html = Get("/search?q=%3Cscript%3Ex");
  EXPECT_EQ(html.status, 200);
  EXPECT_FALSE(Has(html.body, "<script>x"));
  EXPECT_TRUE(Has(html.body, "&lt;script&gt;x"));

  // A search without q is no error. It answers with a total of 0 and nothing in the list.
  json empty = json::parse(Get("/search?format=json").body);
  EXPECT_EQ(empty["total"], 0);
  EXPECT_EQ(empty["data"].size(), 0u);
}

TEST(XMLWriter, EscapesAsGoAndKeepsTheDocumentReadable) {
  struct Case {
    std::string in, out;
  };
  // What XML 1.0 cannot hold is replaced by U+FFFD, the bytes ef bf bd: a control byte, a byte
  // that is not UTF-8, and U+FFFE, which is well-formed UTF-8 but no XML character. Tab, newline
  // and carriage return become references, which keeps a parser from turning them into spaces
  // inside an attribute.
  for (const Case& c : std::vector<Case>{
           {"a&b<c>\"'", "a&amp;b&lt;c&gt;&#34;&#39;"},
           {"t\tn\nr\r", "t&#x9;n&#xA;r&#xD;"},
           {"bell\x07", "bell\xef\xbf\xbd"},
           {"bad\xff", "bad\xef\xbf\xbd"},
           {"\xef\xbf\xbe", "\xef\xbf\xbd"},  // U+FFFE
           {"caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
       }) {
    SCOPED_TRACE(c.in);
    std::string out;
    AppendEscapedXML(out, c.in);
    EXPECT_EQ(out, c.out);
  }
  // The argument turns on the indentation of two spaces per level seen in the expected text. End
  // takes no name and closes the innermost open element, so the two calls close "channel" first
  // and then "rss"; one call for each Start is needed.
  XMLWriter xml(true);
  xml.Start("rss", {{"a", "x\"y"}});
  xml.Start("channel");
  xml.Element("title", "T");
  // A "]]>" in the text would end the CDATA section early. It is split over two sections: the
  // first ends after "]]" and the next begins with ">". The control byte is replaced as in escaped
  // text, and the empty text below gives an element without a section.
  xml.CDataElement("content", "a]]>b\x01");
  xml.CDataElement("empty", "");
  xml.End();
  xml.End();
  EXPECT_EQ(xml.str(),
            "<rss a=\"x&#34;y\">\n  <channel>\n    <title>T</title>\n"
            "    <content><![CDATA[a]]]]><![CDATA[>b\xef\xbf\xbd]]></content>\n"
            "    <empty></empty>\n  </channel>\n</rss>");
}

// The sitemap 0.9 schema's rules for urlset and sitemapindex, other
// namespaces' elements (images) allowed.
constexpr const char* kSitemapXSD = R"(<?xml version="1.0" encoding="UTF-8"?>
<xsd:schema xmlns:xsd="http://www.w3.org/2001/XMLSchema"
  targetNamespace="http://www.sitemaps.org/schemas/sitemap/0.9"
  xmlns="http://www.sitemaps.org/schemas/sitemap/0.9" elementFormDefault="qualified">
  <xsd:element name="urlset"><xsd:complexType><xsd:sequence>
    <xsd:element name="url" maxOccurs="unbounded" minOccurs="0"><xsd:complexType><xsd:sequence>
      <xsd:element name="loc" type="tLoc"/>
      <xsd:element name="lastmod" type="xsd:dateTime" minOccurs="0"/>
      <xsd:element name="changefreq" type="tChangeFreq" minOccurs="0"/>
      <xsd:element name="priority" type="tPriority" minOccurs="0"/>
      <xsd:any namespace="##other" processContents="lax" minOccurs="0" maxOccurs="unbounded"/>
    </xsd:sequence></xsd:complexType></xsd:element>
  </xsd:sequence></xsd:complexType></xsd:element>
  <xsd:element name="sitemapindex"><xsd:complexType><xsd:sequence>
    <xsd:element name="sitemap" maxOccurs="unbounded"><xsd:complexType><xsd:sequence>
      <xsd:element name="loc" type="tLoc"/>
      <xsd:element name="lastmod" type="xsd:dateTime" minOccurs="0"/>
    </xsd:sequence></xsd:complexType></xsd:element>
  </xsd:sequence></xsd:complexType></xsd:element>
  <xsd:simpleType name="tLoc"><xsd:restriction base="xsd:anyURI">
    <xsd:minLength value="12"/><xsd:maxLength value="2048"/></xsd:restriction></xsd:simpleType>
  <xsd:simpleType name="tChangeFreq"><xsd:restriction base="xsd:string">
    <xsd:enumeration value="always"/><xsd:enumeration value="hourly"/>
    <xsd:enumeration value="daily"/><xsd:enumeration value="weekly"/>
    <xsd:enumeration value="monthly"/><xsd:enumeration value="yearly"/>
    <xsd:enumeration value="never"/></xsd:restriction></xsd:simpleType>
  <xsd:simpleType name="tPriority"><xsd:restriction base="xsd:decimal">
    <xsd:minInclusive value="0.0"/><xsd:maxInclusive value="1.0"/></xsd:restriction></xsd:simpleType>
</xsd:schema>
)";

// Adds a check through the xmllint program to the front fixture. The feed tests use this fixture
// as well, but for a feed just the XML itself is checked, without the sitemap schema.
class SitemapTest : public FrontTest {
 protected:
  // True when xmllint accepts the document (against the schema when given).
  bool Valid(const std::string& body, bool schema) {
    const std::string doc = site_.File("doc.xml");
    const std::string xsd = site_.File("sitemap.xsd");
    // Each stream is a temporary that is flushed and closed at the end of its statement. Both
    // files are therefore complete on disk before xmllint opens them.
    std::ofstream(doc, std::ios::binary) << body;
    std::ofstream(xsd, std::ios::binary) << kSitemapXSD;
    // With the schema, the order and the types of the elements are checked too; without it, just
    // that the document is well formed. The redirection joins the messages of xmllint to its
    // output. Each call overwrites the two files of the call before.
    std::string cmd = "xmllint --noout " + (schema ? "--schema " + xsd + " " : "") + doc + " 2>&1";
    return testsupport::RunCommand(cmd).has_value();
  }
};

TEST_F(SitemapTest, OneURLSetForASmallSite) {
  ASSERT_OK(store_->Set("permalink_structure", "/%postname%", true));
  // The four images cover one rule each. "/uploads/a.png" occurs twice but is listed once, with
  // the alt text of its first use. The data: image is dropped. The image on another host is kept,
  // and having no alt text it takes the title of the post.
  Add({.title = "A & B",
       .slug = "ab",
       .content_html = R"(<img src="/uploads/a.png" alt="First"><img src='data:x'>)"
                       R"(<img src="/uploads/a.png"><img src="https://cdn.example/b.jpg">)"});
  Add({.type = "page", .title = "About", .slug = "about"});
  Add({.title = "Hidden", .slug = "hidden", .meta = {R"({"quenda":{"noindex":true}})"}});
  Add({.status = "draft", .title = "Draft", .slug = "draft"});
  // No post is filed under this tag, and it is listed all the same, at an address with the prefix
  // of its own language: /en/tag/t.
  models::Term tag{.lang = "en", .taxonomy = "tag", .name = "T", .slug = "t"};
  ASSERT_OK(db::Create(site_.db().WriteDB(), tag));
  Build();
  http::LocalResponse r = Get("/sitemap.xml");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/xml; charset=utf-8");
  EXPECT_EQ(r.header("Cache-Control"), "public, max-age=300");
  EXPECT_EQ(r.header("X-Cache"), "");  // outside the page cache
  EXPECT_TRUE(r.body.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<urlset "));
  EXPECT_EQ(r.body.find('\n'), r.body.rfind('\n'));  // one line after the declaration
  EXPECT_TRUE(Has(r.body, "<url><loc>http://site.test/</loc>"));
  EXPECT_TRUE(Has(r.body, "<loc>http://site.test/ab</loc>"));
  EXPECT_TRUE(Has(r.body, "<loc>http://site.test/about</loc>"));
  EXPECT_TRUE(Has(r.body, "<loc>http://site.test/en/tag/t</loc><changefreq>weekly</changefreq>"));
  EXPECT_TRUE(Has(r.body,
                  "<image:image><image:loc>http://site.test/uploads/a.png</image:loc>"
                  "<image:title>First</image:title></image:image>"
                  "<image:image><image:loc>https://cdn.example/b.jpg</image:loc>"
                  "<image:title>A &amp; B</image:title></image:image></url>"));
  EXPECT_FALSE(Has(r.body, "hidden"));
  EXPECT_FALSE(Has(r.body, "draft"));
  EXPECT_TRUE(Valid(r.body, true));
  // The last name decodes to "posts- 2x.xml". It is still answered with 200 and a valid document,
  // while the names at the end of the test, with zero, a negative number or no number at all, get
  // 404.
  for (std::string part : {"/sitemap/pages.xml", "/sitemap/terms.xml", "/sitemap/posts-1.xml",
                           "/sitemap/posts-%202x.xml"}) {
    SCOPED_TRACE(part);
    http::LocalResponse p = Get(part);
    EXPECT_EQ(p.status, 200);
    EXPECT_TRUE(Valid(p.body, true));
  }
  EXPECT_FALSE(Has(Get("/sitemap/posts-2.xml").body, "<url>"));  // past the last page
  for (std::string part : {"/sitemap/posts-0.xml", "/sitemap/posts--1.xml", "/sitemap/posts-x.xml",
                           "/sitemap/other.xml"}) {
    SCOPED_TRACE(part);
    EXPECT_EQ(Get(part).status, 404);
  }
}

// Robots get one signal: what the sitemaps leave out, the page marks
// "noindex", and the other way round. A draft preview is never indexed.
TEST_F(SitemapTest, NoIndexedPostsLeaveTheSitemapsAndSayNoIndex) {
  ASSERT_OK(store_->Set("permalink_structure", "/%postname%", true));
  struct Case {
    std::string slug, type, status, meta;
    bool noindex;
  };
  // Only the JSON value true counts, at the top level or inside the "quenda" object. The text
  // "true", the number 1, a "quenda" that is no object, and a meta whose closing brace is missing
  // all leave the post indexed. The draft needs no flag: its status is enough.
  const std::vector<Case> cases = {
      {"plain", "post", "published", "", false},
      {"top-level", "post", "published", R"({"noindex":true})", true},
      {"plugin-key", "post", "published", R"({"quenda":{"noindex":true}})", true},
      {"plugin-page", "page", "published", R"({"quenda":{"noindex":true,"og_image":""}})", true},
      {"top-level-page", "page", "published", R"({"noindex":true})", true},
      {"both-false", "post", "published", R"({"noindex":false,"quenda":{"noindex":false}})", false},
      {"text-flag", "post", "published", R"({"noindex":"true","quenda":{"noindex":1}})", false},
      {"quenda-text", "post", "published", R"({"quenda":"noindex"})", false},
      {"bad-meta", "post", "published", R"({"noindex":true)", false},
      {"draft", "post", "draft", "", true},
  };
  for (const Case& c : cases) {
    Add({.type = c.type, .status = c.status, .title = c.slug, .slug = c.slug, .meta = {c.meta}});
  }
  Build();
  std::string sitemaps =
      Get("/sitemap.xml").body + Get("/sitemap/pages.xml").body + Get("/sitemap/posts-1.xml").body;
  // A plugin that answers noindex false cannot index what the meta keeps out.
  theme_->SetHookCaller([](const std::string& hook, const json& data) {
    json out = data;
    if (hook == "seo.meta_resolve") out["noindex"] = false;
    return out;
  });
  const std::string preview = "?_preview_token=" + Token("studio_preview", std::chrono::hours(1));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slug);
    // The closing tag is part of the needle. Without it "top-level" would also be found inside the
    // address of "top-level-page", which would blur the two rows.
    const std::string loc = "<loc>http://site.test/" + c.slug + "</loc>";
    EXPECT_EQ(Has(sitemaps, loc), !c.noindex && c.status == "published");
    // A published post is read with and without the preview token and must say the same both ways.
    // The draft has no public page, so only its preview is read.
    for (const std::string& query : {std::string(), preview}) {
      if (c.status != "published" && query.empty()) continue;
      SCOPED_TRACE(query);
      http::LocalResponse page = Get("/" + c.slug + query);
      ASSERT_EQ(page.status, 200);
      // Both forms of the robots tag are looked for, so a page that carries neither of them, or
      // both, fails one of the two checks.
      EXPECT_EQ(Has(page.body, R"(<meta name="robots" content="noindex, nofollow">)"), c.noindex);
      EXPECT_EQ(Has(page.body, R"(<meta name="robots" content="index, follow">)"), !c.noindex);
      http::LocalResponse answer =
          Get("/" + c.slug + query + (query.empty() ? "?" : "&") + "format=json");
      if (c.slug == "bad-meta") {  // no JSON form: the answer is the failure
        EXPECT_EQ(answer.status, 500);
        continue;
      }
      json seo = json::parse(answer.body)["data"]["seo"];
      EXPECT_EQ(seo["noindex"], c.noindex);
    }
  }
}

TEST_F(SitemapTest, AThousandTermsGiveAnIndexAndTheHookSwitchesItOff) {
  // All thousand rows go into one transaction. The first error leaves the lambda and is what
  // ASSERT_OK then reports, so the test does not go on with fewer terms than it needs.
  ASSERT_OK(site_.db().WriteDB().Transaction([](db::Tx& tx) -> Error {
    for (int i = 0; i < 1000; ++i) {
      models::Term t{
          .lang = "zh", .taxonomy = "category", .name = "c", .slug = "c" + std::to_string(i)};
      if (Error e = db::Create(tx, t); e) return e;
    }
    return {};
  }));
  Build();
  http::LocalResponse r = Get("/sitemap.xml");
  EXPECT_EQ(r.status, 200);
  // With a thousand terms the address answers with an index of parts in place of one list, the
  // pages part first. The site has no posts, and still the first posts part is named, but no
  // second one.
  EXPECT_TRUE(Has(r.body,
                  "<sitemapindex xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">"
                  "<sitemap><loc>http://site.test/sitemap/pages.xml</loc>"));
  EXPECT_TRUE(Has(r.body, "<loc>http://site.test/sitemap/posts-1.xml</loc>"));
  EXPECT_FALSE(Has(r.body, "posts-2.xml"));
  EXPECT_TRUE(Has(r.body, "<loc>http://site.test/sitemap/terms.xml</loc>"));
  EXPECT_TRUE(Valid(r.body, true));
  EXPECT_EQ(Get("/sitemap/posts-0.xml").status, 404);

  theme_->SetHookCaller([](const std::string& hook, const json& data) {
    return hook == "sitemap.build" ? json{{"enabled", false}} : data;
  });
  // The sitemap was answered with 200 just before, so the switch shows at once. The hook covers
  // the parts as well as the main address, and the 404 carries a message of its own rather than
  // the theme's page.
  for (std::string target : {"/sitemap.xml", "/sitemap/pages.xml"}) {
    http::LocalResponse off = Get(target);
    EXPECT_EQ(off.status, 404);
    EXPECT_EQ(off.body, "XML Sitemap is disabled by administrator.");
  }
}

TEST_F(SitemapTest, FeedIsReadableWhateverThePostsHold) {
  ASSERT_OK(store_->Set("permalink_structure", "/%postname%", true));
  ASSERT_OK(store_->Set("site_title", "  My & Site ", true));
  Add({.title = "Old",
       .slug = "old",
       .published_at = timefmt::FromUnix(1700000000).UTC(),
       .created_at = timefmt::FromUnix(1700000000).UTC()});
  // Its publication time, 1710000000, is Sat, 09 Mar 2024 16:00:00 UTC, the lastBuildDate expected
  // below. Both Chinese posts share one creation time, so it is the publication that puts this one
  // first. The content holds the two things that could break the feed, a "]]>" and a control byte.
  Add({.title = "Tricky <b>",
       .slug = "tricky",
       .excerpt = "  short  ",
       .content_html = "<p>a ]]> b & c \x01 d</p>",
       .published_at = timefmt::FromUnix(1710000000).UTC(),
       .created_at = timefmt::FromUnix(1700000000).UTC()});
  Add({.lang = "en", .title = "English", .slug = "english"});
  Build();
  // The query is part of the address: the feed's link to itself has to repeat "?x=1". The last
  // check asks for the same address again and must find it in the page cache.
  http::LocalResponse r = Get("/feed?x=1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/rss+xml; charset=utf-8");
  EXPECT_EQ(r.header("Cache-Control"), "public, max-age=300");
  EXPECT_TRUE(Valid(r.body, false));
  EXPECT_TRUE(r.body.starts_with(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rss version=\"2.0\" "
      "xmlns:atom=\"http://www.w3.org/2005/Atom\" "
      "xmlns:content=\"http://purl.org/rss/1.0/modules/content/\">\n  <channel>\n"
      "    <title>My &amp; Site</title>\n    <link>http://site.test/</link>\n"
      "    <description></description>\n    <language>zh</language>\n"
      "    <lastBuildDate>Sat, 09 Mar 2024 16:00:00 +0000</lastBuildDate>\n"
      "    <atom:link href=\"http://site.test/feed?x=1\" rel=\"self\" "
      "type=\"application/rss+xml\"></atom:link>\n    <item>\n"
      "      <title>Tricky &lt;b&gt;</title>\n      <link>http://site.test/tricky</link>\n"));
  EXPECT_TRUE(Has(r.body, "<description>short</description>"));
  // The "]]>" of the body is split over two CDATA sections and the control byte is replaced. Left
  // as they are, either would make the document unreadable for an XML parser.
  EXPECT_TRUE(Has(r.body, "<![CDATA[<p>a ]]]]><![CDATA[> b & c \xef\xbf\xbd d</p>]]>"));
  EXPECT_TRUE(Has(r.body, "<title>Old</title>"));
  EXPECT_FALSE(Has(r.body, "English"));  // another language
  EXPECT_TRUE(Has(Get("/en/rss.xml").body, "<link>http://site.test/en/english</link>"));
  EXPECT_EQ(Get("/feed?x=1").header("X-Cache"), "HIT");
}

// The feed of a language: newest publication first, then newest creation,
// then id; a post never published last; other languages, pages and drafts
// stay out.
TEST_F(SitemapTest, FeedOrdersByPublicationThenCreationThenId) {
  struct Row {
    const char* title;
    const char* lang;
    const char* type;
    const char* status;
    std::optional<int64_t> published;  // seconds
    int64_t created;
  };
  // The numbers are seconds after one moment. f8 leads with 150. f1, f2 and f3 share 100: f3 was
  // created earlier and comes third, and f1 stands before f2 by its id. f4 has no publication time
  // and goes last although it was created latest. f5 is in zh-TW and stays out, so a feed keeps to
  // the exact language, unlike a category archive.
  const Row rows[] = {
      {"f1", "zh", "post", "published", 100, 10},    {"f2", "zh", "post", "published", 100, 10},
      {"f3", "zh", "post", "published", 100, 5},     {"f4", "zh", "post", "published", {}, 20},
      {"f5", "zh-TW", "post", "published", 200, 10}, {"f6", "zh", "page", "published", 200, 10},
      {"f7", "zh", "post", "draft", 200, 10},        {"f8", "zh", "post", "published", 150, 1},
  };
  for (const Row& r : rows) {
    // Stays empty for f4, so that the row is stored without a publication time rather than with
    // some early date, which would be sorted as a real one.
    std::optional<timefmt::Time> published;
    if (r.published) published = timefmt::FromUnix(1700000000 + *r.published).UTC();
    Add({.lang = r.lang,
         .type = r.type,
         .status = r.status,
         .title = r.title,
         .slug = r.title,
         .published_at = published,
         .created_at = timefmt::FromUnix(1700000000 + r.created).UTC()});
  }
  Build();
  const std::string body = Get("/feed").body;
  std::vector<std::string> titles;
  // Looking for the title from each "<item>" on skips the title of the channel. The 7 is the
  // length of "<title>", so open points at the first letter of the text.
  for (size_t at = body.find("<item>"); at != std::string::npos; at = body.find("<item>", at + 1)) {
    const size_t open = body.find("<title>", at) + 7;
    titles.push_back(body.substr(open, body.find("</title>", open) - open));
  }
  EXPECT_EQ(titles, (std::vector<std::string>{"f8", "f1", "f2", "f3", "f4"}));
}

// Sitemap rows, newest update first: ties go by creation, then id, in a
// part of one type, and by id in a small site's single list.
TEST_F(SitemapTest, RowsOfOneUpdateGoByCreationThenId) {
  ASSERT_OK(store_->Set("permalink_structure", "/%postname%", true));
  struct Row {
    const char* slug;
    const char* type;
    int64_t created;
  };
  for (const Row& r : std::vector<Row>{
           {"s1", "post", 20}, {"s2", "post", 10}, {"s3", "post", 10}, {"p1", "page", 0}}) {
    Add({.type = r.type,
         .slug = r.slug,
         .created_at = timefmt::FromUnix(1700000000 + r.created).UTC()});
  }
  Add({.slug = "newest"});
  // Gives all rows but "newest" the same update time, so that just the rules for ties decide their
  // order. "newest" keeps the time it got when it was stored, which is later than the one set
  // here.
  ASSERT_TRUE(site_.db()
                  .WriteDB()
                  .Exec("UPDATE posts SET updated_at = ? WHERE slug <> 'newest'",
                        db::Value(timefmt::FromUnix(1700000000).UTC()))
                  .ok());
  Build();
  auto locs = [&](const std::string& target) {
    const std::string body = Get(target).body;
    std::vector<std::string> out;
    const std::string open = "<loc>http://site.test/";
    for (size_t at = body.find(open); at != std::string::npos; at = body.find(open, at + 1)) {
      const size_t start = at + open.size();
      out.push_back(body.substr(start, body.find("</loc>", start) - start));
    }
    return out;
  };
  EXPECT_EQ(locs("/sitemap/posts-1.xml"), (std::vector<std::string>{"newest", "s2", "s3", "s1"}));
  // The posts part puts s2 and s3, created at 10, before s1, created at 20, and settles the
  // remaining tie by id. The single list goes by id at once, so s1 comes first there, and p1,
  // created earliest but stored after the other three, comes last. The empty entry is the home
  // page.
  EXPECT_EQ(locs("/sitemap.xml"), (std::vector<std::string>{"", "newest", "s1", "s2", "s3", "p1"}));
}

// The pages part has no limit, so its rows are read in slices of ids: every
// page of several slices shows, newest update first.
TEST_F(SitemapTest, PagesPartListsEveryPageOfALargeSite) {
  ASSERT_OK(store_->Set("permalink_structure", "/%postname%", true));
  constexpr int kPages = 1200;
  ASSERT_OK(site_.db().WriteDB().Transaction([](db::Tx& tx) -> Error {
    for (int i = 0; i < kPages; ++i) {
      // The rows are written inside the transaction, where Add, which uses the site's own writer,
      // does not fit. The defaults that Add would supply, such as the uuid and the group, are
      // therefore set by hand.
      models::Post p{.uuid = "u" + std::to_string(i),
                     .translation_group_id = "g" + std::to_string(i),
                     .lang = "zh",
                     .type = "page",
                     .status = "published",
                     .slug = "p" + std::to_string(i),
                     .created_at = timefmt::FromUnix(1700000000 + i).UTC()};
      if (Error e = db::Create(tx, p); e) return e;
    }
    return {};
  }));
  // Leaves each page with its own update time, one second apart, p1199 being the newest. The
  // expected list runs against the order of the ids, so slices read by id have to be put in order
  // across their borders.
  ASSERT_OK(site_.db().WriteDB().Exec(
      "UPDATE posts SET updated_at = created_at"));  // the newest page was created last
  Build();
  const std::string body = Get("/sitemap/pages.xml").body;
  std::vector<std::string> locs;
  const std::string open = "<loc>http://site.test/";
  for (size_t at = body.find(open); at != std::string::npos; at = body.find(open, at + 1)) {
    const size_t start = at + open.size();
    locs.push_back(body.substr(start, body.find("</loc>", start) - start));
  }
  // 1,200 pages and the home page make 1,201 entries. A row lost or repeated at the border of two
  // slices would change the count. The test stops here on a mismatch, since the next lines index
  // the list.
  ASSERT_EQ(locs.size(), static_cast<size_t>(kPages + 1));  // the home page first
  EXPECT_EQ(locs[1], "p" + std::to_string(kPages - 1));
  EXPECT_EQ(locs.back(), "p0");
}

TEST_F(FrontTest, PageViewsFallBackAndRenderErrorsAreEscaped) {
  const std::string dir = site_.themes_dir() + "/bare";
  std::filesystem::create_directories(dir + "/views");
  std::ofstream(dir + "/theme.toml") << "name = \"bare\"\n";
  std::ofstream(dir + "/views/index.html") << "INDEX";
  // The theme has no view for the "full-width" template and none for posts. The page that asks for
  // the template falls back to page.html, while a post finds no view to use and answers 500.
  std::ofstream(dir + "/views/page.html") << "PAGE {{ page.Title }} {{ is_front }}";
  ASSERT_OK(theme_->ActivateTheme("bare"));
  Add({.type = "page",
       .title = "Wide",
       .slug = "wide",
       .meta = {R"({"_page_template":"full-width"})"}});
  const int64_t id = Add({.title = "<Post>", .slug = "p"});
  Build();
  http::LocalResponse wide = Get("/wide");
  EXPECT_EQ(wide.status, 200);
  EXPECT_EQ(wide.body, "PAGE Wide False");

  http::LocalResponse post = Get("/?p=" + std::to_string(id));  // no post.html here
  EXPECT_EQ(post.status, 500);
  EXPECT_EQ(post.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_TRUE(post.body.starts_with("Template render error: "));
  // 23 is the length of "Template render error: ". What follows is the text of the error, which
  // goes into an HTML reply and so must not contain raw angle brackets or quotes.
  EXPECT_FALSE(Has(post.body.substr(23), "<"));
  EXPECT_FALSE(Has(post.body.substr(23), "\""));

  // A theme without page views shows pages through post.html, page keys kept.
  const std::string only = site_.themes_dir() + "/postonly";
  std::filesystem::create_directories(only + "/views");
  std::ofstream(only + "/theme.toml") << "name = \"postonly\"\n";
  std::ofstream(only + "/views/post.html") << "POST {{ post.Title }} {{ page.Title }}";
  ASSERT_OK(theme_->ActivateTheme("postonly"));
  // "/wide" has already been answered under the first theme. The flush makes sure that the next
  // request is rendered by the new theme and not repeated from the page cache.
  cache_.Flush();
  http::LocalResponse fallback = Get("/wide");
  EXPECT_EQ(fallback.status, 200);
  EXPECT_EQ(fallback.body, "POST Wide Wide");
}

// A post or page whose content would render for hours answers the
// render-error reply once the render budget is spent, a draft's preview
// too, and the log names it.
TEST_F(FrontTest, ContentThatSpendsTheRenderBudgetAnswersTheRenderError) {
  ASSERT_OK(store_->Set("permalink_structure", "/%postname%", true));
  // ljust pads "x" to 3,000 characters and a loop runs once for each character. Three loops inside
  // one another make 3000 x 3000 x 3000 = 27,000,000,000 passes, against a budget of 10,000,000
  // steps.
  const std::string loops =
      "<p>{% for a in \"x\"|ljust:3000 %}{% for b in \"x\"|ljust:3000 %}"
      "{% for c in \"x\"|ljust:3000 %}{{ c }}{% endfor %}{% endfor %}{% endfor %}</p>";
  const int64_t post = Add({.title = "Loops", .slug = "loops", .content_html = loops});
  const int64_t page =
      Add({.type = "page", .title = "Loop page", .slug = "loop-page", .content_html = loops});
  const int64_t draft =
      Add({.status = "draft", .title = "Draft", .slug = "draft", .content_html = loops});
  Build();
  struct Case {
    std::string target, logged;
  } cases[] = {
      {"/loops", "post " + std::to_string(post)},
      {"/loop-page", "page " + std::to_string(page)},
      {"/?p=" + std::to_string(draft) +
           "&_preview_token=" + Token("studio_preview", std::chrono::hours(1)),
       "post " + std::to_string(draft)},
  };
  for (const Case& c : cases) {
    // Cleared for each row, so the single line expected below belongs to this request. One line
    // also means that the content was evaluated once and not tried again.
    log_.Clear();
    http::LocalResponse r = Get(c.target);
    EXPECT_EQ(r.status, 500) << c.target;
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_TRUE(r.body.starts_with("Template render error: [Error (where: execution) | Line 1 "))
        << r.body;
    EXPECT_TRUE(r.body.ends_with("render budget of 10000000 steps spent")) << r.body;
    EXPECT_EQ(log_.Matching("[Theme] EvaluateContent of " + c.logged + " stopped: ").size(), 1u)
        << c.target;
  }

  // A view that spends the budget is not tried again as another view.
  const std::string dir = site_.themes_dir() + "/heavy";
  std::filesystem::create_directories(dir + "/views");
  std::ofstream(dir + "/theme.toml") << "name = \"heavy\"\n";
  // The two views after this one are the usual fallbacks, and both would render without trouble.
  // The 500 below shows that a spent budget ends the request, where a missing view would lead on
  // to the next.
  std::ofstream(dir + "/views/page-full-width.html") << loops;
  std::ofstream(dir + "/views/page.html") << "PAGE";
  std::ofstream(dir + "/views/post.html") << "POST";
  ASSERT_OK(theme_->ActivateTheme("heavy"));
  Add({.type = "page",
       .title = "Wide",
       .slug = "wide",
       .meta = {R"({"_page_template":"full-width"})"}});
  log_.Clear();
  http::LocalResponse wide = Get("/wide");
  EXPECT_EQ(wide.status, 500);
  EXPECT_TRUE(wide.body.ends_with("render budget of 10000000 steps spent")) << wide.body;
  EXPECT_EQ(log_.Matching("[Theme] Render of view page-full-width.html stopped: ").size(), 1u);
}

// A template that spends the render budget at once: a loop pays for all
// its passes before the first.
constexpr std::string_view kSpendsAtOnce = "{% for a in \"x\"|ljust:10000001 %}{{ a }}{% endfor %}";

// A reply as a client compares two: its status, headers but the date, and
// body.
std::string Reply(const http::LocalResponse& r) {
  std::string out = fmt::format("{}\n", r.status);
  for (const auto& [name, value] : r.headers) {
    // The date is left out because two replies sent a second apart differ in it. The other headers
    // count together with their order, so a remembered reply has to send the same ones in the same
    // sequence.
    if (name != "Date") out += fmt::format("{}: {}\n", name, value);
  }
  return out + "\n" + r.body;
}

// A post or page whose content spent its render budget answers the same
// reply again without rendering (the engine's line is logged once), on
// every thread, until what it read changes; a save that mends it shows.
TEST_F(FrontTest, ASpentRenderIsAnsweredFromMemoryUntilWhatItReadChanges) {
  ASSERT_OK(store_->Set("permalink_structure", "/%postname%", true));
  // The loop has 10,000,001 passes, one more than the budget allows. Since they are charged before
  // the first pass, a render fails quickly, and the test can afford several of them.
  const std::string loops = "<p>" + std::string(kSpendsAtOnce) + "</p>";
  struct Target {
    std::string path, source;
    int64_t id = 0;
    std::string stopped;  // the engine's line for a render of it
    http::LocalResponse fresh;
  };
  // Add runs inside the initialisers, so the rows are stored and their ids known before Build. The
  // two remaining fields are filled in by the loop that sends the first requests.
  std::vector<Target> targets = {
      {"/loops", "post", Add({.title = "Loops", .slug = "loops", .content_html = loops})},
      {"/loop-page", "page",
       Add({.type = "page", .title = "Loop page", .slug = "loop-page", .content_html = loops})},
  };
  Build();
  log_.Clear();
  for (Target& t : targets) {
    SCOPED_TRACE(t.path);
    // The beginning of the line that the engine logs when it gives up on this content. Counting it
    // is what tells a real render from a remembered one, since the replies are meant to be equal.
    t.stopped = fmt::format("[Theme] EvaluateContent of {} {} stopped: ", t.source, t.id);
    t.fresh = Get(t.path);
    EXPECT_EQ(t.fresh.status, 500);
    EXPECT_TRUE(t.fresh.body.ends_with("render budget of 10000000 steps spent")) << t.fresh.body;
    EXPECT_EQ(Reply(Get(t.path)), Reply(t.fresh));
    EXPECT_EQ(log_.Count(t.stopped), 1);
  }

  std::vector<std::thread> threads;
  std::vector<int> mismatches(4, 0);
  for (size_t n = 0; n < mismatches.size(); ++n) {
    threads.emplace_back([&, n] {
      for (int round = 0; round < 10; ++round) {
        for (const Target& t : targets) {
          if (Reply(Get(t.path)) != Reply(t.fresh)) ++mismatches[n];
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
  // Four threads, ten rounds and two targets make 80 more requests, yet the log still holds the
  // one line per target written before the threads began.
  for (const Target& t : targets) EXPECT_EQ(log_.Count(t.stopped), 1) << t.path;

  // Each change renders the post once more; then it is remembered again.
  // A save is seen at once, before the signal its event raises.
  const Target& post = targets[0];
  // The first two changes go straight to the store and to the engine, so the test raises the
  // change signal itself. The third goes through the content service and needs no help from the
  // test.
  const struct {
    std::string name;
    std::function<void()> apply;
  } changes[] = {
      {"an option",
       [&] {
         ASSERT_OK(store_->Set("site_title", "Another title", true));
         services_.site_changed.Raise({.event = bus::kOptionsUpdated});
       }},
      {"the theme activated again",
       [&] {
         ASSERT_OK(theme_->ActivateTheme("default"));
         services_.site_changed.Raise({.event = bus::kThemeActivated});
       }},
      {"a save of the post's title",
       [&] { ASSERT_OK(services_.content.Update(post.id, {.title = "Loops again"}, {})); }},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    c.apply();
    // Cleared after the change, so that just the two requests below are counted. One line for two
    // requests means that the first rendered the post anew and the second was answered from
    // memory.
    log_.Clear();
    for (int i = 0; i < 2; ++i) {
      http::LocalResponse r = Get(post.path);
      EXPECT_EQ(r.status, 500);
      EXPECT_EQ(r.body, post.fresh.body);
    }
    EXPECT_EQ(log_.Count(post.stopped), 1);
  }

  for (const Target& t : targets) {
    SCOPED_TRACE(t.path);
    // The new content has no loop and renders at once. The text "mended Loop" below fits both
    // rows, because their titles are now "Loops again" and "Loop page".
    ASSERT_OK(services_.content.Update(
        t.id, {.body = {.content_html = "<p>mended {{ post.Title }}</p>"}}, {}));
    log_.Clear();
    http::LocalResponse r = Get(t.path);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(Has(r.body, "mended Loop")) << r.body.substr(0, 2000);
    EXPECT_EQ(log_.Count(t.stopped), 0);
  }
}

// A view that spends the budget on a post is remembered too, until a file
// of the theme's views changes.
TEST_F(FrontTest, AViewThatSpentTheBudgetIsRememberedUntilTheViewsChange) {
  ASSERT_OK(store_->Set("permalink_structure", "/%postname%", true));
  const std::string dir = site_.themes_dir() + "/heavy";
  std::filesystem::create_directories(dir + "/views");
  std::ofstream(dir + "/theme.toml") << "name = \"heavy\"\n";
  std::ofstream(dir + "/views/post.html") << "{{ post.Title }}" << kSpendsAtOnce;
  // Taken after the files have been written and closed. Waiting until 1.1 seconds past this moment
  // makes each of them more than a second old.
  const auto written = std::chrono::system_clock::now();
  ASSERT_OK(theme_->ActivateTheme("heavy"));
  Add({.title = "Plain", .slug = "plain"});
  Build();
  // The views' stamps vouch for them only once every file is a second old
  // (tmpl::NewDirLoader); before that each render reads them again.
  std::this_thread::sleep_until(written + std::chrono::milliseconds(1100));
  const std::string stopped = "[Theme] Render of view post.html stopped: ";
  log_.Clear();
  http::LocalResponse fresh = Get("/plain");
  EXPECT_EQ(fresh.status, 500);
  EXPECT_TRUE(fresh.body.ends_with("render budget of 10000000 steps spent")) << fresh.body;
  EXPECT_EQ(Reply(Get("/plain")), Reply(fresh));
  EXPECT_EQ(log_.Count(stopped), 1);

  // The view is overwritten with no activation and no signal, so the next request has to notice
  // the changed file by itself. The count stays at 1 because the new view renders to its end.
  std::ofstream(dir + "/views/post.html") << "POST {{ post.Title }}";
  http::LocalResponse mended = Get("/plain");
  EXPECT_EQ(mended.status, 200);
  EXPECT_EQ(mended.body, "POST Plain");
  EXPECT_EQ(log_.Count(stopped), 1);
}

// Far more spent posts than a handful, viewed in turn: every one is
// remembered, so the second pass renders none of them.
TEST_F(FrontTest, EverySpentPostOfARoundRobinIsRemembered) {
  ASSERT_OK(store_->Set("permalink_structure", "/%postname%", true));
  const std::string loops = "<p>" + std::string(kSpendsAtOnce) + "</p>";
  constexpr int kPosts = 200;
  for (int i = 0; i < kPosts; ++i) {
    Add({.title = fmt::format("Loops {}", i),
         .slug = fmt::format("loops-{}", i),
         .content_html = loops});
  }
  Build();
  // The prefix stops before the id, so that it counts the renders of all posts together.
  const std::string stopped = "[Theme] EvaluateContent of post ";
  log_.Clear();
  std::vector<std::string> fresh;
  for (int i = 0; i < kPosts; ++i) fresh.push_back(Reply(Get(fmt::format("/loops-{}", i))));
  // The first pass renders each post once. The second must leave the total at 200: a memory that
  // held fewer and dropped its oldest entries would have forgotten each post just before its turn
  // came round again.
  EXPECT_EQ(log_.Count(stopped), kPosts);
  for (int i = 0; i < kPosts; ++i) {
    EXPECT_TRUE(fresh[i].starts_with("500\n")) << fresh[i];
    EXPECT_EQ(Reply(Get(fmt::format("/loops-{}", i))), fresh[i]) << i;
  }
  EXPECT_EQ(log_.Count(stopped), kPosts);
}

// A plugin's answer can make a post spend its budget. Once the plugin is
// gone the post keeps its remembered error, nothing the memory checks
// having changed, until the change signal its disable raises; then it
// renders again.
TEST_F(FrontTest, TheChangeSignalForgetsTheSpentRenders) {
  ASSERT_OK(store_->Set("permalink_structure", "/%postname%", true));
  // The length of the loop is taken from seo.description. The excerpt "Short" is no number, and
  // the page renders; the hook's "10000001" makes the loop one pass longer than the budget allows.
  const int64_t id =
      Add({.title = "Hooked",
           .slug = "hooked",
           .excerpt = "Short",
           .content_html = "<p>{% for a in \"x\"|ljust:seo.description %}{% endfor %}done</p>"});
  Build();
  theme_->SetHookCaller([](const std::string& hook, const json& data) {
    if (hook != "seo.meta_resolve") return data;
    json out = data;
    out["description"] = "10000001";
    return out;
  });
  const std::string stopped = fmt::format("[Theme] EvaluateContent of post {} stopped: ", id);
  log_.Clear();
  http::LocalResponse spent = Get("/hooked");
  EXPECT_EQ(spent.status, 500);
  EXPECT_TRUE(spent.body.ends_with("render budget of 10000000 steps spent")) << spent.body;

  // An empty caller stands for the plugin being gone. The post, the options and the theme are as
  // they were at the first request, so the remembered error is still the answer.
  theme_->SetHookCaller({});
  EXPECT_EQ(Reply(Get("/hooked")), Reply(spent));
  EXPECT_EQ(log_.Count(stopped), 1);

  // Nothing else happens between the two requests, so it must be the signal that empties the
  // memory. The count stays at 1 because the new render reaches its end and logs no stop.
  services_.site_changed.Raise();
  http::LocalResponse mended = Get("/hooked");
  EXPECT_EQ(mended.status, 200);
  EXPECT_TRUE(Has(mended.body, "done</p>")) << mended.body.substr(0, 2000);
  EXPECT_EQ(log_.Count(stopped), 1);
}

// Pages over `active`, keyed "page 0", "page 1", ...: keys of one length
// while there are at most ten.
std::vector<SpentRenders::Page> PagesOf(std::vector<models::Post>& rows,
                                        const std::shared_ptr<const theme::ActiveTheme>& active) {
  std::vector<SpentRenders::Page> pages;
  for (size_t i = 0; i < rows.size(); ++i) {
    rows[i].id = static_cast<int64_t>(i + 1);
    // A page points into rows, so that vector has to outlive the pages and must not grow after
    // this. The ids, the row's index plus one, and the keys make the pages differ from one
    // another.
    pages.push_back({.row = &rows[i], .key = fmt::format("page {}", i), .theme = active});
  }
  return pages;
}

// The memory keeps spent budgets alone, within its bound of bytes: an
// entry past it drops the oldest, as many as it takes; remembering a page
// again makes it the newest; an entry larger than the bound is not kept.
TEST(SpentRenders, KeepsTheNewestSpentPagesWithinItsBound) {
  const Error err = errors::Wrap("post 1: %w", tmpl::ErrRenderBudgetSpent);
  // The weight of one entry: a fixed overhead, the key and the message. The keys "page 0" to "page
  // 5" all have six characters, so the figure holds for each page that is stored with this error.
  const size_t entry =
      SpentRenders::kEntryOverhead + std::string_view("page 0").size() + err.message().size();
  // Makes an error whose entry weighs the given number of bytes. The padding is that number less
  // the overhead and the key: for 2 * entry it is one whole entry longer than the message of err.
  const auto sized = [&](size_t bytes) {
    return errors::Wrapf(tmpl::ErrRenderBudgetSpent, "{}",
                         std::string(bytes - entry + err.message().size(), 'x'));
  };
  SpentRenders spent(3 * entry);
  std::vector<models::Post> rows(6);
  auto active = std::make_shared<theme::ActiveTheme>();
  const std::vector<SpentRenders::Page> pages = PagesOf(rows, active);
  // Lists the pages that are still remembered. Looking a page up must not make it newer: the pages
  // are visited in order after each step, and if that counted, the fifth step would drop page 0
  // and not page 1.
  auto kept = [&] {
    std::vector<size_t> out;
    for (size_t i = 0; i < pages.size(); ++i) {
      if (std::optional<Error> found = spent.Find(pages[i])) {
        EXPECT_TRUE(errors::Is(*found, tmpl::ErrRenderBudgetSpent)) << i;
        out.push_back(i);
      }
    }
    return out;
  };

  // An error of another kind is not kept, even when it comes from a view. A missing view may be
  // there at the next request, so it has to be tried again.
  spent.Spent(pages[0], errors::New("view 'post.html' does not exist"), /*in_view=*/true);
  EXPECT_EQ(kept(), std::vector<size_t>{});

  // The fourth step makes page 0 the newest again, so the fifth drops page 1. From the oldest on,
  // the order is then 2, 0, 3. An entry of double weight needs the room of two, so both 2 and 0
  // go. The last one is a single byte over the whole bound: it is not kept and pushes nothing out.
  const struct {
    std::string name;
    size_t page;
    Error error;
    std::vector<size_t> kept;
  } steps[] = {
      {"the first", 0, err, {0}},
      {"the second", 1, err, {0, 1}},
      {"the third fills the bound", 2, err, {0, 1, 2}},
      {"the first again", 0, err, {0, 1, 2}},
      {"one more drops the oldest", 3, err, {0, 2, 3}},
      {"one of two entries' size drops two", 4, sized(2 * entry), {3, 4}},
      {"one larger than the bound", 5, sized(3 * entry + 1), {3, 4}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    spent.Spent(pages[step.page], step.error, /*in_view=*/false);
    EXPECT_EQ(kept(), step.kept);
  }
}

// Forget empties the memory, and a render that began before it is not
// remembered when it ends after it: what it read may be gone.
TEST(SpentRenders, ForgetsEveryRenderBegunBeforeAForget) {
  SpentRenders spent;
  std::vector<models::Post> rows(2);
  auto active = std::make_shared<theme::ActiveTheme>();
  std::vector<SpentRenders::Page> pages = PagesOf(rows, active);
  const Error err = errors::Wrap("post 1: %w", tmpl::ErrRenderBudgetSpent);
  spent.Spent(pages[0], err, /*in_view=*/false);
  ASSERT_TRUE(spent.Find(pages[0]).has_value());

  spent.Forget();
  EXPECT_FALSE(spent.Find(pages[0]).has_value());
  spent.Spent(pages[1], err, /*in_view=*/false);  // began before the Forget
  EXPECT_FALSE(spent.Find(pages[1]).has_value());

  // Begin is called after the Forget, so this page belongs to the time after it, and its error is
  // remembered although the row is the same as that of pages[1]. Whether a render counts is
  // decided by when it began, not by when it ended.
  SpentRenders::Page again = spent.Begin(rows[1], "zh", "post.html", false, nullptr);
  again.theme = active;
  spent.Spent(again, err, /*in_view=*/false);
  EXPECT_TRUE(spent.Find(again).has_value());
}

TEST_F(FrontTest, TheSEOHookCountsOnlyTypedTrimmedValues) {
  // The 200 letters are longer than a description may be. Without an excerpt the text of the body
  // is used, cut after 155 runes and followed by three dots.
  Add({.title = "Hello", .slug = "hello", .content_html = std::string(200, 'x')});
  Build();
  json seo = json::parse(Get("/hello?format=json").body)["data"]["seo"];
  EXPECT_EQ(seo["description"], std::string(155, 'x') + "...");
  EXPECT_EQ(seo["page_title"], "Hello -");  // an empty site title stays empty
  EXPECT_EQ(seo["og_type"], "article");
  EXPECT_EQ(seo["twitter_card"], "summary");

  json answer = {{"noindex", "true"},
                 {"title", "   "},
                 {"description", "  From hook  "},
                 {"canonical_url", "https://other.example/x"}};
  // answer is captured by reference, so the change of its "noindex" near the end reaches the hook
  // without setting a new caller. The variable has to live as long as the caller is in use.
  theme_->SetHookCaller([&answer](const std::string& hook, const json& data) {
    if (hook != "seo.meta_resolve") return data;
    json out = data;
    out.update(answer);
    return out;
  });
  // A value from the hook counts only if it has the right type and something is left after
  // trimming. The blank title leaves the post's own in place, and the description loses the spaces
  // around it. The address from the hook goes to og_url, while canonical_url stays the post's path
  // on this site.
  seo = json::parse(Get("/hello?format=json").body)["data"]["seo"];
  EXPECT_EQ(seo["noindex"], false);  // the text "true" is no boolean
  EXPECT_EQ(seo["title"], "Hello");
  EXPECT_EQ(seo["description"], "From hook");
  EXPECT_EQ(seo["og_url"], "https://other.example/x");
  EXPECT_EQ(seo["canonical_url"], "/?p=1");
  answer["noindex"] = true;
  seo = json::parse(Get("/hello?format=json").body)["data"]["seo"];
  EXPECT_EQ(seo["noindex"], true);
}

// With no handler of the SEO hook the map is built without the hook's
// payload, and must read as a hook handing the payload back would make it.
TEST_F(FrontTest, AnUnheardSEOHookGivesWhatAnEchoingHandlerGives) {
  models::Term news{.lang = "zh", .taxonomy = "category", .name = " News ", .slug = "news"};
  ASSERT_OK(db::Create(site_.db().WriteDB(), news));
  ASSERT_OK(store_->Set("site_title", " Site ", true));
  ASSERT_OK(store_->Set("site_description", "  Site desc  ", true));
  // The values are padded with spaces, and the other post has a blank title. If just one of the
  // two ways of building the map trimmed them or chose another fallback, the replies would differ.
  const int64_t padded = Add({.title = "  Padded  ", .slug = "padded", .excerpt = "  Ex  "});
  ASSERT_OK(db::ReplacePostTerms(site_.db().WriteDB(), padded, {news.id}));
  Add({.title = " ", .slug = "blank", .excerpt = "", .content_html = "<p>  Body  </p>"});
  Build();
  const std::vector<std::string> targets = {
      "/padded", "/padded?format=json", "/blank", "/blank?format=json", "/?format=json", "/"};
  auto answers = [&] {
    std::vector<std::string> out;
    // A bearer keeps the page cache out of it.
    for (const std::string& t : targets)
      out.push_back(Get(t, {{"Authorization", "Bearer x"}}).body);
    return out;
  };
  // Taken before a caller is set. These replies are the reference for both comparisons below.
  const std::vector<std::string> unheard = answers();
  int calls = 0;
  auto echo = [&calls](const std::string&, const json& data) {
    ++calls;
    return data;
  };
  theme_->SetHookCaller(echo);
  EXPECT_EQ(answers(), unheard);
  // Equal replies alone would prove little, since the echo might not have been asked at all. This
  // check shows that the map did pass through the hook.
  EXPECT_GT(calls, 0);
  calls = 0;
  // The second function says whether a hook has a listener. It answers false for each name, so the
  // payload must not be sent at all, and the caller stays uncalled.
  theme_->SetHookCaller(echo, [](std::string_view) { return false; });
  EXPECT_EQ(answers(), unheard);
  EXPECT_EQ(calls, 0);
}

// A page renders on the thread that read it only while nothing in it would
// wait: a read scope's share is free and no plugin listens to a page hook.
TEST_F(FrontTest, PagesRenderInlineOnlyWhileNothingInThemWouldWait) {
  Add({.title = "Hello", .slug = "hello"});
  // An app of its own in place of the one from Build, so that the test can add a probe and wrap a
  // page route. It has to bring the locale middleware itself and gets the route table back from
  // RegisterFrontRoutes.
  http::App app;
  app.use(i18n::LocaleMiddleware(router::SiteLocale(cfg_, store_)), http::Blocking::kNever);
  FrontPages pages = RegisterFrontRoutes(
      app, {.db = site_.db(), .site_changed = services_.site_changed, .theme_mgr = theme_.get()});
  // The predicate is attached to the routes below, so the test cannot go on without one.
  ASSERT_TRUE(pages.renders_inline);
  bool page_inline = false;
  // The probe uses the same predicate as the pages and answers with the way it was run. The rule
  // can be followed this way without rendering a page each time.
  app.get("/probe",
          [](http::Context& ctx) { ctx.text(200, ctx.runs_inline() ? "inline" : "handed"); })
      .compute()
      .inline_when(pages.renders_inline);
  for (const FrontRoute& r : pages.routes) {
    if (r.path != "/{slug:string}") continue;
    // Only this route of the table is added, with its own handler wrapped so that the test learns
    // how it was run. The handler is copied into the lambda, so it does not depend on the loop
    // variable.
    app.get(r.path,
            [&page_inline, handler = r.handler](http::Context& ctx) {
              page_inline = ctx.runs_inline();
              handler(ctx);
            })
        .compute()
        .inline_when(pages.renders_inline);
  }
  auto get = [&](const std::string& target) {
    http::LocalRequest req;
    req.target = target;
    req.headers = {{"Host", "site.test"}};
    return app.serve_local(req);
  };
  EXPECT_EQ(get("/probe").body, "inline");

  auto echo = [](const std::string&, const json& data) { return data; };
  struct Case {
    std::string listened;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{"theme.head_render", "handed"},
                                         {"seo.meta_resolve", "handed"},
                                         {"post.published", "inline"}}) {
    SCOPED_TRACE(c.listened);
    theme_->SetHookCaller(echo, [&c](std::string_view hook) { return hook == c.listened; });
    EXPECT_EQ(get("/probe").body, c.want);
  }
  // The last caller still refers to c, which ended with the loop. It is taken away here, before
  // another request could ask it about a hook.
  theme_->SetHookCaller({});

  // Every share held by scopes of other threads.
  db::ReadPool& reads = site_.db().ReadDB();
  std::vector<std::thread> holders;
  std::mutex mu;
  std::condition_variable cv;
  int held = 0;
  bool release = false;
  // Starts one holder after another until the pool has no free share left, so the test need not
  // know how many shares there are.
  while (reads.scope_share_free()) {
    holders.emplace_back([&] {
      db::ReadScope scope(reads);
      // The lock is taken after the scope is open. The counter below therefore counts open scopes
      // and not merely threads that have started.
      std::unique_lock lock(mu);
      ++held;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    });
    std::unique_lock lock(mu);
    // Waits until the new holder has its scope open. Without this the condition of the outer loop
    // could still see a free share and start more holders than there are shares.
    cv.wait(lock, [&] { return held == static_cast<int>(holders.size()); });
  }
  // A check that goes on after a failure is needed here. Leaving the test now would destroy
  // threads that have not been joined, which ends the whole program.
  EXPECT_EQ(get("/probe").body, "handed");
  {
    std::lock_guard lock(mu);
    // Set while holding the mutex that the holders wait with, so that no holder can miss the
    // change between testing the condition and going to sleep.
    release = true;
  }
  cv.notify_all();
  for (std::thread& t : holders) t.join();

  // The joined threads have given their scopes back and no hook is set any more, so the page runs
  // inline again and still renders in full.
  http::LocalResponse page = get("/hello");
  EXPECT_TRUE(page_inline);
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(Has(page.body, "Hello")) << page.body;
}

// A page's lookups, its content template and its view read in one read
// transaction: each request opens one scope on the read pool.
TEST_F(FrontTest, EachPageOpensOneReadScope) {
  ASSERT_OK(store_->Set("permalink_structure", "/%postname%", true));
  models::Term news{.lang = "zh", .taxonomy = "category", .name = "News", .slug = "news"};
  ASSERT_OK(db::Create(site_.db().WriteDB(), news));
  // The call of get_pages() reads the database while the content is being evaluated. The count
  // below therefore also covers reads made during the render and not just those of the handler.
  const int64_t post = Add({.title = "Hello World",
                            .slug = "hello",
                            .content_html = "<p>{{ get_pages()|length }} pages</p>"});
  ASSERT_OK(db::ReplacePostTerms(site_.db().WriteDB(), post, {news.id}));
  const int64_t about = Add({.type = "page", .title = "About", .slug = "about"});
  Add({.type = "page", .title = "Team", .slug = "team", .parent_id = about});
  Build();
  struct Case {
    std::string target;
    int status;
  };
  for (const Case& c : std::vector<Case>{
           {"/hello", 200},
           {"/?p=" + std::to_string(post), 301},
           {"/hello?format=json", 200},
           {"/about/team", 200},
           {"/", 200},
           {"/category/news", 200},
           {"/search?q=hello", 200},
           {"/feed", 200},
           {"/sitemap.xml", 200},
           {"/robots.txt", 200},
           {"/no-such-post", 404},
       }) {
    SCOPED_TRACE(c.target);
    // The counter is read before and after the request, and the difference must be exactly one.
    // Each target is asked for once, so its reply cannot come from the page cache. Redirects, the
    // miss and robots.txt are held to the same number.
    const uint64_t before = site_.db().ReadDB().scopes_opened();
    EXPECT_EQ(Get(c.target).status, c.status);
    EXPECT_EQ(site_.db().ReadDB().scopes_opened() - before, 1u);
  }
}

TEST_F(FrontTest, RobotsTxtIsExact) {
  Build();
  http::LocalResponse r = Get("/robots.txt");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header("Cache-Control"), "");
  EXPECT_EQ(r.body,
            "User-agent: *\nAllow: /\nDisallow: /admin/\nDisallow: /api/\nDisallow: /wp-admin/\n\n"
            "Sitemap: http://site.test/sitemap.xml\n");
  ASSERT_OK(store_->Set("site_url", "https://example.org//", true));
  theme_->SetHookCaller([](const std::string& hook, const json& data) {
    return hook == "sitemap.build" ? json{{"enabled", false}} : data;
  });
  // With the sitemap switched off its line is gone, but the blank line before it stays. The new
  // site_url alone would have changed the address in that line and not removed it.
  EXPECT_EQ(
      Get("/robots.txt").body,
      "User-agent: *\nAllow: /\nDisallow: /admin/\nDisallow: /api/\nDisallow: /wp-admin/\n\n");
}

TEST_F(FrontTest, StaticFrontPageAnswersAtTheRootAndItsOwnURLRedirectsThere) {
  ASSERT_OK(store_->Set("show_on_front", "page", true));
  const int64_t home = Add({.translation_group_id = "home",
                            .lang = "zh",
                            .type = "page",
                            .title = "Welcome Home",
                            .slug = "home",
                            .content_html = "<p>Front body</p>"});
  Add({.translation_group_id = "home",
       .lang = "en",
       .type = "page",
       .title = "Welcome EN",
       .slug = "home-en",
       .content_html = "<p>Front EN</p>"});
  Add({.title = "Latest Story", .slug = "story"});
  // Only the id of the Chinese page is stored. The English root finds its own front page through
  // the translation group "home" that both pages share.
  ASSERT_OK(store_->Set("page_on_front", home, true));
  Build();

  // The front page in each language, its translation found through the group.
  struct Page {
    std::string target, body;
  };
  // Zero is no post number, so "/?p=0" shows the front page just as "/" does. "/en" and "/en/" are
  // both answered in place, without a redirect from one to the other.
  for (const Page& c : std::vector<Page>{{"/", "Front body"},
                                         {"/en", "Front EN"},
                                         {"/en/", "Front EN"},
                                         {"/?p=0", "Front body"}}) {
    SCOPED_TRACE(c.target);
    http::LocalResponse r = Get(c.target);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(Has(r.body, c.body));
    EXPECT_FALSE(Has(r.body, "Latest Story"));
    EXPECT_TRUE(Has(r.body, "aria-current=\"page\""));  // is_front
  }
  EXPECT_TRUE(Has(Get("/").body, "<link rel=\"canonical\" href=\"/\">"));
  EXPECT_TRUE(Has(Get("/").body, "<title>Welcome Home</title>"));

  // Its own slug moves to the root of its language.
  struct Redirect {
    std::string target, location;
  };
  // The query is dropped on the way: "/home?x=1" leads to "/". "/en/home" uses the slug of the
  // Chinese page under the English prefix and leads to the English root, which keeps the visitor
  // in the language asked for.
  for (const Redirect& c : std::vector<Redirect>{
           {"/home", "/"}, {"/home?x=1", "/"}, {"/en/home-en", "/en"}, {"/en/home", "/en"}}) {
    SCOPED_TRACE(c.target);
    http::LocalResponse r = Get(c.target);
    EXPECT_EQ(r.status, 301);
    EXPECT_EQ(r.header("Location"), c.location);
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
  }

  // As JSON: the page form, answered where it was asked.
  for (std::string target : {"/?format=json", "/home?format=json"}) {
    SCOPED_TRACE(target);
    http::LocalResponse r = Get(target);
    EXPECT_EQ(r.status, 200);
    json j = json::parse(r.body);
    EXPECT_EQ(j["data"]["page"]["title"], "Welcome Home");
    EXPECT_EQ(j["data"]["seo"]["canonical_url"], "/");
  }

  // The per-language map comes before the plain option.
  const int64_t landing =
      Add({.lang = "en", .type = "page", .title = "Landing", .slug = "landing"});
  // Only English has an entry in the map, so Chinese goes on with the plain option. The landing
  // page is now the front page of its language, which is why its own slug redirects to "/en" at
  // the end.
  ASSERT_OK(store_->Set("page_on_front_by_lang", json{{"en", landing}}, true));
  cache_.Flush();
  EXPECT_TRUE(Has(Get("/en").body, "Landing"));
  EXPECT_TRUE(Has(Get("/").body, "Front body"));
  EXPECT_EQ(Get("/en/landing").header("Location"), "/en");
}

TEST_F(FrontTest, StaticFrontPageFallsBackToTheLatestPosts) {
  const int64_t draft =
      Add({.type = "page", .status = "draft", .title = "Draft Front", .slug = "df"});
  const int64_t post = Add({.title = "A Post Not A Page", .slug = "pnp"});
  const int64_t page = Add(
      {.type = "page", .title = "Real Front", .slug = "rf", .content_html = "<p>Front body</p>"});
  Build();
  const std::string preview = "_preview_token=" + Token("studio_preview", std::chrono::hours(1));
  struct Case {
    std::string name, show_on_front;
    int64_t page_on_front;
    std::string query;
    bool shows_front;
  };
  // A static front page needs the exact text "page" in the option and the id of a published row of
  // type page. Zero, an unknown id, a post or a draft lead to the latest posts with 200 and not to
  // an error. A valid preview token changes nothing for the draft here.
  for (const Case& c : std::vector<Case>{
           {"front page", "page", page, "", true},
           {"latest posts wanted", "posts", page, "", false},
           {"option in capitals", "Page", page, "", false},
           {"no page set", "page", 0, "", false},
           {"missing row", "page", 9999, "", false},
           {"a post", "page", post, "", false},
           {"a draft", "page", draft, "", false},
           {"a draft with preview", "page", draft, preview, false},
       }) {
    SCOPED_TRACE(c.name);
    ASSERT_OK(store_->Set("show_on_front", c.show_on_front, true));
    ASSERT_OK(store_->Set("page_on_front", c.page_on_front, true));
    // Nearly all rows ask for the same address, "/". Without the flush a row could be answered
    // with the page of the row before it.
    cache_.Flush();
    http::LocalResponse r = Get("/" + (c.query.empty() ? "" : "?" + c.query));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(Has(r.body, "Front body"), c.shows_front);
    // The heading belongs to the list of the latest posts. Together with the check above, each row
    // has to show one of the two pages and not the other.
    EXPECT_EQ(Has(r.body, "id=\"all-posts-heading\""), !c.shows_front);  // the latest posts
  }
}

TEST_F(FrontTest, PostsPageShowsTheLatestPosts) {
  ASSERT_OK(store_->Set("show_on_front", "page", true));
  ASSERT_OK(store_->Set("permalink_structure", "/%postname%", true));
  const int64_t blog = Add({.translation_group_id = "blog",
                            .lang = "zh",
                            .type = "page",
                            .title = "Blog Page",
                            .slug = "blog",
                            .content_html = "<p>Blog intro</p>"});
  Add({.translation_group_id = "blog",
       .lang = "en",
       .type = "page",
       .title = "Blog EN",
       .slug = "blog-en",
       .content_html = "<p>Blog EN intro</p>"});
  Add({.lang = "zh", .title = "ZH Story", .slug = "zs"});
  Add({.lang = "en", .title = "EN Story", .slug = "es"});
  Add({.lang = "zh", .status = "draft", .title = "Draft Story", .slug = "ds"});
  const int64_t plain =
      Add({.type = "page", .title = "Plain Page", .slug = "plain", .content_html = "<p>Plain</p>"});
  ASSERT_OK(store_->Set("page_for_posts", blog, true));
  Build();

  struct Case {
    std::string target, listed, absent;
  };
  // Each of the two pages lists the posts of its own language, and the English one is found
  // through the group "blog". The word "intro" stands in the content of both, so its absence shows
  // that the list took the place of the page's text.
  for (const Case& c : std::vector<Case>{{"/blog", "ZH Story", "EN Story"},
                                         {"/en/blog-en", "EN Story", "ZH Story"}}) {
    SCOPED_TRACE(c.target);
    http::LocalResponse r = Get(c.target);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(Has(r.body, c.listed));
    EXPECT_FALSE(Has(r.body, c.absent));
    EXPECT_FALSE(Has(r.body, "Draft Story"));
    EXPECT_FALSE(Has(r.body, "intro"));                 // not the page itself
    EXPECT_TRUE(Has(r.body, "aria-current=\"page\""));  // is_front and is_home
  }
  EXPECT_TRUE(Has(Get("/plain").body, "<p>Plain</p>"));  // other pages stay pages

  // As JSON the posts page has the form of the home page, with a list under "data", and not the
  // form of a single page. Its canonical address is still its own, /blog.
  json j = json::parse(Get("/blog?format=json").body);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"code", "data", "lang", "seo"}));
  ASSERT_EQ(j["data"].size(), 1u);
  EXPECT_EQ(j["data"][0]["title"], "ZH Story");
  EXPECT_EQ(j["data"][0]["permalink"], "/zs");
  EXPECT_EQ(j["seo"]["canonical_url"], "/blog");

  // Only while the site shows a static front page.
  ASSERT_OK(store_->Set("show_on_front", "posts", true));
  cache_.Flush();
  // While the latest posts are on the front, page_for_posts has no effect, and the page shows its
  // own content again. The flush before this is needed because "/blog" was answered as a list
  // earlier.
  http::LocalResponse page = Get("/blog");
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(Has(page.body, "Blog intro"));

  // The per-language map comes before the plain option.
  ASSERT_OK(store_->Set("show_on_front", "page", true));
  ASSERT_OK(store_->Set("page_for_posts_by_lang", json{{"en", plain}}, true));
  cache_.Flush();
  // "plain" was stored as a Chinese page. Asked for under /en it is found across the languages,
  // and the map makes it the English posts page, so English posts appear in place of its text.
  // Chinese has no entry and keeps "blog".
  http::LocalResponse en = Get("/en/plain");
  EXPECT_TRUE(Has(en.body, "EN Story"));
  EXPECT_FALSE(Has(en.body, "<p>Plain</p>"));
  EXPECT_TRUE(Has(Get("/blog").body, "ZH Story"));
}

TEST_F(FrontTest, PageJSONCarriesThePageTwice) {
  Add({.type = "page",
       .title = "About",
       .slug = "about",
       .content_html = "<p>{{ page.Title }} here</p>",
       .meta = {R"({"toc":[{"level":2,"text":"Team","id":"team"}]})"}});
  Add({.type = "page", .title = "Plain", .slug = "plain", .content_html = "<p>x</p>"});
  Build();
  // The first pass has no headers and asks for JSON in the query. The second asks through Accept,
  // where JSON comes last but has the default weight of 1 against 0.9 for HTML. Both must give the
  // same answer.
  for (const Headers& h :
       std::vector<Headers>{{}, {{"Accept", "text/html;q=0.9, application/json"}}}) {
    SCOPED_TRACE(h.empty() ? "format=json" : "Accept");
    http::LocalResponse r = Get(h.empty() ? "/about?format=json" : "/about", h);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    json j = json::parse(r.body);
    EXPECT_EQ(j["code"], 0);
    EXPECT_FALSE(j.contains("message"));
    std::vector<std::string> keys;
    for (auto it = j["data"].begin(); it != j["data"].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"page", "post", "seo", "toc"}));
    EXPECT_EQ(j["data"]["page"], j["data"]["post"]);
    EXPECT_EQ(j["data"]["page"]["content_html"], "<p>{{ page.Title }} here</p>");  // as stored
    EXPECT_EQ(j["data"]["toc"], json::parse(R"([{"level":2,"text":"Team","id":"team"}])"));
    EXPECT_EQ(j["data"]["seo"]["og_type"], "website");
    EXPECT_EQ(j["data"]["seo"]["canonical_url"], "/about");
  }
  EXPECT_EQ(json::parse(Get("/plain?format=json").body)["data"]["toc"], nullptr);

  // The HTML evaluates the content with the page under both names.
  http::LocalResponse html = Get("/about");
  EXPECT_EQ(html.status, 200);
  EXPECT_TRUE(Has(html.body, "<p>About here</p>"));
  EXPECT_TRUE(Has(html.body, "href=\"#team\""));
}

TEST_F(FrontTest, ChildPagesByParentAndChildSlug) {
  const std::string preview = "?_preview_token=" + Token("studio_preview", std::chrono::hours(1));
  const int64_t docs = Add({.lang = "en", .type = "page", .title = "Docs", .slug = "docs"});
  const int64_t other = Add({.type = "page", .title = "Other", .slug = "other"});
  const int64_t draft_parent =
      Add({.type = "page", .status = "draft", .title = "Hidden Parent", .slug = "hp"});
  const int64_t post_parent = Add({.title = "A Post", .slug = "apost"});
  // The child has no language given and so is Chinese, while its parent is English. Whichever
  // prefix is used, one of the two belongs to another language, and both "/docs/install" and
  // "/en/docs/install" have to find the page.
  Add({.type = "page", .title = "Install Guide", .slug = "install", .parent_id = docs});
  Add({.type = "page", .title = "Other Child", .slug = "oc", .parent_id = other});
  Add({.type = "page",
       .status = "draft",
       .title = "Draft Child",
       .slug = "wip",
       .parent_id = docs});
  Add({.title = "Child Post", .slug = "cpost", .parent_id = docs});
  Add({.type = "page", .title = "Under Draft", .slug = "ud", .parent_id = draft_parent});
  Add({.type = "page", .title = "Under Post", .slug = "up", .parent_id = post_parent});
  Build();
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  // Both parts of the path have to fit: the second names a published page, and its parent must be
  // the published page named first. A draft or a post in either place gives 404, as does the child
  // of another parent. "%69" is an encoded "i", so that row asks for the same path as the first.
  for (const Case& c : std::vector<Case>{
           {"/docs/install", 200, "Install Guide"},
           {"/en/docs/install", 200, "Install Guide"},
           {"/docs/%69nstall?x=1", 200, "Install Guide"},  // the same path
           {"/other/oc", 200, "Other Child"},
           {"/other/install", 404, ""},  // another parent's child
           {"/docs/oc", 404, ""},
           {"/docs/missing", 404, ""},
           {"/nope/install", 404, ""},
           {"/docs/wip", 404, ""},  // drafts never, even with a token
           {"/docs/wip" + preview, 404, ""},
           {"/docs/cpost", 404, ""},  // a post is no child page
           {"/hp/ud", 404, ""},
           {"/apost/up", 404, ""},
       }) {
    SCOPED_TRACE(c.target);
    http::LocalResponse r = Get(c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("Location"), "");
    if (!c.body.empty()) {
      EXPECT_TRUE(Has(r.body, c.body));
    }
  }
  EXPECT_TRUE(Has(Get("/docs/install").body, "<link rel=\"canonical\" href=\"/docs/install\">"));
  json j = json::parse(Get("/docs/install?format=json").body);
  EXPECT_EQ(j["data"]["page"]["title"], "Install Guide");
  EXPECT_EQ(j["data"]["seo"]["canonical_url"], "/docs/install");

  // The category base, case ignored, goes to the archive instead.
  ASSERT_OK(store_->Set("category_base", "/topics/", true));
  models::Term news{.lang = "zh", .taxonomy = "category", .name = "News", .slug = "news"};
  ASSERT_OK(db::Create(site_.db().WriteDB(), news));
  // These paths have the same two parts as the address of a child page, so the category base has
  // to be recognised first. "topics" counts in any letter case, and "/Category" still leads to the
  // archive although another base is set.
  for (std::string target : {"/topics/news", "/TOPICS/news", "/Category/news"}) {
    SCOPED_TRACE(target);
    json archive = json::parse(Get(target + "?format=json").body);
    EXPECT_EQ(archive["term"]["name"], "News");
  }
}

TEST_F(FrontTest, ShareImagesAndTheirSizes) {
  // Each row has its own size, so the numbers tell which row was used. The path of b.png is stored
  // without the leading slash and must still match "/uploads/b.png". c.jpg lies outside the
  // uploads: its stored size of 10 by 10 is not used, and the answer gives 0 by 0.
  for (models::Media m : {
           models::Media{.file_name = "a.jpg",
          .file_path = "/uploads/a.jpg",
          .width = 1200,
          .height = 630,
          .alt_text = " Stored alt "},
           models::Media{
               .file_name = "b.png", .file_path = "uploads/b.png", .width = 800, .height = 600},
           models::Media{
               .file_name = "c.jpg", .file_path = "/img/c.jpg", .width = 10, .height = 10},
           models::Media{
               .file_name = "l.png", .file_path = "/uploads/l.png", .width = 64, .height = 32},
       }) {
    ASSERT_OK(db::Create(site_.db().WriteDB(), m));
  }
  Build();
  struct Case {
    std::string name, meta, html, logo;
    std::string image;
    int64_t width, height;
    std::string alt;
  };
  const std::string a = "http://site.test/uploads/a.jpg";
  const std::string b = "http://site.test/uploads/b.png";
  const std::string logo = "http://site.test/uploads/l.png";
  const std::string img_a = R"(<p>x</p><img class="w" src="/uploads/a.jpg" alt=" Tag alt ">)";
  int n = 0;
  // The image comes from the first of these that has one: the "og_image" inside "quenda",
  // "featured_image", the first img of the content, the logo. A blank value passes on to the next.
  // If the first img is a data: address, the second img is not tried and the logo comes next. The
  // alt text is that of the tag when the image came from it, then the stored one, then the title.
  // Sizes are known only for stored uploads.
  for (const Case& c : std::vector<Case>{
           {"meta og image", R"({"quenda":{"og_image":" /uploads/a.jpg "}})", img_a, "", a, 1200,
            630, "Stored alt"},
           {"featured image, stored path without slash",
            R"({"quenda":{"og_image":"  "},"featured_image":"/uploads/b.png"})", img_a, "", b, 800,
            600, "Title"},
           {"quenda not an object", R"({"quenda":"x","featured_image":"/uploads/b.png"})", "", "",
            b, 800, 600, "Title"},
           {"first image, the tag's alt first", "", img_a, "", a, 1200, 630, "Tag alt"},
           {"first image, the stored alt", "", R"(<img src='/uploads/a.jpg'>)", "", a, 1200, 630,
            "Stored alt"},
           {"first image under a meta without images", R"({"toc":[]})", img_a, "", a, 1200, 630,
            "Tag alt"},
           {"first image under a meta that does not parse", "{bad", img_a, "", a, 1200, 630,
            "Tag alt"},
           {"only the first image counts", "",
            R"(<img src="data:image/png;base64,xx"><img src="/uploads/a.jpg">)", "", "", 0, 0, ""},
           {"the last src= in the tag", "",
            R"(<img src="/uploads/x.jpg" data-src="/uploads/b.png">)", "", b, 800, 600, "Title"},
           {"absolute image on this site", "", R"(<img src="http://site.test/uploads/a.jpg">)", "",
            a, 1200, 630, "Stored alt"},
           {"another site's image", "",
            R"(<img src="https://cdn.example/uploads/a.jpg" alt="CDN">)", "",
            "https://cdn.example/uploads/a.jpg", 0, 0, "CDN"},
           {"outside the uploads", "", R"(<img src="/img/c.jpg">)", "",
            "http://site.test/img/c.jpg", 0, 0, "Title"},
           {"unknown upload", "", R"(<img src="/uploads/none.jpg">)", "",
            "http://site.test/uploads/none.jpg", 0, 0, "Title"},
           {"the logo", "", "<p>no image</p>", "/uploads/l.png", logo, 64, 32, "Title"},
           {"a data: image gives the logo", "", R"(<img src="DATA:image/png;base64,xx">)",
            "/uploads/l.png", logo, 64, 32, "Title"},
           {"an SVG logo gives none", "", "", "/uploads/Logo.SVG", "", 0, 0, ""},
           {"no image", "", "<p>text</p>", "", "", 0, 0, ""},
       }) {
    SCOPED_TRACE(c.name);
    const std::string slug = "s" + std::to_string(++n);
    Add({.title = "Title", .slug = slug, .content_html = c.html, .meta = {c.meta}});
    // Written for each row, also when it is empty, so that the logo of an earlier row is not
    // carried over into the next.
    ASSERT_OK(store_->Set("site_logo", c.logo, true));
    if (c.meta == "{bad") {
      // No JSON form: the answer is the failure, and the card is read from
      // the page.
      EXPECT_EQ(Get("/" + slug + "?format=json").status, 500);
      http::LocalResponse page = Get("/" + slug);
      // No permalink structure is stored here, so the slug may redirect to the address by number.
      // Get does not follow redirects, so the test does it by hand.
      if (page.status == 301) page = Get(page.header("Location"));
      EXPECT_TRUE(Has(page.body, R"(<meta property="og:image" content=")" + c.image + "\">"));
      EXPECT_TRUE(Has(page.body, R"(<meta property="og:image:width" content=")" +
                                     std::to_string(c.width) + "\">"));
      EXPECT_TRUE(Has(page.body, R"(<meta property="og:image:height" content=")" +
                                     std::to_string(c.height) + "\">"));
      EXPECT_TRUE(Has(page.body, R"(<meta property="og:image:alt" content=")" + c.alt + "\">"));
      EXPECT_TRUE(Has(page.body, R"(<meta name="twitter:card" content="summary_large_image">)"));
      continue;
    }
    json seo = json::parse(Get("/" + slug + "?format=json").body)["data"]["seo"];
    EXPECT_EQ(seo["og_image"], c.image);
    EXPECT_EQ(seo["og_image_width"], c.width);
    EXPECT_EQ(seo["og_image_height"], c.height);
    EXPECT_EQ(seo["og_image_alt"], c.alt);
    // The large card depends on there being an image, not on its size being known: rows with an
    // image of 0 by 0 expect it too.
    EXPECT_EQ(seo["twitter_card"], c.image.empty() ? "summary" : "summary_large_image");
  }
}

TEST_F(FrontTest, ShareImageOfTheHomePageAndTheTheme) {
  models::Media m{.file_name = "l.png", .file_path = "/uploads/l.png", .width = 64, .height = 32};
  ASSERT_OK(db::Create(site_.db().WriteDB(), m));
  // With site_url stored, absolute addresses are built on it and not on the host of the request,
  // site.test. Its closing slash must not be doubled in front of "/uploads/l.png".
  ASSERT_OK(store_->Set("site_url", "https://example.org/", true));
  ASSERT_OK(store_->Set("site_logo", "/uploads/l.png", true));
  const int64_t pic = Add({.title = "Pic",
                           .slug = "pic",
                           .content_html = R"(<img src="/uploads/l.png" alt="Pic alt">)"});
  Build();
  json seo = json::parse(Get("/?format=json").body)["seo"];
  EXPECT_EQ(seo["og_image"], "https://example.org/uploads/l.png");
  EXPECT_EQ(seo["og_image_width"], 64);
  EXPECT_EQ(seo["og_image_alt"], "Nabix");  // the page's title
  EXPECT_EQ(seo["og_url"], "https://example.org/");

  http::LocalResponse page = Get("/?p=" + std::to_string(pic));  // query-style permalinks
  EXPECT_TRUE(
      Has(page.body, "<meta property=\"og:image\" content=\"https://example.org/uploads/l.png\">"));
  EXPECT_TRUE(Has(page.body, "<meta property=\"og:image:width\" content=\"64\">"));
  EXPECT_TRUE(Has(page.body, "<meta property=\"og:image:height\" content=\"32\">"));
  // The post's picture and the logo are the same file, so the address and the size cannot tell
  // which of them was used. The alt text can: "Pic alt" comes from the post's own tag.
  EXPECT_TRUE(Has(page.body, "<meta property=\"og:image:alt\" content=\"Pic alt\">"));
  EXPECT_TRUE(Has(page.body, "<meta name=\"twitter:card\" content=\"summary_large_image\">"));

  // The hook's default image comes before the logo, and after the post's own.
  theme_->SetHookCaller([](const std::string& hook, const json& data) {
    if (hook != "seo.meta_resolve") return data;
    json out = data;
    out["default_og_image"] = " https://cdn.example/default.png ";
    return out;
  });
  // The home page has no image of its own, so the default from the hook takes the place of the
  // logo, with the spaces around the address removed.
  EXPECT_EQ(json::parse(Get("/?format=json").body)["seo"]["og_image"],
            "https://cdn.example/default.png");
  EXPECT_EQ(json::parse(Get("/pic?format=json").body)["data"]["seo"]["og_image"],
            "https://example.org/uploads/l.png");
}

TEST_F(FrontTest, PostSEOMapFromTermsMetaAndTheDescriptionChain) {
  models::Term tips{.lang = "zh", .taxonomy = "tag", .name = "Tips", .slug = "tips"};
  models::Term news{.lang = "zh", .taxonomy = "category", .name = "News", .slug = "news"};
  ASSERT_OK(db::Create(site_.db().WriteDB(), tips));
  ASSERT_OK(db::Create(site_.db().WriteDB(), news));
  ASSERT_OK(store_->Set("site_title", "Site", true));
  const int64_t tagged = Add({.title = "Hello", .slug = "tagged", .excerpt = "Ex"});
  // The tag was created before the category and is named first here. The keywords list both in
  // this order, while the title format further down must skip the tag and pick the category.
  ASSERT_OK(db::ReplacePostTerms(site_.db().WriteDB(), tagged, {tips.id, news.id}));
  Build();

  struct Case {
    std::string name, excerpt, html, site_description, want;
  };
  int n = 0;
  // The description is the first of these that has text: the excerpt, the text of the content, the
  // site description, the title. Spaces alone count as no text, and so does markup with nothing in
  // it, so "  " and "<p> </p>" pass on to the next.
  for (const Case& c : std::vector<Case>{
           {"the excerpt", "Ex", "<p>Body</p>", "Site desc", "Ex"},
           {"the content's text", "", "<p>Body &amp; <b>more</b></p>", "Site desc", "Body & more"},
           {"a blank excerpt", "  ", "<p>Body</p>", "", "Body"},
           {"the site description", "", "", "Site desc", "Site desc"},
           {"markup without text", "", "<p> </p>", "Site desc", "Site desc"},
           {"the title", "", "", "  ", "Title"},
       }) {
    SCOPED_TRACE(c.name);
    const std::string slug = "d" + std::to_string(++n);
    Add({.title = "Title", .slug = slug, .excerpt = c.excerpt, .content_html = c.html});
    ASSERT_OK(store_->Set("site_description", c.site_description, true));
    json seo = json::parse(Get("/" + slug + "?format=json").body)["data"]["seo"];
    EXPECT_EQ(seo["description"], c.want);
  }

  json seo = json::parse(Get("/tagged?format=json").body)["data"]["seo"];
  EXPECT_EQ(seo["keywords"], "Tips,News");
  EXPECT_EQ(seo["page_title"], "Hello - Site");
  theme_->SetHookCaller([](const std::string& hook, const json& data) {
    if (hook != "seo.meta_resolve") return data;
    json out = data;
    // The format puts spaces around %sep%, and the separator " | " brings its own. The result must
    // still have single spaces: "Hello | News | Site".
    out["title_format"] = "%post_title% %sep% %category% %sep% %site_title%";
    out["title_sep"] = " | ";
    return out;
  });
  seo = json::parse(Get("/tagged?format=json").body)["data"]["seo"];
  EXPECT_EQ(seo["page_title"], "Hello | News | Site");  // the first category, not the first term
}

TEST_F(FrontTest, HeadHTMLFromTheMetaGetsTheEscapedDescription) {
  // Three of the four tags are descriptions with an empty content, to be filled from the post. The
  // fourth is empty as well but has another name and must stay as it is, so filling goes by the
  // name of the tag and not by the empty value.
  const std::string head =
      R"(<meta name="description" content=""><meta property="og:description" content="">)"
      R"(<meta name="twitter:description" content=""><meta name="other" content="">)";
  json meta = {{"_seo_head_html", "  " + head + "  "}, {"noindex", true}};
  // The excerpt holds an ampersand and both kinds of quote. It is put into a quoted attribute,
  // where a raw double quote would end the value early.
  const int64_t id =
      Add({.title = "Hello", .slug = "h", .excerpt = "Tom & \"Jerry's\"", .meta = {meta.dump()}});
  // The object is used again for the second post. dump() has already turned it into text for the
  // first one, so this change affects only the second, whose "noindex" is a text and does not
  // count.
  meta["noindex"] = "true";
  Add({.title = "Text Flag", .slug = "t", .meta = {meta.dump()}});
  Build();
  json seo = json::parse(Get("/h?format=json").body)["data"]["seo"];
  const std::string filled = "Tom &amp; &#34;Jerry&#39;s&#34;";
  EXPECT_EQ(seo["head_html"], "<meta name=\"description\" content=\"" + filled +
                                  "\"><meta property=\"og:description\" content=\"" + filled +
                                  "\"><meta name=\"twitter:description\" content=\"" + filled +
                                  "\"><meta name=\"other\" content=\"\">");
  EXPECT_EQ(seo["noindex"], true);
  EXPECT_EQ(json::parse(Get("/t?format=json").body)["data"]["seo"]["noindex"], false);

  // The theme prints the head HTML in place of its own description tags.
  http::LocalResponse page = Get("/?p=" + std::to_string(id));
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(Has(page.body, "<meta name=\"other\" content=\"\">"));
  // The theme's own og:title tag must be missing, which shows that the stored head HTML replaced
  // its set of tags and was not just added to it. The robots tag is still printed.
  EXPECT_FALSE(Has(page.body, "<meta property=\"og:title\""));
  EXPECT_TRUE(Has(page.body, "noindex, nofollow"));
}

}  // namespace
}  // namespace nabix::front
