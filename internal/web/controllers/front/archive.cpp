// Category and tag archives and the search page.
#include <nlohmann/json.hpp>

#include "internal/content/published.h"
#include "internal/database/fts.h"
#include "internal/i18n/middleware.h"
#include "internal/platform/text/text.h"
#include "internal/theme/engine.h"
#include "internal/theme/records.h"
#include "internal/web/controllers/front/controller.h"
#include "internal/web/reply.h"

namespace nabix::front {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// An empty option falls back to "Nabix", so titles built as "<term> - <site>" never end in a bare
// dash.
std::string SiteTitle(const FrontController& c) {
  std::string t = c.Option("site_title");
  return t.empty() ? "Nabix" : t;
}

// The message is escaped because the body goes out as HTML, and a template error can quote markup
// or data from the page.
void RenderErrorText(http::Context& ctx, const Error& err) {
  ctx.set_status(500);
  ctx.set_content_type("text/html; charset=utf-8");
  ctx.write("Template render error: " + text::EscapeHTML(err.message()));
}

}  // namespace

// Lower-cases and trims the tag, then lists the language codes a term lookup may match. " EN-us "
// gives {"en-us", "en"}; "sr-latn-rs" gives {"sr-latn-rs", "sr"}, as only the first dash cuts. An
// empty tag or one starting with "zh" gives the fixed Chinese set, so "zh-hk" itself is not in its
// own result.
std::vector<std::string> ExpandLangCandidates(std::string_view lang) {
  std::string l = text::ToLower(text::TrimSpace(lang));
  if (l.empty() || l.starts_with("zh")) return {"zh", "zh-cn", "zh-tw"};
  std::vector<std::string> out{l};
  size_t dash = l.find('-');
  // Without dash > 0, a tag such as "-x" would add an empty candidate.
  if (dash != std::string::npos && dash > 0) out.push_back(l.substr(0, dash));
  return out;
}

// Redirects to the archive of the language's root category. The 302 is temporary, so a later
// change of root category takes effect.
void FrontController::CategoryRoot(http::Context& ctx) const {
  const std::string lang = i18n::GetLang(ctx);
  Result<models::Term> term = content::RootCategory(db.ReadDB(), ExpandLangCandidates(lang));
  // A missing category is no failure here: it passes on to the redirect to the language's home
  // below.
  if (!term.ok() && term.error().kind() != errors::Kind::kNotFound) {
    AnswerFailure(ctx, "Reading the categories", term.error());
    return;
  }
  // The prefix every URL of the language has (the language routes are
  // registered in lower case), so the archive stays in the visitor's
  // language whatever the default is.
  const std::string prefix = permalink_engine
                                 ? permalink_engine->LangPrefix(lang)
                                 : permalink::Engine{.opt_store = opt_store}.LangPrefix(lang);
  // The order matters: the slug may be read only once the term is known to be present. An empty
  // prefix becomes "/" so the redirect never has an empty target.
  if (!term.ok() || term->slug.empty()) {
    ctx.redirect(302, prefix.empty() ? "/" : prefix);
    return;
  }
  // With prefix "/en" and slug "news" the target is "/en/category/news". Escaping keeps a "?" or
  // "#" in a slug from ending the path; a rejected target falls back to the home page.
  std::optional<std::string> target =
      SafeRedirectTarget(prefix + "/category/" + text::PathEscape(term->slug));
  ctx.redirect(302, target.value_or(prefix.empty() ? "/" : prefix));
}

void FrontController::Category(http::Context& ctx) const {
  RenderTermArchive(ctx, "category", ctx.param("slug"));
}

void FrontController::Tag(http::Context& ctx) const {
  RenderTermArchive(ctx, "tag", ctx.param("slug"));
}

