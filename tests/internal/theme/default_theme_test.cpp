// The embedded default theme: its extraction, and every view rendered with
// a site's content and parsed back as HTML.
#include <gtest/gtest.h>

#include <gumbo.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/database/mapper.h"
#include "internal/theme/engine.h"
#include "internal/theme/records.h"
#include "tests/internal/theme/fixture.h"
#include "tests/support/expect_ok.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_site.h"
#include "themes/embed.h"

namespace nabix::theme {
namespace {

namespace fs = std::filesystem;
using tmpl::Value;

// Extracts the embedded default theme into temporary folders and checks the written tree, then
// renders its views and parses the pages with Gumbo. For rendering, the fixture extracts the
// theme, seeds the database and sets the options before it creates the manager. Tests turn stored
// records into template values, pass them to Render, search the HTML for expected text and hand it
// to CheckPage for the rules the views share. ReadAll supplies file bytes for the extraction
// checks, and an empty string if a file cannot be opened.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(EnsureDefaultTheme, WritesTheTreeOnceWithTheManifestLast) {
  testsupport::LogCapture log;
  testsupport::TempDir dir;
  const std::string target = dir.File("themes/default");
  fs::create_directories(dir.File("themes"));
  std::vector<std::string> order;
  ASSERT_OK(themes::EnsureDefaultTheme(target, [&](std::string_view rel) {
    order.emplace_back(rel);
    // Each file is complete on disk when it is reported.
    EXPECT_EQ(ReadAll(target + "/" + std::string(rel)),
              std::string(themes::DefaultTheme().find(rel)->data))
        << rel;
  }));
  // Folders start at 1 because the iterator does not yield target itself: 7 subfolders found give
  // the 8 expected below.
  int files = 0, folders = 1;
  for (const auto& e : fs::recursive_directory_iterator(target)) {
    (e.is_directory() ? folders : files) += 1;
  }
  EXPECT_EQ(files, 24);
  EXPECT_EQ(folders, 8);
  // Fatal, since the next check reads the first log line. The whole extraction is allowed one
  // line, not one for each file.
  ASSERT_EQ(log.Size(), 1u);
  EXPECT_NE(log.Lines()[0].find("[Theme] Extracted embedded default theme (24 files) to " + target),
            std::string::npos);
  EXPECT_EQ(ReadAll(target + "/locales/zh.toml"), ReadAll(target + "/locales/zh-CN.toml"));
  struct stat st;
  ASSERT_EQ(::stat((target + "/views/post.html").c_str(), &st), 0);
  // Drops the write bits of group and others, which the umask may or may not clear: 0664 and 0644
  // both become 0644, while 0600 fails.
  EXPECT_EQ(st.st_mode & 0777 & ~0022, 0644u & ~0022u);
  // Every file once, the manifest after everything else.
  ASSERT_EQ(order.size(), 24u);
  // The manifest marks a complete tree, as the calls below show, so it has to come last: an
  // extraction that stops halfway leaves none, and the next call writes the files again.
  EXPECT_EQ(order.back(), "theme.toml");
  EXPECT_EQ(std::set<std::string>(order.begin(), order.end()).size(), order.size());

