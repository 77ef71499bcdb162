// The RSS feed.
#include "internal/content/published.h"
#include "internal/i18n/middleware.h"
#include "internal/platform/text/text.h"
#include "internal/platform/timefmt/timefmt.h"
#include "internal/web/controllers/front/controller.h"
#include "internal/web/controllers/front/seo.h"
#include "internal/web/controllers/front/xml_writer.h"

namespace nabix::front {

namespace {

constexpr int kFeedItems = 20;
// The layout ends in a numeric zone offset, the form that RSS date elements take.
constexpr std::string_view kRFC1123Z = "Mon, 02 Jan 2006 15:04:05 -0700";

}  // namespace

// Reads the posts first and answers a failed read before any output. The whole document is then
// built in memory, so status, headers and body are written only once it is complete.
void FrontController::Feed(http::Context& ctx) const {
  const std::string lang = i18n::GetLang(ctx);
  const std::string base = GetBaseURL(ctx, opt_store);
  std::string title = text::TrimSpace(Option("site_title"));
  if (title.empty()) title = "Nabix";
  const std::string description = text::TrimSpace(Option("site_description"));

  auto found = content::NewestPublished(db.ReadDB(), lang, kFeedItems);
  // Only a successful but empty read tries again without a language. A failure of either read is
  // left in `found` for the check below.
  if (found.ok() && found->empty()) found = content::NewestPublished(db.ReadDB(), {}, kFeedItems);
  if (!found.ok()) {
    AnswerFailure(ctx, "Reading the feed", found.error());
    return;
  }
  const std::vector<models::Post>& posts = *found;
  std::string last_build;
  if (posts.empty()) {
    last_build = timefmt::Format(timefmt::Now(), kRFC1123Z);
  } else {
    // The rows come newest first, so the front one dates the feed. A row without a publication
    // date falls back to its creation date, as each item's pubDate does.
    last_build =
        timefmt::Format(posts.front().published_at.value_or(posts.front().created_at), kRFC1123Z);
  }
  const std::string self = base + ctx.uri();

  XMLWriter xml(true);
  xml.Start("rss", {{"version", "2.0"},
                    {"xmlns:atom", "http://www.w3.org/2005/Atom"},
                    {"xmlns:content", "http://purl.org/rss/1.0/modules/content/"}});
  xml.Start("channel");
  xml.Element("title", title);
  xml.Element("link", base + "/");
  xml.Element("description", description);
  if (!lang.empty()) xml.Element("language", lang);
  if (!last_build.empty()) xml.Element("lastBuildDate", last_build);
  xml.Element("atom:link", "", {{"href", self}, {"rel", "self"}, {"type", "application/rss+xml"}});
  for (const models::Post& p : posts) {
    // Each link is built in the post's own language, not the request's, because the second read
    // above can mix languages in one feed.
    const std::string link =
        base + (permalink_engine ? permalink_engine->BuildPostURL(&p, p.lang) : p.URL());
    std::string summary = text::TrimSpace(p.excerpt);
    xml.Start("item");
    xml.Element("title", p.title);
    xml.Element("link", link);
    // The guid is the link itself, so a post whose permalink changes looks like a new item to feed
    // readers.
    xml.Element("guid", link, {{"isPermaLink", "true"}});
    xml.Element("pubDate", timefmt::Format(p.published_at.value_or(p.created_at), kRFC1123Z));
    // An excerpt that is empty or only spaces is replaced by the title.
    xml.Element("description", summary.empty() ? p.title : summary);
    xml.CDataElement("content:encoded", p.content_html);
    xml.End();
  }
  xml.End();
  xml.End();

  ctx.set_status(200);
  ctx.set_header("Cache-Control", "public, max-age=300");
  ctx.set_content_type("application/rss+xml; charset=utf-8");
  ctx.write("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
  ctx.write(xml.str());
}

}  // namespace nabix::front
