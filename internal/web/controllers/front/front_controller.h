// The public site's controller (package `front`, namespace nabix::front):
// the home page, posts and pages by number, by slug, by the permalink
// structure and by their chain of slugs, the one-segment key file, draft
// preview and the not-found answer.
//
// A path that no route of fixed words takes is read as received, segment by
// segment (an escaped "/" stays inside its segment), below its language
// prefix, in this order: the key file; a post at exactly the URL the
// permalink structure writes for it (permalink::Engine::ReadPostPath); one
// segment: a post or page by slug, reserved words passed on; two segments
// whose first is "posts": the post by slug (as Post); whose first is the
// category or tag base ("category", "tag" or the options): that archive;
// else the page at the end of the chain of slugs (the first in any
// language, each next a child of the one before; pages of the request
// language first). Trailing slashes are not read.
//
// Every page answers as HTML through a view of the active theme, or as JSON
// (code 0, no message) when the client asks for JSON: an `Accept` header
// holding "application/json", or `format` exactly "json". Views and their
// data:
//   "index.html"   current_lang, posts, seo, is_front, is_home (both true)
//   "post.html"    current_lang, post, toc, seo
//   "page.html" / "page-full-width.html"
//                  current_lang, page, post (the same page), toc, seo,
//                  is_front, is_home
//   "category.html" current_lang, term, posts, seo (category and tag archives)
//   "search.html"  current_lang, query, total, posts, seo
//   "404.html"     current_lang, home_url, redirect_delay (3), seo
// A view that cannot be rendered answers 500 "Template render error: " with
// the error text HTML-escaped; pages fall back from page-full-width.html to
// page.html to post.html first.
//
// The canonical redirect (301 to the permalink, GET and non-JSON only)
// targets only paths beginning with exactly one "/" and holding no control
// character, with what may not stand in a URI ("<", ">", bytes from 0x80,
// ...) percent-encoded; a request carrying
// `_preview_token` or `_studio_preview` is answered where it was asked, so a
// draft preview keeps its token.
//
// Draft preview: `_preview_token` (trimmed) accepted by ParseToken under the
// signing secret, scope exactly "studio_preview", and its user present and
// active (`user_lookup`). Then the lookups by number and by slug also find
// drafts; lists, the front page, the posts page and child pages never do.
//
// The rows come from the public reads of internal/content (published.h).
// A lookup that finds nothing answers as not found; a read that fails for
// any other reason, or a post whose JSON form cannot be made, answers the
// failure (AnswerFailure; search answers its own "Search temporarily
// unavailable"). Nothing is written to the database.
//
// Thread safety: a controller is built once and then only read; handlers run
// on any number of request threads. The services it points to guard
// themselves and must outlive it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/compiler/tiptap.h"
#include "internal/database/db.h"
#include "internal/models/models.h"
#include "internal/options/store.h"
#include "internal/permalink/engine.h"
#include "internal/platform/http/context.h"
#include "internal/platform/template/value.h"
#include "internal/web/middlewares/auth.h"

namespace nabix::theme {
class Manager;
}  // namespace nabix::theme

namespace nabix::front {

struct FrontController {
  db::DB& db;
  theme::Manager* theme_mgr = nullptr;  // null: every HTML page is a render error
  options::Store* opt_store = nullptr;  // null: options read as empty
  const permalink::Engine* permalink_engine = nullptr;  // null: the records' plain links
  std::string jwt_secret;               // empty: no draft preview
  middlewares::UserLookup user_lookup;  // the preview token's user; empty: none passes

