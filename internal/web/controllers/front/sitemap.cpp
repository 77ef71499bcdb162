// XML sitemaps.

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "internal/content/published.h"
#include "internal/platform/text/text.h"
#include "internal/platform/timefmt/timefmt.h"
#include "internal/theme/engine.h"
#include "internal/web/controllers/front/controller.h"
#include "internal/web/controllers/front/seo.h"
#include "internal/web/controllers/front/xml_writer.h"

namespace nabix::front {

namespace {

using nlohmann::json;

// Used both as the row count of one posts part and as the total at which Sitemap switches from a
// single urlset to an index. Sitemap divides by it and SitemapPart multiplies by it, so the two
// must agree or posts would be skipped or listed twice.
constexpr int64_t kPageSize = 1000;
constexpr size_t kMaxImages = 10;
constexpr std::string_view kSitemapNS = "http://www.sitemaps.org/schemas/sitemap/0.9";
constexpr std::string_view kImageNS = "http://www.google.com/schemas/sitemap-image/1.1";

// Moved to UTC first, so the times in a document share one zone whatever zone a row's time
// carried.
std::string LastMod(const timefmt::Time& t) { return timefmt::FormatRFC3339(t.UTC()); }

// One urlset document with its seen set of `loc`.
class URLSet {
 public:
  // The root opens here and closes in Finish, so a set with no entries is still a whole document.
  URLSet() : xml_(false) {
    xml_.Start("urlset", {{"xmlns", kSitemapNS}, {"xmlns:image", kImageNS}});
  }
  struct Image {
    std::string loc, title;
  };
  void Add(const std::string& loc, const std::string& lastmod, std::string_view freq,
           std::string_view priority, const std::vector<Image>& images = {}) {
    // The first entry for an address wins; a later one is dropped together with its lastmod,
    // priority and images.
    if (!seen_.insert(loc).second) return;
    xml_.Start("url");
    xml_.Element("loc", loc);
    if (!lastmod.empty()) xml_.Element("lastmod", lastmod);
    xml_.Element("changefreq", freq);
    xml_.Element("priority", priority);
    for (const Image& img : images) {
      xml_.Start("image:image");
      xml_.Element("image:loc", img.loc);
      if (!img.title.empty()) xml_.Element("image:title", img.title);
      xml_.End();
    }
    xml_.End();
  }
  // Call it once, after the last Add: an entry added later would land outside the closed root.
  std::string Finish() {
    xml_.End();
    return xml_.str();
  }

 private:
  XMLWriter xml_;
  std::set<std::string> seen_;
};

// Gathers a row's images in the order they appear. The callback's result says whether to go on, so
// the scan ends once kMaxImages are kept; skipped and repeated sources do not count toward that
// limit.
std::vector<URLSet::Image> SitemapImages(const std::string& html, const std::string& base,
                                         const std::string& title) {
  std::vector<URLSet::Image> out;
  if (html.empty()) return out;
  std::set<std::string> taken;
  EachImageTag(html, [&](std::string src, std::string alt) {
    // An inline image has no address to list; the scheme is matched in any letter case.
    if (src.empty() || text::ToLower(src).starts_with("data:")) return true;
    if (src.starts_with("/")) src = base + src;
    // A source written in the content may hold spaces or UTF-8.
    src = text::EscapeNonURIBytes(src);
    // Repeats are looked for after the base and the escapes are applied, so "/a.png" and its
    // absolute form under the same base count as one image.
    if (taken.insert(src).second) out.push_back({src, alt.empty() ? title : std::move(alt)});
    return out.size() < kMaxImages;
  });
  return out;
}

// Go's Sscanf("%d"): leading spaces and a sign, digits, anything after.
std::optional<int64_t> ScanInt(std::string_view s) {
  // "12abc" gives 12 and "-3" gives -3; text without a digit after the optional sign gives
  // nullopt.
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  size_t start = i;
  int64_t v = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    // Stops while v * 10 + 9 still fits, because signed overflow is undefined.
    if (v > (INT64_MAX - 9) / 10) return std::nullopt;
    v = v * 10 + (s[i++] - '0');
  }
  if (i == start) return std::nullopt;
  return neg ? -v : v;
}

}  // namespace

// The theme's hook can switch the sitemap off only by answering an object whose "enabled" is the
// boolean false. No theme manager, another kind of answer, or a missing or non-boolean field
// leaves it on.
bool FrontController::IsSitemapEnabled() const {
  if (theme_mgr == nullptr) return true;
  json answer = theme_mgr->Bridge()->InvokeHook("sitemap.build", json{{"enabled", true}});
  if (!answer.is_object()) return true;
  auto it = answer.find("enabled");
  return it == answer.end() || !it->is_boolean() || it->get<bool>();
}

namespace {

// What one request needs to fill a URLSet. It refers to the controller rather than owning it, so
// it must not outlive the handler that made it.
struct SitemapContext {
  const FrontController& c;
  std::string base;