  // With the manifest present nothing is rewritten.
  fs::remove_all(target + "/views");
  log.Clear();
  ASSERT_OK(themes::EnsureDefaultTheme(target));
  EXPECT_FALSE(fs::exists(target + "/views"));
  EXPECT_EQ(log.Size(), 0u);
  // Without it the whole tree is written again, edited files included.
  fs::remove(target + "/theme.toml");
  // The temporary stream closes at the end of the statement, so the edit is in the file before the
  // next extraction. The views folder is still missing from the step above, so the call has to
  // restore lost files as well as edited ones.
  std::ofstream(target + "/assets/css/style.css") << "edited";
  ASSERT_OK(themes::EnsureDefaultTheme(target));
  EXPECT_TRUE(fs::exists(target + "/views/layouts/base.html"));
  EXPECT_EQ(ReadAll(target + "/assets/css/style.css"),
            std::string(themes::DefaultTheme().find("assets/css/style.css")->data));
}

TEST(EnsureDefaultTheme, TheFirstFailureIsReturned) {
  testsupport::TempDir dir;
  // A plain file stands where the parent folder should be, so the target folder cannot be created.
  std::ofstream(dir.File("file")) << "x";
  EXPECT_FALSE(themes::EnsureDefaultTheme(dir.File("file/default")).ok());
}

// ---- Rendering ----

struct Parsed {
  // Owned by this object. Elements found by Collect are pointers into this tree and must not be
  // used after it is destroyed.
  GumboOutput* out;
  explicit Parsed(const std::string& html) : out(gumbo_parse(html.c_str())) {}
  ~Parsed() { gumbo_destroy_output(&kGumboDefaultOptions, out); }
};

void Collect(const GumboNode* node, GumboTag tag, std::vector<const GumboElement*>& found) {
  // The node's data is a union, so its element part may be read only after this check. Text and
  // comments end the recursion here.
  if (node->type != GUMBO_NODE_ELEMENT) return;
  if (node->v.element.tag == tag) found.push_back(&node->v.element);
  const GumboVector& kids = node->v.element.children;
  for (unsigned i = 0; i < kids.length; ++i) {
    Collect(static_cast<const GumboNode*>(kids.data[i]), tag, found);
  }
}

// Returns an empty string for a missing attribute, so a missing and an empty one look the same.
// Pages rendered without a language are compared with that empty value.
std::string Attr(const GumboElement* e, const char* name) {
  const GumboAttribute* a = gumbo_get_attribute(&e->attributes, name);
  return a ? a->value : "";
}

// Checks what every page of the theme holds.
void CheckPage(const std::string& html, const std::string& lang, const std::string& search_action,
               const std::string& what) {
  Parsed p(html);
  // Gumbo repairs broken markup instead of failing, so its error list is what reveals a misplaced
  // or unclosed tag.
  EXPECT_EQ(p.out->errors.length, 0u) << what;
  const GumboElement& root = p.out->root->v.element;
  EXPECT_EQ(Attr(&root, "lang"), lang) << what;
  std::vector<const GumboElement*> links, forms, scripts;
  Collect(p.out->root, GUMBO_TAG_LINK, links);
  Collect(p.out->root, GUMBO_TAG_FORM, forms);
  Collect(p.out->root, GUMBO_TAG_SCRIPT, scripts);
  bool style = false;
  for (auto* l : links) {
    style |=
        Attr(l, "rel") == "stylesheet" && Attr(l, "href") == "/themes/default/assets/css/style.css";
  }
  EXPECT_TRUE(style) << what;
  // The search form has to be the only form. The failure is fatal because forms[0] is read next,
  // but it returns from CheckPage alone and the calling test goes on.
  ASSERT_EQ(forms.size(), 1u);
  EXPECT_EQ(Attr(forms[0], "action"), search_action) << what;
  bool script = false;
  for (auto* s : scripts) script |= Attr(s, "src") == "/themes/default/assets/js/script.js";
  EXPECT_TRUE(script) << what;
  // Nothing comes from another host.
  EXPECT_EQ(html.find("src=\"http"), std::string::npos) << what;
  // Matches addresses that start with two slashes. Ordinary absolute links are allowed, and the
  // index case even expects one.
  EXPECT_EQ(html.find("href=\"//"), std::string::npos) << what;
}

class DefaultThemeViews : public ::testing::Test {
 protected:
  void SetUp() override {
    // The theme has to be on disk before the manager is created for it.
    ASSERT_OK(themes::EnsureDefaultTheme(site_.themes_dir() + "/default"));
    seeded_ = themetest::SeedSite(site_.db(), 20000);
    // Gives post links their dated form, such as /en/2026/03/02/typography-for-readers in the
    // post.html case.
    ASSERT_OK(
        site_.options().Set("permalink_structure", "/%year%/%monthnum%/%day%/%postname%", true));
    ASSERT_OK(site_.options().Set("site_title", "Orvane Demo", true));
    // The angle brackets are there to be escaped: the index case expects them as entities.
    ASSERT_OK(site_.options().Set("site_description", "A site for <readers>", true));
    ASSERT_OK(site_.options().Set("site_icp", "京ICP备00000000号", true));
    auto mgr = NewManager(site_.themes_dir(), "default", &site_.db(), &site_.options(), nullptr);
    ASSERT_OK(mgr);
    mgr_ = std::move(*mgr);
  }

  Value PostValue(int64_t id) {
    auto p = db::FindByID<models::Post>(site_.db().ReadDB(), id);
    EXPECT_OK(p);
    EXPECT_OK(db::LoadTerms(site_.db().ReadDB(), *p));
    return WrapPost(std::move(*p));
  }

  // Published posts, newest first; pages and drafts are left out. The category case expects a
  // count of 5 for this list.
  Value RecentPosts() {
    auto posts = db::From<models::Post>(site_.db().ReadDB())
                     .Where("status = ? AND type = ?", "published", "post")
                     .Order("created_at DESC")
                     .Find();
    EXPECT_OK(posts);
    return WrapPosts(std::move(*posts));
  }

