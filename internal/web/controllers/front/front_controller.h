// The public site's controller (package `front`, namespace nabix::front;
// folder internal/web/controllers/front): the home page, posts and pages by number, by slug, by the
// permalink structure and by their chain of slugs, the one-segment key file, draft preview and the
// not-found answer.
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
// page.html to post.html first. A post or page whose render spent its
// budget answers that reply again from memory, without rendering, until
// the change signal is raised or its row or the views change
// (spent_renders.h).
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
// Every handler runs its request in a render scope of its own
// (theme/render_scope.h), made before its lookups: one read transaction,
// which waits for the scopes' share of the read pool rather than each
// statement waiting for a connection, and the memos of its renders and
// links; the page's own permalink engine uses the scope's memo.
//
// Thread safety: the handlers run on any number of request threads, each
// request on one; the services guard themselves and must outlive the
// serving of the routes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/bus/events.h"
#include "internal/compiler/tiptap.h"
#include "internal/database/db.h"
#include "internal/models/models.h"
#include "internal/options/store.h"
#include "internal/permalink/engine.h"
#include "internal/platform/http/context.h"
#include "internal/platform/http/router.h"
#include "internal/web/middlewares/auth.h"

namespace nabix::theme {
class Manager;
}  // namespace nabix::theme

namespace nabix::front {

struct FrontServices {
  // The database pair; must outlive the serving of the routes.
  db::DB& db;
  // The change signal: the memory of spent renders empties on each raise.
  bus::SiteChanged& site_changed;
  // The theme manager; null: every HTML page is a render error.
  theme::Manager* theme_mgr = nullptr;
  // The options store; null: options read as empty.
  options::Store* opt_store = nullptr;
  // The site's permalink engine; null: the records' plain links.
  const permalink::Engine* permalink_engine = nullptr;
  // The signing secret of preview tokens; empty: no draft preview.
  std::string jwt_secret;
  // The preview token's user; empty: none passes.
  middlewares::UserLookup user_lookup;
};

// One route of the public pages: a path and its handler; `rate_limited`
// puts the route table's shared client rate limiter in front of it.
struct FrontRoute {
  std::string path;
  http::Handler handler;
  bool rate_limited = false;
};

// What the route table mounts of the public site: the page routes, behind
// its page cache at the root and again under every language's prefix, and
// the answer its status-404 handler gives.
//
// `renders_inline` tells whether a page can render on the I/O thread that
// read its request (the router's inline_when) rather than go to a compute
// thread: when nothing in it would wait, that is when a share of the read
// pool is free for its read scope now (taken without waiting once there)
// and no plugin listens to a hook a page runs. The hand-off to a compute
// thread and back costs a page as much as a sixth of its render.
struct FrontPages {
  std::vector<FrontRoute> routes;
  http::Handler not_found;
  std::function<bool(http::Context&)> renders_inline;
};

// Registers on `routes` the GET routes the page cache never holds
// (/sitemap.xml, /sitemap/{name:string}, /robots.txt) and gives the pages,
// in this order: /, /feed, /feed/, /rss, /rss.xml, /posts/{slug:string},
// /archives/{id:uint}, /{year:uint}/{month:uint}/{day:uint}/{slug:string},
// /{year:uint}/{month:uint}/{slug:string}, /category,
// /category/{slug:string}, /tag/{slug:string}, /search (rate limited),
// /{base:string}/{slug:string}, /{slug:string} and /{rest:path} (a miss
// passed on to the status-404 handler).
FrontPages RegisterFrontRoutes(http::Routes& routes, const FrontServices& services);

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

// Middleware for the front group: a request whose first path segment, as
// received, is one of `langs` in another letter case than the lower-case
// prefix the group is registered under ("/zh-CN/x?y=1" for "zh-CN") answers
// 301 to that prefix with the rest of the path and the query as received
// ("/zh-cn/x?y=1"); the target is always a path on this site. Every other
// request is passed on. Never blocks.
http::Middleware LangPrefixRedirect(std::vector<std::string> langs);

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

// True when the client asks for JSON: an `Accept` header holding
// "application/json", or `format` exactly "json".
bool IsJSONRequest(const http::Context& ctx);

// True for paths the site serves as files or API answers ("/api", "/admin",
// "/uploads", "/themes", "/assets" prefixes; asset and image suffixes).
bool FileLikePath(std::string_view path);

}  // namespace nabix::front
