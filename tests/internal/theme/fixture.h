// A site with content for theme tests and the theme bench: categories and
// tags in two languages, posts with terms, translations and a table of
// contents, pages with a child, and repository files.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/database/db.h"
#include "internal/database/mapper.h"
#include "internal/models/models.h"
#include "internal/platform/timefmt/timefmt.h"

namespace nabix::themetest {

// Ids that SeedSite collects for its caller. The News category in English, the contact page and
// the repository files are seeded too, but their ids are not returned.
struct Seeded {
  std::vector<int64_t> post_ids;  // zh-CN posts, oldest first
  int64_t english_post = 0;       // the translation of post_ids[1]
  int64_t about_page = 0;
  int64_t team_page = 0;  // child of about
  // The zh-CN "news" category, held by post_ids[0] and post_ids[2].
  int64_t category = 0;
  // The "cpp" tag, held by all four zh-CN posts.
  int64_t tag = 0;
};

// Aborts instead of returning, so nothing runs on a half-seeded site, and needs no test framework.
inline void Must(const Error& err, const char* what) {
  if (err) {
    std::fprintf(stderr, "seeding %s: %s\n", what, err.message().c_str());
    std::abort();
  }
}

// Fixed times in March 2026, at half past the hour: Day(2, 10) is 10:30 on the 2nd. Seeded dates
// thus don't depend on when the tests run.
inline timefmt::Time Day(int day, int hour = 9) {
  return timefmt::Date(2026, 3, day, hour, 30, 0, 0, nullptr);
}

// A long article body of realistic HTML: headings with ids, paragraphs with
// entities and links, lists, a quote, code, a table and an image, repeated
// until it reaches `bytes`.
inline std::string ArticleHTML(size_t bytes) {
  std::string out;
  // The size is tested only before a section is added, so the result ends with a whole section and
  // can be longer than asked: 1 gives one full section, 0 gives an empty string. Size is counted
  // in UTF-8 bytes, so a Chinese character counts as three.
  for (int section = 1; out.size() < bytes; ++section) {
    std::string n = std::to_string(section);
    out += "<h2 id=\"section-" + n + "\">Section " + n + ": designing for readers</h2>";
    out +=
        "<p>Good typography starts with a comfortable measure &amp; generous line height. "
        "Readers scan first, then read; headings, short paragraphs and <a "
        "href=\"https://example.org/guide\">clear links</a> help them find their way. "
        "排版的核心是让读者舒适地阅读，每一段落都应该有清晰的节奏。</p>";
    // TOCMeta builds the same two ids for each section; change them together or its entries will
    // point nowhere.
    out += "<h3 id=\"section-" + n + "-details\">Details</h3>";
    out +=
        "<ul><li>Use system fonts &mdash; they load instantly</li><li>Keep contrast high"
        "</li><li>Let tables scroll on small screens</li></ul>";
    out +=
        "<blockquote><p>“Content precedes design. Design in the absence of content is not "
        "design, it’s decoration.”</p></blockquote>";
    out +=
        "<pre><code class=\"language-cpp\">int main() {\n  std::puts(\"hello &lt;world&gt;\");"
        "\n  return 0;\n}</code></pre>";
    out +=
        "<table class=\"pm-table\"><thead><tr><th>Width</th><th>Columns</th><th>Sidebar"
        "</th></tr></thead><tbody><tr><td>320 px</td><td>1</td><td>below</td></tr><tr><td>"
        "960 px</td><td>2</td><td>300 px</td></tr></tbody></table>";
    out +=
        "<figure><img src=\"/uploads/images/2026/03/cover.png\" alt=\"A cover\"><figcaption>"
        "Figure " +
        n + "</figcaption></figure>";
  }
  return out;
}

// Builds the JSON by hand, two entries per section, so 3 sections give 6 entries and 0 gives an
// empty array. Nothing is escaped, which works because only fixed text and numbers go in.
inline std::string TOCMeta(int sections) {
  std::string toc = "{\"toc\":[";
  for (int i = 1; i <= sections; ++i) {
    std::string n = std::to_string(i);
    // The comma goes before every section but the first, as JSON allows none after the last entry.
    if (i > 1) toc += ",";
    toc += "{\"level\":2,\"text\":\"Section " + n + "\",\"id\":\"section-" + n + "\"},";
    toc += "{\"level\":3,\"text\":\"Details\",\"id\":\"section-" + n + "-details\"}";
  }
  return toc + "]}";
}

// The returned term carries the id it got when stored. Terms given the same group are translations
// of one another.
inline models::Term MakeTerm(db::Handle& h, std::string taxonomy, std::string name,
                             std::string slug, std::string lang, std::string group) {
  models::Term t{.translation_group_id = std::move(group),
                 .lang = std::move(lang),
                 .taxonomy = std::move(taxonomy),
                 .name = std::move(name),
                 .slug = std::move(slug),
                 .description = "Articles about " + slug};
  Must(db::Create(h, t), "term");
  return t;
}

inline models::Post MakePost(db::Handle& h, std::string type, std::string title, std::string slug,
                             std::string lang, timefmt::Time created, std::string html,
                             std::string group = "", std::string meta = "") {
  // Runs on through the whole process, so uuids stay distinct even when several sites are seeded
  // with the same slugs. A post's uuid thus depends on how many were made before it.
  static int counter = 0;
  // Initialisers run in the order written, so the uuid must read `slug` before the `.slug` line
  // moves it away.
  models::Post p{.uuid = "uuid-" + std::to_string(++counter) + "-" + slug,
                 .translation_group_id = std::move(group),
                 .lang = std::move(lang),
                 .type = std::move(type),
                 .status = "published",
                 .title = std::move(title),
                 .slug = std::move(slug),
                 .content_html = std::move(html),
                 .meta = {std::move(meta)},
                 .author_id = 1,
                 .created_at = created};
  Must(db::Create(h, p), "post");
  return p;
}

// Seeds `database` and returns the ids tests refer to. `body_bytes` sizes
// the second post's body.
inline Seeded SeedSite(db::DB& database, size_t body_bytes = 4000) {
  db::Handle& w = database.WriteDB();
  Seeded s;
  auto news = MakeTerm(w, "category", "新闻", "news", "zh-CN", "cat-news");
  MakeTerm(w, "category", "News", "news-en", "en", "cat-news");
  auto guides = MakeTerm(w, "category", "指南", "guides", "zh-CN", "");
  auto cpp = MakeTerm(w, "tag", "C++", "cpp", "zh-CN", "");
  auto design = MakeTerm(w, "tag", "设计", "design", "zh-CN", "");
  s.category = news.id;
  s.tag = cpp.id;
  const char* titles[] = {"欢迎使用 Orvane", "为读者而设计的排版", "多语言站点的搭建",
                          "发布第一个版本"};
  // Days 1 to 4 make the list run oldest first. Only the second post (i = 1) gets the long body, a
  // translation group and a table of contents, which lists three sections whatever `body_bytes`
  // is.
  for (int i = 0; i < 4; ++i) {
    std::string html = i == 1 ? ArticleHTML(body_bytes)
                              : "<p>这是第 " + std::to_string(i + 1) + " 篇示例文章。</p>";
    auto p = MakePost(w, "post", titles[i], "post-" + std::to_string(i + 1), "zh-CN", Day(i + 1),
                      html, i == 1 ? "group-typography" : "", i == 1 ? TOCMeta(3) : "");
    // Gives news and cpp to the first post, guides and cpp to the second; the third and fourth
    // repeat this with design added.
    std::vector<int64_t> terms = {i % 2 == 0 ? news.id : guides.id, cpp.id};
    if (i >= 2) terms.push_back(design.id);
    Must(db::ReplacePostTerms(w, p.id, terms), "post terms");
    s.post_ids.push_back(p.id);
  }
  // Sharing the group makes this the translation of post_ids[1]. It is dated an hour later and
  // gets no terms.
  auto en = MakePost(w, "post", "Typography for readers", "typography-for-readers", "en",
                     Day(2, 10), "<p>The English edition.</p>", "group-typography");
  s.english_post = en.id;
  // The three pages share one creation time, also that of post_ids[0], so sorting by date alone
  // doesn't settle their order.
  auto about = MakePost(w, "page", "关于我们", "about", "zh-CN", Day(1), "<p>关于本站。</p>");
  s.about_page = about.id;
  auto team = MakePost(w, "page", "团队", "team", "zh-CN", Day(1), "<p>团队介绍。</p>");
  // MakePost takes no parent, so the child is stored first and saved again once it points at the
  // about page.
  team.parent_id = about.id;
  Must(db::Save(w, team), "child page");
  s.team_page = team.id;
  MakePost(w, "page", "联系", "contact", "zh-CN", Day(1), "<p>联系我们。</p>");
  models::RepoFile f{.file_name = "orvane-1.2.1-linux-amd64.tar.gz",
                     .file_path = "repo/orvane.tar.gz",
                     .stored_name = "a1b2c3.tar.gz",
                     .slug = "orvane-linux",
                     .ext = "tar.gz",
                     .mime_type = "application/gzip",
                     .file_size = 18 * 1024 * 1024,
                     .sha256 = std::string(64, 'a'),
                     .download_count = 42,
                     .description = "Linux build with the embedded theme",
                     .author_id = 1};
  Must(db::Create(w, f), "repo file");
  // Leaves slug, type, hash and download count at their defaults and the extension empty, in
  // contrast to the fully described file above.
  models::RepoFile g{.file_name = "checksums.txt",
                     .file_path = "repo/checksums.txt",
                     .stored_name = "d4e5f6.txt",
                     .ext = "",
                     .file_size = 812,
                     .author_id = 1};
  Must(db::Create(w, g), "repo file");
  return s;
}

}  // namespace nabix::themetest