  std::string Render(const std::string& view, tmpl::Map data) {
    std::string out;
    Error err = mgr_->Render(out, view, data);
    EXPECT_OK(err) << view;
    return out;
  }

  testsupport::LogCapture log_;
  testsupport::TestSite site_;
  themetest::Seeded seeded_;
  // Declared last and so destroyed first, while the database and options it was given pointers to
  // still exist.
  std::unique_ptr<Manager> mgr_;
};

TEST_F(DefaultThemeViews, EveryViewRendersWithContentAndWithNothing) {
  Value seo = Value(tmpl::Map{{"title", Value("A page")}, {"description", Value("About it")}});
  Value post = PostValue(seeded_.post_ids[1]);
  Value page = PostValue(seeded_.about_page);
  auto toc = WrapTOC(TOCFromMeta(AsPost(post)->meta.raw));
  auto term = db::FindByID<models::Term>(site_.db().ReadDB(), seeded_.category);
  ASSERT_OK(term);
  struct Case {
    std::string view;
    tmpl::Map data;
    std::vector<std::string> holds;
  } cases[] = {
      {"index.html",
       {{"posts", RecentPosts()},
        {"seo", seo},
        {"is_front", Value(true)},
        {"is_home", Value(true)}},
       {"id=\"latest-posts\"", "为读者而设计的排版", "orvane-1.2.1-linux-amd64.tar.gz",
        "href=\"/d/orvane-linux\"", "18.0 MB", "42 次下载", "href=\"/tag/cpp\"",
        "href=\"/category/news\"", "href=\"/about\"", "href=\"/about/team\"",
        "A site for &lt;readers&gt;", "https://beian.miit.gov.cn/", "© 2026 Orvane."}},
      {"post.html",
       {{"post", post}, {"toc", toc}, {"seo", seo}},
       {"<h1 class=\"article-title\">为读者而设计的排版</h1>", "class=\"prose\"",
        "<h2 id=\"section-1\">", "href=\"#section-1-details\"", "margin-left: 1rem",
        "hreflang=\"en\" href=\"/en/2026/03/02/typography-for-readers\"", "rel=\"prev\"",
        "rel=\"next\"", "相关文章", "2026-03-02 09:30"}},
      {"page.html",
       {{"page", page},
        {"post", page},
        {"toc", Value(tmpl::List{})},
        {"seo", seo},
        {"is_front", Value(false)},
        {"is_home", Value(false)}},
       {"关于本站", "子页面", "href=\"/about/team\""}},
      {"page-full-width.html", {{"page", page}, {"post", page}, {"seo", seo}}, {"prose-full"}},
      {"category.html",
       {{"term", WrapTerm(*term)}, {"posts", RecentPosts()}, {"seo", seo}},
       {"<title>新闻 - Orvane Demo</title>", "共 5 篇文章", "class=\"is-active\""}},
      {"search.html",
       {{"query", Value("排版")}, {"total", Value(1)}, {"posts", RecentPosts()}, {"seo", seo}},
       {"找到 1 条相关结果", "“排版”", "value=\"排版\""}},
      {"404.html",
       {{"home_url", Value("/")},
        {"redirect_delay", Value(3)},
        {"seo", Value(tmpl::Map{
                    {"title", Value("404")},
                    {"noindex", Value(true)},
                    {"head_html", Value("<meta http-equiv=\"refresh\" content=\"3;url=/\" />")}})}},
       {"data-home-url=\"/\"", "data-delay=\"3\"", "noindex, nofollow", "http-equiv=\"refresh\""}},
  };
  for (auto& c : cases) {
    c.data.emplace("current_lang", Value("zh-CN"));
    std::string html = Render(c.view, c.data);
    CheckPage(html, "zh-CN", "/search", c.view);
    for (const auto& want : c.holds) {
      EXPECT_NE(html.find(want), std::string::npos) << c.view << " lacks " << want;
    }
    // Every view renders with no data at all.
    std::string bare = Render(c.view, {});
    // With no language given, the lang attribute is empty or missing and the search address has no
    // prefix, as for zh-CN.
    CheckPage(bare, "", "/search", c.view + " without data");
  }
}

// The language is the only value passed in, so the expected texts cannot come from posts or other
// data. In this table zh-CN alone has no prefix in its search address.
TEST_F(DefaultThemeViews, LanguagesChooseTextsAndURLs) {
  struct Case {
    std::string lang, search, text;
  } cases[] = {{"en", "/en/search", "Explore Articles"},
               {"ja", "/ja/search", "記事を見る"},
               {"ko", "/ko/search", "글 둘러보기"},
               {"de", "/de/search", "Beiträge entdecken"},
               {"fr", "/fr/search", "Découvrir les articles"},
               {"es", "/es/search", "Explorar artículos"},
               {"zh-CN", "/search", "浏览文章"}};
  for (const auto& c : cases) {
    std::string html = Render("index.html", {{"current_lang", Value(c.lang)}});
    CheckPage(html, c.lang, c.search, c.lang);
    EXPECT_NE(html.find(c.text), std::string::npos) << c.lang;
  }
}

// Counts are written in the number their language gives them.
TEST_F(DefaultThemeViews, CountsTakeTheLocalesSingularAndPlural) {
  tmpl::List posts = RecentPosts().as_list();
  // The table asks for up to 2 posts, and the slice below would run past the end of a shorter
  // list.
  ASSERT_GE(posts.size(), 2u);
  struct Case {
    std::string lang;
    int count;
    // The number form depends on the language: 0 takes the plural in English but the singular in
    // French.
    std::string search, category;
  } cases[] = {
      {"en", 1, "Found 1 related result", "1 post"},
      {"en", 2, "Found 2 related results", "2 posts"},
      {"en", 0, "Found 0 related results", "0 posts"},
      {"de", 1, "1 passendes Ergebnis gefunden", "1 Beitrag"},
      {"de", 2, "2 passende Ergebnisse gefunden", "2 Beiträge"},
      {"es", 1, "Se encontró 1 resultado", "1 artículo"},
      {"es", 2, "Se encontraron 2 resultados", "2 artículos"},
      {"fr", 0, "0 résultat trouvé", "0 article"},
      {"fr", 1, "1 résultat trouvé", "1 article"},
      {"fr", 2, "2 résultats trouvés", "2 articles"},
      {"ja", 1, "関連する結果が 1 件見つかりました", "1 件の記事"},
      {"zh-CN", 1, "找到 1 条相关结果", "共 1 篇文章"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang + " " + std::to_string(c.count));
    std::string found =
        Render("search.html",
               {{"current_lang", Value(c.lang)}, {"query", Value("q")}, {"total", Value(c.count)}});
    // The tags on both sides are part of the searched text, so a count of 1 cannot match inside a
    // longer number or a plural word.
    EXPECT_NE(found.find("<p class=\"archive-count\">" + c.search + "</p>"), std::string::npos);
    // The search view gets its count as a number, while the category view gets a list of that
    // length to count.
    tmpl::List some(posts.begin(), posts.begin() + c.count);
    std::string listed = Render(
        "category.html", {{"current_lang", Value(c.lang)}, {"posts", Value(std::move(some))}});
    EXPECT_NE(listed.find("<p class=\"archive-count\">" + c.category + "</p>"), std::string::npos);
  }

  // A post's word count, in its meta line.
  struct WordCase {
    std::string lang, content, shown;
  } word_cases[] = {
      {"en", "<p>Hello</p>", "<span>1 word</span>"},
      {"en", "<p>Hello there</p>", "<span>2 words</span>"},
      {"de", "<p>Hallo</p>", "<span>1 Wort</span>"},
      {"fr", "<p>Bonjour</p>", "<span>1 mot</span>"},
      {"zh-CN", "<p>Hello there</p>", "<span>2 字</span>"},
  };
  for (const auto& c : word_cases) {
    SCOPED_TRACE(c.lang + " " + c.content);
    // A copy of the stored record gets new content, and the database stays as it is. The count
    // shown follows this HTML without its tags: Hello there gives 2.
    models::Post post = *AsPost(PostValue(seeded_.post_ids[1]));
    post.content_html = c.content;
    std::string html =
        Render("post.html", {{"current_lang", Value(c.lang)}, {"post", WrapPost(std::move(post))}});
    EXPECT_NE(html.find(c.shown), std::string::npos);
  }
}

TEST_F(DefaultThemeViews, HostileTextsStayEscaped) {
  ASSERT_OK(site_.options().Set("site_title", "<script>alert(1)</script>", true));
  // The query starts with a quote and a closing bracket, which unescaped would end a quoted
  // attribute such as the search field's value.
  std::string html = Render("search.html", {{"current_lang", Value("en")},
                                            {"query", Value("\"><img src=x onerror=alert(1)>")}});
  // The page has a script tag of its own, so the search is for the tag together with the title's
  // text.
  EXPECT_EQ(html.find("<script>alert"), std::string::npos);
  EXPECT_EQ(html.find("<img src=x"), std::string::npos);
  CheckPage(html, "en", "/en/search", "hostile");
}

}  // namespace
}  // namespace nabix::theme