  // The published rows of `types`, newest update first (see
  // content::VisibleByUpdate).
  Error AddRows(URLSet& set, models::PostTypes types, int64_t limit, int64_t offset) const {
    auto rows = content::VisibleByUpdate(c.db.ReadDB(), types, limit, offset);
    if (!rows.ok()) return rows.error();
    for (const models::Post& p : *rows) {
      // Skipped after the query, so limit and offset still count these rows: a posts part may list
      // fewer than 1000 addresses, but the parts stay aligned with the counts in Sitemap.
      if (MetaNoIndex(p)) continue;
      const bool page = p.type == models::kTypePage;
      std::string path;
      if (c.permalink_engine) {
        path = page ? c.permalink_engine->BuildPageURL(&p, p.lang)
                    : c.permalink_engine->BuildPostURL(&p, p.lang);
      } else {
        path = p.URL();
      }
      set.Add(base + path, LastMod(p.updated_at), "weekly", page ? "0.7" : "0.8",
              SitemapImages(p.content_html, base, p.title));
    }
    return {};
  }
  Error AddTerms(URLSet& set) const {
    auto terms = content::AllTerms(c.db.ReadDB());
    if (!terms.ok()) return terms.error();
    for (const models::Term& t : *terms) {
      if (t.slug.empty()) continue;
      std::string path;
      if (c.permalink_engine) {
        path = t.taxonomy == "tag" ? c.permalink_engine->BuildTagURL(t.slug, t.lang)
                                   : c.permalink_engine->BuildCategoryURL(t.slug, t.lang);
      } else {
        // Any taxonomy other than "tag" is addressed as a category, here as with the engine.
        path = (t.taxonomy == "tag" ? "/tag/" : "/category/") + t.slug;
      }
      set.Add(base + path, "", "weekly", "0.6");
    }
    return {};
  }
  void AddHome(URLSet& set) const {
    set.Add(base + "/", LastMod(timefmt::NowUTC()), "daily", "1.0");
  }
};

void WriteSitemap(http::Context& ctx, const std::string& xml) {
  ctx.set_status(200);
  ctx.set_header("Cache-Control", "public, max-age=300");
  ctx.set_content_type("application/xml; charset=utf-8");
  ctx.write("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
  ctx.write(xml);
}

}  // namespace

void FrontController::Sitemap(http::Context& ctx) const {
  if (!IsSitemapEnabled()) {
    ctx.text(404, "XML Sitemap is disabled by administrator.");
    return;
  }
  SitemapContext s{*this, GetBaseURL(ctx, opt_store)};
  auto terms = content::CountTerms(db.ReadDB());
  // A failed term count is passed on as the row count, so the one check below covers both queries
  // and `*terms` is read only when it is valid.
  auto rows = terms.ok() ? content::CountVisible(db.ReadDB(), models::PostTypes::kAll) : terms;
  if (!rows.ok()) {
    AnswerFailure(ctx, "Counting the sitemap's rows", rows.error());
    return;
  }
  // The home page is not counted: 999 rows and terms still give one document, of up to 1000
  // addresses.
  if (*rows + *terms >= kPageSize) {
    const std::string now = LastMod(timefmt::NowUTC());
    XMLWriter xml(false);
    xml.Start("sitemapindex", {{"xmlns", kSitemapNS}});
    auto entry = [&](const std::string& loc) {
      xml.Start("sitemap");
      xml.Element("loc", loc);
      xml.Element("lastmod", now);
      xml.End();
    };
    entry(s.base + "/sitemap/pages.xml");
    auto posts = content::CountVisible(db.ReadDB(), models::PostTypes::kPosts);
    if (!posts.ok()) {
      AnswerFailure(ctx, "Counting the sitemap's posts", posts.error());
      return;
    }
    // Rounds up: 2001 posts give (2001 + 999) / 1000 = 3 files. With no posts the index still
    // names posts-1.xml, which SitemapPart answers with an empty urlset.
    const int64_t files = std::max<int64_t>(1, (*posts + kPageSize - 1) / kPageSize);
    for (int64_t i = 1; i <= files; ++i) {
      entry(s.base + "/sitemap/posts-" + std::to_string(i) + ".xml");
    }
    if (*terms > 0) entry(s.base + "/sitemap/terms.xml");
    xml.End();
    WriteSitemap(ctx, xml.str());
    return;
  }
  URLSet set;
  s.AddHome(set);
  // Nothing is written to the response until both reads succeed, so a failure can still answer
  // with an error.
  Error err = s.AddRows(set, models::PostTypes::kAll, -1, 0);
  if (!err) err = s.AddTerms(set);
  if (err) {
    AnswerFailure(ctx, "Reading the sitemap", err);
    return;
  }
  WriteSitemap(ctx, set.Finish());
}

void FrontController::SitemapPart(http::Context& ctx) const {
  if (!IsSitemapEnabled()) {
    ctx.text(404, "XML Sitemap is disabled by administrator.");
    return;
  }
  const std::string name = text::TrimSpace(ctx.param("name"));
  SitemapContext s{*this, GetBaseURL(ctx, opt_store)};
  URLSet set;
  Error err;
  if (name == "pages.xml") {
    s.AddHome(set);
    err = s.AddRows(set, models::PostTypes::kPages, -1, 0);
  } else if (name == "terms.xml") {
    err = s.AddTerms(set);
  } else if (name.size() >= 10 && name.starts_with("posts-") && name.ends_with(".xml")) {
    // The size check above covers the 6 characters of "posts-" and the 4 of ".xml", so the
    // subtraction cannot wrap. "posts-12.xml" leaves "12"; "posts-.xml" leaves nothing and ends in
    // a 404.
    std::optional<int64_t> n = ScanInt(std::string_view(name).substr(6, name.size() - 10));
    // Parts count from 1, and the upper limit keeps the offset product below from overflowing.
    // Part 3 starts at offset 2000.
    if (!n || *n <= 0 || *n > INT64_MAX / kPageSize) {
      ctx.set_status(404);  // no body: the status-404 handler answers
      return;
    }
    err = s.AddRows(set, models::PostTypes::kPosts, kPageSize, (*n - 1) * kPageSize);
  } else {
    ctx.set_status(404);
    return;
  }
  if (err) {
    AnswerFailure(ctx, fmt::format("Reading the sitemap part {}", name), err);
    return;
  }
  WriteSitemap(ctx, set.Finish());
}

}  // namespace nabix::front