// Serves both categories and tags: the taxonomy selects the lookup and the wording of failures,
// while both render category.html.
void FrontController::RenderTermArchive(http::Context& ctx, std::string_view taxonomy_view,
                                        const std::string& slug) const {
  const std::string lang = i18n::GetLang(ctx);
  auto archive =
      content::ReadTermArchive(db.ReadDB(), taxonomy_view, slug, ExpandLangCandidates(lang));
  if (!archive.ok()) {
    if (archive.error().kind() == errors::Kind::kNotFound) {
      HandleNotFound(ctx);
    } else {
      AnswerFailure(ctx, fmt::format("Reading the {} archive", taxonomy_view), archive.error());
    }
    return;
  }
  // Points into archive, which must therefore outlive every use of term; only the posts are moved
  // out of it.
  const models::Term* term = &archive->term;
  std::vector<models::Post> posts = std::move(archive->posts);
  for (models::Post& p : posts) {
    // Set before the reply format is chosen, so JSON and theme output carry the same links.
    // Without an engine the posts keep the permalink they were read with.
    if (permalink_engine) p.permalink = permalink_engine->BuildPostURL(&p, lang);
  }
  ordered_json seo = {{"title", term->name + " - " + SiteTitle(*this)},
                      {"description", "Articles filed under " + term->name},
                      {"keywords", term->name},
                      {"noindex", false},
                      {"canonical_url", CanonicalRequestPath(ctx)},
                      {"head_html", ""}};
  if (IsJSONRequest(ctx)) {
    // Converted before anything is written, so a failure can still be answered as an error.
    auto list = PostsJSON(posts);
    if (!list.ok()) {
      AnswerFailure(ctx, fmt::format("The {} archive's answer", taxonomy_view), list.error());
      return;
    }
    web::reply::Envelope(
        ctx, 200, 0,
        {{"term", models::ToJSON(*term)}, {"data", std::move(*list)}, {"seo", std::move(seo)}});
    return;
  }
  // The JSON branch that moves seo has returned by now, so it is still intact here. The conversion
  // to plain json gives up the insertion order of the keys.
  tmpl::Map data{{"current_lang", lang},
                 {"term", theme::WrapTerm(*term)},
                 {"posts", theme::WrapPosts(std::move(posts))},
                 {"seo", tmpl::FromJSON(json(seo))}};
  if (Error err = RenderThemeView(ctx, "category.html", data); err) RenderErrorText(ctx, err);
}

// Both reply formats use found.keyword, the search's own form of the query, rather than the raw
// "q" parameter.
void FrontController::Search(http::Context& ctx) const {
  const std::string lang = i18n::GetLang(ctx);
  db::PostSearch found;
  if (Error err = db::SearchPublishedPosts(db.ReadDB(), lang, ctx.query("q"), 30, 0, found,
                                           &db.search_cache());
      err) {
    if (IsJSONRequest(ctx)) {
      web::reply::Message(ctx, 500, "Search temporarily unavailable");
    } else {
      ctx.text(500, "Search temporarily unavailable");
    }
    return;
  }
  for (models::Post& p : found.posts) {
    if (permalink_engine) p.permalink = permalink_engine->BuildPostURL(&p, lang);
  }
  // Unlike the archives, result pages are marked noindex.
  ordered_json seo = {{"title", "Search: " + found.keyword + " - " + SiteTitle(*this)},
                      {"description", "Search results for " + found.keyword},
                      {"keywords", found.keyword},
                      {"noindex", true},
                      {"canonical_url", CanonicalRequestPath(ctx)},
                      {"head_html", ""}};
  if (IsJSONRequest(ctx)) {
    auto list = PostsJSON(found.posts);
    if (!list.ok()) {
      // Same text as a failed search, so JSON callers meet one message for either failure.
      web::reply::Message(ctx, 500, "Search temporarily unavailable");
      return;
    }
    web::reply::Envelope(ctx, 200, 0,
                         {{"query", found.keyword},
                          {"total", found.total},
                          {"data", std::move(*list)},
                          {"seo", std::move(seo)}});
    return;
  }
  tmpl::Map data{{"current_lang", lang},
                 {"query", found.keyword},
                 {"total", found.total},
                 {"posts", theme::WrapPosts(std::move(found.posts))},
                 {"seo", tmpl::FromJSON(json(seo))}};
  if (Error err = RenderThemeView(ctx, "search.html", data); err) RenderErrorText(ctx, err);
}

}  // namespace nabix::front