  // Handlers of the front routes.
  void Index(http::Context& ctx) const;
  void PostByID(http::Context& ctx) const;
  // By the route's slug ("/posts/{slug}", the dated routes), after the
  // permalink structure.
  void Post(http::Context& ctx) const;
  // "/{slug}", "/{base}/{slug}" and "/{rest:path}": the reading above.
  // ResolvePath passes a miss on (status 404, no body) to the status-404
  // handler; the other two answer it with HandleNotFound.
  void ResolveSlug(http::Context& ctx) const;
  void DynamicArchive(http::Context& ctx) const;
  void ResolvePath(http::Context& ctx) const;
  // Category and tag archives and search (archive.cpp). CategoryRoot always
  // redirects (302), keeping the request language's prefix; Search sits
  // behind the shared client rate limiter. A tag archive is a category
  // archive of the tag's posts: the same view, JSON form and lookups.
  void CategoryRoot(http::Context& ctx) const;
  void Category(http::Context& ctx) const;
  void Tag(http::Context& ctx) const;
  void Search(http::Context& ctx) const;
  // The status-404 answer: file-like paths, JSON requests, the redirect or
  // the countdown page (not_found.cpp).
  void HandleNotFound(http::Context& ctx) const;
  void RobotsTxt(http::Context& ctx) const;
  // The RSS 2.0 feed of the 20 newest posts of the request language (else of
  // all languages), indented (feed.cpp).
  void Feed(http::Context& ctx) const;
  // /sitemap.xml and /sitemap/{name} (sitemap.cpp): a urlset while
  // published rows and terms stay below 1000, else an index of pages.xml,
  // posts-N.xml (1000 a file) and terms.xml; one line, not cached here.
  void Sitemap(http::Context& ctx) const;
  void SitemapPart(http::Context& ctx) const;
  // False when the hook chain "sitemap.build" answers `enabled` false.
  bool IsSitemapEnabled() const;

  // Shared steps.
  static bool IsJSONRequest(const http::Context& ctx);
  bool AllowDraftPreview(const http::Context& ctx) const;
  // Sets the HTML content type and renders `view` into the response; writes
  // nothing on failure.
  Error RenderThemeView(http::Context& ctx, std::string_view view, tmpl::Map& data) const;
  void RenderRecentPosts(http::Context& ctx, const std::string& lang) const;
  void RenderPost(http::Context& ctx, models::Post post, const std::string& lang) const;
  void RenderPage(http::Context& ctx, models::Post page, const std::string& lang,
                  std::optional<bool> front = std::nullopt) const;
  // The archive of the term of `taxonomy` ("category" or "tag") and `slug`.
  void RenderTermArchive(http::Context& ctx, std::string_view taxonomy,
                         const std::string& slug) const;
  // The request path below its language prefix, as permalink::SplitPath
  // reads the path as received.
  std::vector<std::string> RequestSegments(const http::Context& ctx) const;
  // Renders the post whose permalink is exactly `segments`, or answers the
  // failure to read it; false when there is none.
  bool RenderStructuredPost(http::Context& ctx, const std::vector<std::string>& segments,
                            const std::string& lang) const;
  // ResolveSlug, DynamicArchive and ResolvePath.
  void ServePath(http::Context& ctx, bool pass_on_miss) const;

  std::string Option(std::string_view key) const;
};

// The category lookups' languages, lower-cased: "zh", "zh-cn", "zh-tw" for
// a blank or "zh…" language; else the language and its part before "-"
// ("pt-br" gives "pt-br", "pt").
std::vector<std::string> ExpandLangCandidates(std::string_view lang);

// The answer to a read that failed for another reason than "not found":
// status 500 with the text "500 Internal Server Error", or for a JSON
// request the envelope of the error's kind (web::reply::FromError: 500
// "Internal server error" for a database failure). Logs "[Front] <what>
// failed: <error>".
void AnswerFailure(http::Context& ctx, std::string_view what, const Error& err);

// The JSON forms of `posts` in order; fails with the first post whose form
// fails (its stored JSON does not parse).
Result<nlohmann::ordered_json> PostsJSON(const std::vector<models::Post>& posts);

// The table of contents in a post's meta ("toc"); empty on any failure.
std::vector<compiler::TOCItem> ReadTOC(const models::JSONB& meta);

// The Location of a canonical redirect to `permalink`, or nullopt when it
// would leave the site (not one leading "/", "//" or "/\", a control
// character). What may not stand in a URI (text::EscapeNonURIBytes: bytes
// from 0x80, "<", ">", spaces, ...) is percent-encoded.
std::optional<std::string> SafeRedirectTarget(std::string_view permalink);

// The request path as received (before "?"; the path of an absolute
// target), not decoded.
std::string_view ReceivedPath(const http::Context& ctx);
// ReceivedPath read by permalink::SplitPath (the decoded path when it does
// not read).
std::vector<std::string> ReceivedSegments(const http::Context& ctx);
// ReceivedSegments encoded again segment by segment, "/" for none: one
// spelling of the request path, without trailing slash, for a canonical
// address.
std::string CanonicalRequestPath(const http::Context& ctx);

// True for paths the site serves as files or API answers ("/api", "/admin",
// "/uploads", "/themes", "/assets" prefixes; asset and image suffixes).
bool FileLikePath(std::string_view path);

}  // namespace nabix::front
