// The SEO map every public page hands its view (`seo`) and sends as JSON:
// title, page_title (posts and pages), description, keywords, noindex,
// canonical_url, head_html, then the share-card keys og_type, og_url,
// site_name, og_image, og_image_width, og_image_height, og_image_alt,
// twitter_card. Plugins take part through the hook chain "seo.meta_resolve";
// a hook text counts only when non-empty after trimming, `noindex` only as
// a JSON boolean.
//
// Thread safety: pure functions of the request, the post, the options and
// the hook's answer.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/database/db.h"
#include "internal/models/models.h"
#include "internal/options/store.h"
#include "internal/permalink/engine.h"
#include "internal/platform/http/context.h"

namespace nabix::theme {
class Manager;
}  // namespace nabix::theme

namespace nabix::front {

// What the SEO builders read besides the request.
struct SEOSources {
  db::DB* db = nullptr;                       // the media sizes; may be null
  options::Store* opt_store = nullptr;        // null: site title "Nabix"
  const theme::Manager* theme_mgr = nullptr;  // its plugin bridge runs the hook
  // The page's permalink engine over `opt_store`: options are read through
  // its memo. May be null.
  const permalink::Engine* links = nullptr;
};

// `site_url` without trailing "/"; else scheme "://" Host, https only when
// X-Forwarded-Proto is exactly "https".
std::string GetBaseURL(const http::Context& ctx, options::Store* store);

// Tags become spaces, references are decoded, white space collapses; more
// than `n` code points (n > 0) give the first n, trimmed, and "...".
std::string ExtractPlainTextExcerpt(std::string_view html, int n);

// Calls `each` with the source (trimmed) and the alt text (as written, ""
// when there is none) of each `<img … src=…>` tag of `html`, in order, until
// it returns false.
void EachImageTag(std::string_view html,
                  const std::function<bool(std::string src, std::string alt)>& each);

// True when the post's meta (a JSON object) asks robots not to index it: a
// JSON boolean `noindex` true at its top level or in the SEO plugin's
// `quenda` object. The page says so and the sitemaps leave the post out, so
// robots get one signal.
bool MetaNoIndex(const models::Post& post);

// What the map of a post reads of its content and meta alone, which a page
// may keep beside the post while it stays as it is.
struct PostFacts {
  nlohmann::json meta;       // the meta when it reads as a JSON object, else null
  std::string excerpt;       // ExtractPlainTextExcerpt of the content, 155 code points
  std::string image_src;     // the content's first image tag's (EachImageTag) when usable
  std::string image_alt;     // and its alt text, trimmed
};
PostFacts ReadPostFacts(const models::Post& post);

// The map of a post or page; canonical_url is the request path (or the
// hook's) and the page handlers replace it with the permalink. `noindex` is
// true whatever the hook answers when MetaNoIndex holds or the post is not
// published (only a draft preview shows one).
nlohmann::ordered_json ExtractPostSEO(const models::Post& post, const http::Context& ctx,
                                      const SEOSources& src);
// The same with the post's facts as read before.
nlohmann::ordered_json ExtractPostSEO(const models::Post& post, const PostFacts& facts,
                                      const http::Context& ctx, const SEOSources& src);

// Whether a plugin answers "seo.meta_resolve": the maps then follow its
// answer on each request.
bool SEOHooked(const SEOSources& src);
// The base URL of the maps' absolute URLs: GetBaseURL, with site_url read
// as the maps read it (through the page's permalink memo when there is one).
std::string SEOBaseURL(const http::Context& ctx, const SEOSources& src);

// The map of the latest-posts page.
nlohmann::ordered_json LatestPostsSEO(const http::Context& ctx, const SEOSources& src);

}  // namespace nabix::front
