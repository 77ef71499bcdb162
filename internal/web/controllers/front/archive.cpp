// Category and tag archives and the search page.
#include <nlohmann/json.hpp>

#include "internal/database/fts.h"
#include "internal/database/mapper.h"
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

// Candidates padded to three, so every query has one fixed SQL text.
struct Langs {
  std::string a, b, c;
};
Langs Padded(const std::vector<std::string>& langs) {
  return {langs[0], langs.size() > 1 ? langs[1] : langs[0], langs.size() > 2 ? langs[2] : langs[0]};
}

constexpr std::string_view kInLangs = "LOWER(lang) IN (?, ?, ?)";

std::string SiteTitle(const FrontController& c) {
  std::string t = c.Option("site_title");
  return t.empty() ? "Nabix" : t;
}

void RenderErrorText(http::Context& ctx, const Error& err) {
  ctx.set_status(500);
  ctx.set_content_type("text/html; charset=utf-8");
  ctx.write("Template render error: " + text::EscapeHTML(err.message()));
}

ordered_json PostsJSON(const std::vector<models::Post>& posts) {
  ordered_json list = ordered_json::array();
  for (const models::Post& p : posts) {
    auto j = models::ToJSON(p);
    list.push_back(j.ok() ? std::move(*j) : ordered_json(nullptr));
  }
  return list;
}

}  // namespace

std::vector<std::string> ExpandLangCandidates(std::string_view lang) {
  std::string l = text::ToLower(text::TrimSpace(lang));
  if (l.empty() || l.starts_with("zh")) return {"zh", "zh-cn", "zh-tw"};
  std::vector<std::string> out{l};
  size_t dash = l.find('-');
  if (dash != std::string::npos && dash > 0) out.push_back(l.substr(0, dash));
  return out;
}

void FrontController::CategoryRoot(http::Context& ctx) const {
  const std::string lang = i18n::GetLang(ctx);
  const Langs c = Padded(ExpandLangCandidates(lang));
  auto cats = [&] { return db::From<models::Term>(db.ReadDB()).Where("taxonomy = ?", "category"); };
  Result<models::Term> term =
      cats().Where("slug = ?", "uncategorized").Where(kInLangs, c.a, c.b, c.c).First();
  if (!term.ok()) term = cats().Where(kInLangs, c.a, c.b, c.c).First();
  if (!term.ok()) term = cats().Where("slug = ?", "uncategorized").First();
  if (!term.ok()) term = cats().First();
  // The prefix every URL of the language has (the language routes are
  // registered in lower case), so the archive stays in the visitor's
  // language whatever the default is.
  const std::string prefix = permalink_engine
                                 ? permalink_engine->LangPrefix(lang)
                                 : permalink::Engine{.opt_store = opt_store}.LangPrefix(lang);
  if (!term.ok() || term->slug.empty()) {
    ctx.redirect(302, prefix.empty() ? "/" : prefix);
    return;
  }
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

void FrontController::RenderTermArchive(http::Context& ctx, std::string_view taxonomy_view,
                                        const std::string& slug) const {
  const std::string taxonomy(taxonomy_view);
  const std::string lang = i18n::GetLang(ctx);
  const Langs c = Padded(ExpandLangCandidates(lang));
  auto cats = [&] {
    return db::From<models::Term>(db.ReadDB()).Where("taxonomy = ? AND slug = ?", taxonomy, slug);
  };
  bool in_candidates = true;
  Result<models::Term> term = cats().Where(kInLangs, c.a, c.b, c.c).First();
  if (!term.ok()) {
    term = cats().First();
    in_candidates = false;
  }
  if (!term.ok()) {
    HandleNotFound(ctx);
    return;
  }
  if (!in_candidates && !term->translation_group_id.empty()) {
    auto member = db::From<models::Term>(db.ReadDB())
                      .Where("taxonomy = ? AND translation_group_id = ?", taxonomy,
                             term->translation_group_id)
                      .Where(kInLangs, c.a, c.b, c.c)
                      .First();
    if (member.ok()) term = std::move(member);
  }
  // The term's posts are looked up by id; `+status`: the status index
  // would walk every published post. Ties in the date go by id.
  auto posts_query = db::From<models::Post>(db.ReadDB())
                         .Where("+posts.status = ?", "published")
                         .Where("LOWER(posts.lang) IN (?, ?, ?)", c.a, c.b, c.c)
                         .Order("posts.created_at DESC, posts.id");
  if (!term->translation_group_id.empty()) {
    posts_query.Where(
        "posts.id IN (SELECT post_id FROM post_terms WHERE term_id IN (SELECT id FROM terms "
        "WHERE taxonomy = ? AND translation_group_id = ?))",
        taxonomy, term->translation_group_id);
  } else {
    posts_query.Where("posts.id IN (SELECT post_id FROM post_terms WHERE term_id = ?)", term->id);
  }
  auto found = posts_query.Find();
  std::vector<models::Post> posts = found.ok() ? std::move(*found) : std::vector<models::Post>{};
  for (models::Post& p : posts) {
    if (permalink_engine) p.permalink = permalink_engine->BuildPostURL(&p, lang);
  }
  ordered_json seo = {{"title", term->name + " - " + SiteTitle(*this)},
                      {"description", "Articles filed under " + term->name},
                      {"keywords", term->name},
                      {"noindex", false},
                      {"canonical_url", CanonicalRequestPath(ctx)},
                      {"head_html", ""}};
  if (IsJSONRequest(ctx)) {
    web::reply::Envelope(
        ctx, 200, 0,
        {{"term", models::ToJSON(*term)}, {"data", PostsJSON(posts)}, {"seo", std::move(seo)}});
    return;
  }
  tmpl::Map data{{"current_lang", lang},
                 {"term", theme::WrapTerm(*term)},
                 {"posts", theme::WrapPosts(std::move(posts))},
                 {"seo", tmpl::FromJSON(json(seo))}};
  if (Error err = RenderThemeView(ctx, "category.html", data); err) RenderErrorText(ctx, err);
}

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
  ordered_json seo = {{"title", "Search: " + found.keyword + " - " + SiteTitle(*this)},
                      {"description", "Search results for " + found.keyword},
                      {"keywords", found.keyword},
                      {"noindex", true},
                      {"canonical_url", CanonicalRequestPath(ctx)},
                      {"head_html", ""}};
  if (IsJSONRequest(ctx)) {
    web::reply::Envelope(ctx, 200, 0,
                         {{"query", found.keyword},
                          {"total", found.total},
                          {"data", PostsJSON(found.posts)},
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
