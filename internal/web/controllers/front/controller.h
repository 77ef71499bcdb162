// The public site's controller class and the steps its files share: for
// the .cpp files of this folder alone; other packages use
// front_controller.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/compiler/tiptap.h"
#include "internal/content/published.h"
#include "internal/database/db.h"
#include "internal/models/models.h"
#include "internal/options/store.h"
#include "internal/permalink/engine.h"
#include "internal/platform/http/context.h"
#include "internal/platform/template/value.h"
#include "internal/theme/render_scope.h"
#include "internal/web/controllers/front/front_controller.h"
#include "internal/web/controllers/front/seo.h"
#include "internal/web/controllers/front/spent_renders.h"
#include "internal/web/middlewares/auth.h"

namespace nabix::front {

// One request's view of the front services (front_controller.h), made by
// the route binding for each request and used on its thread alone.
struct FrontController {
  db::DB& db;
  theme::Manager* theme_mgr = nullptr;
  options::Store* opt_store = nullptr;
  // The services' engine, with the request's permalink memo.
  std::optional<permalink::Engine> permalink_engine;
  const std::string& jwt_secret;
  const middlewares::UserLookup& user_lookup;
  // The request's read transaction and memos, for every render of it.
  theme::RenderScope& scope;
  // The process's memory of posts and pages whose render spent its budget.
  SpentRenders& spent_renders;

  // Handlers of the front routes.
  void Index(http::Context& ctx) const;
  void PostByID(http::Context& ctx) const;
  // By the route's slug ("/posts/{slug}", the dated routes), after the
  // permalink structure.
  void Post(http::Context& ctx) const;
  // "/{slug}", "/{base}/{slug}" and "/{rest:path}": the reading of
  // front_controller.h.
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
  bool AllowDraftPreview(const http::Context& ctx) const;
  // Sets the HTML content type and renders `view` into the response; writes
  // nothing on failure.
  Error RenderThemeView(http::Context& ctx, std::string_view view, tmpl::Map& data) const;
  void RenderRecentPosts(http::Context& ctx, const std::string& lang) const;
  // A post the page's read memo keeps (`post.kept`) is shown without a copy,
  // its permalinked form and SEO facts kept beside it.
  void RenderPost(http::Context& ctx, content::SharedPost post, const std::string& lang) const;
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

  // ReadTOC, through the memo of the page's read transaction.
  std::vector<compiler::TOCItem> TOC(const models::JSONB& meta) const;
  // An option, read through the page's permalink memo when there is one.
  std::string Option(std::string_view key) const;
  // What the SEO builders read.
  SEOSources SEO() const;
};

}  // namespace nabix::front
