#include "internal/web/controllers/front/front_controller.h"

#include <nlohmann/json.hpp>

#include "internal/compiler/tiptap.h"
#include "internal/database/mapper.h"
#include "internal/i18n/middleware.h"
#include "internal/platform/text/text.h"
#include "internal/theme/engine.h"
#include "internal/theme/records.h"
#include "internal/web/controllers/front/seo.h"
#include "internal/web/reply.h"

namespace nabix::front {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr int kLatestPosts = 20;
constexpr std::string_view kHTMLType = "text/html; charset=utf-8";

std::string TrimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

std::string TrimSlashesAndSpaces(std::string_view s) {
  auto junk = [](char c) { return c == '/' || c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && junk(s.front())) s.remove_prefix(1);
  while (!s.empty() && junk(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// The status condition of the lookups by number and by slug: fixed SQL.
// `+status`: the status index would walk every published post.
std::string_view StatusCondition(bool preview) {
  return preview ? "+status IN ('published', 'draft')" : "+status = 'published'";
}

// The languages a slug is looked up in first.
std::vector<std::string> SlugLangs(const std::string& lang) {
  if (text::ToLower(lang).starts_with("zh")) return {"zh", "zh-CN"};
  return {lang};
}

bool KeyFileName(std::string_view slug, std::string& key) {
  if (!slug.ends_with(".txt")) return false;
  std::string_view k = slug.substr(0, slug.size() - 4);
  if (k.size() < 8 || k.size() > 128) return false;
  for (char c : k) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  key = std::string(k);
  return true;
}

ordered_json PostJSON(const models::Post& post) {
  auto j = models::ToJSON(post);
  return j.ok() ? std::move(*j) : ordered_json(nullptr);
}

ordered_json TOCJSON(const std::vector<compiler::TOCItem>& toc) {
  if (toc.empty()) return nullptr;
  return compiler::TOCToJSON(toc);
}

tmpl::Value SEOValue(const ordered_json& seo) { return tmpl::FromJSON(json(seo)); }

bool HasTemplateTags(std::string_view html) {
  return html.find("{%") != std::string_view::npos || html.find("{{") != std::string_view::npos;
}

void RenderError(http::Context& ctx, const Error& err) {
  ctx.set_status(500);
  ctx.set_content_type(kHTMLType);
  ctx.write("Template render error: " + text::EscapeHTML(err.message()));
}

}  // namespace

std::optional<std::string> SafeRedirectTarget(std::string_view permalink) {
  if (permalink.empty() || permalink[0] != '/') return std::nullopt;
  if (permalink.size() > 1 && (permalink[1] == '/' || permalink[1] == '\\')) return std::nullopt;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(permalink.size());
  for (unsigned char c : permalink) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
    if (c >= 0x80) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::vector<compiler::TOCItem> ReadTOC(const models::JSONB& meta) {
  std::vector<compiler::TOCItem> toc;
  if (meta.empty()) return toc;
  json doc = json::parse(meta.raw, nullptr, false);
  if (!doc.is_object()) return toc;
  auto it = doc.find("toc");
  if (it == doc.end() || !it->is_array()) return toc;
  for (const json& item : *it) {
    if (!item.is_object()) return {};
    compiler::TOCItem t;
    if (auto l = item.find("level"); l != item.end()) {
      if (!l->is_number_integer()) return {};
      t.level = l->get<int>();
    }
    if (auto x = item.find("text"); x != item.end()) {
      if (!x->is_string()) return {};
      t.text = x->get<std::string>();
    }
    if (auto i = item.find("id"); i != item.end()) {
      if (!i->is_string()) return {};
      t.id = i->get<std::string>();
    }
    toc.push_back(std::move(t));
  }
  return toc;
}

std::string FrontController::Option(std::string_view key) const {
  return opt_store != nullptr ? opt_store->GetString(key) : std::string();
}

bool FrontController::IsJSONRequest(const http::Context& ctx) {
  return ctx.header("Accept").find("application/json") != std::string_view::npos ||
         ctx.query("format") == "json";
}

bool FrontController::AllowDraftPreview(const http::Context& ctx) const {
  if (jwt_secret.empty()) return false;
  std::string token = text::TrimSpace(ctx.query("_preview_token"));
  if (token.empty()) return false;
  auto claims = middlewares::ParseToken(jwt_secret, token);
  if (!claims.ok() || claims->scope != "studio_preview") return false;
  // A disabled or removed account loses preview as it loses the
  // administration.
  if (!user_lookup) return false;
  std::optional<middlewares::UserInfo> user = user_lookup(claims->user_id);
  return user.has_value() && user->active;
}

Error FrontController::RenderThemeView(http::Context& ctx, std::string_view view,
                                       tmpl::Map& data) const {
  ctx.set_content_type(kHTMLType);
  if (theme_mgr == nullptr) return errors::New("no active theme engine loaded");
  std::string out;
  if (Error err = theme_mgr->Render(out, view, data); err) return err;
  ctx.write(out);
  return {};
}

namespace {

// The canonical 301; true when it answered.
bool CanonicalRedirect(http::Context& ctx, const std::string& permalink) {
  if (permalink.empty() || ctx.method() != "GET" || FrontController::IsJSONRequest(ctx)) {
    return false;
  }
  // The redirect would drop the preview token.
  if (ctx.has_query("_preview_token") || ctx.has_query("_studio_preview")) return false;
  const std::string& uri = ctx.uri();
  if (permalink.find('?') == std::string::npos) {
    std::string_view raw_path = std::string_view(uri).substr(0, uri.find('?'));
    std::string path = TrimSlashes(text::PathUnescape(raw_path).value_or(""));
    std::string want = TrimSlashes(text::PathUnescape(permalink).value_or(""));
    if (text::EqualFold(path, want)) return false;
    std::optional<std::string> target = SafeRedirectTarget(permalink);
    if (!target) return false;
    ctx.set_header("Cache-Control", "no-store");
    ctx.redirect(301, *target);
    return true;
  }
  if (uri == permalink) return false;
  std::optional<std::string> target = SafeRedirectTarget(permalink);
  if (!target) return false;
  ctx.redirect(301, *target);
  return true;
}

}  // namespace

void FrontController::RenderRecentPosts(http::Context& ctx, const std::string& lang) const {
  std::vector<models::Post> posts;
  auto found = db::From<models::Post>(db.ReadDB())
                   .Where("status = ? AND type = ? AND lang = ?", "published", "post", lang)
                   .Order("created_at DESC")
                   .Limit(kLatestPosts)
                   .Find();
  const bool json = IsJSONRequest(ctx);
  if (found.ok()) {
    posts = std::move(*found);
    // A view reads the terms when it shows them; the JSON answer and
    // permalinks with the category need them all, read at once.
    if (json || (permalink_engine &&
                 permalink_engine->GetStructure().find("%category%") != std::string::npos)) {
      (void)db::LoadTerms(db.ReadDB(), posts);
    }
  }
  for (models::Post& p : posts) {
    if (permalink_engine) p.permalink = permalink_engine->BuildPostURL(&p, lang);
  }
  ordered_json seo = LatestPostsSEO(ctx, {&db, opt_store, theme_mgr});
  if (json) {
    ordered_json list = ordered_json::array();
    for (const models::Post& p : posts) list.push_back(PostJSON(p));
    web::reply::Envelope(ctx, 200, 0,
                         {{"lang", lang}, {"data", std::move(list)}, {"seo", std::move(seo)}});
    return;
  }
  tmpl::Map data{{"current_lang", lang},
                 {"posts", theme::WrapPosts(std::move(posts),
                                            [h = &db.ReadDB()](models::Post& p) {
                                              (void)db::LoadTerms(*h, p);
                                            })},
                 {"seo", SEOValue(seo)},
                 {"is_front", true},
                 {"is_home", true}};
  if (Error err = RenderThemeView(ctx, "index.html", data); err) RenderError(ctx, err);
}

void FrontController::RenderPost(http::Context& ctx, models::Post post,
                                 const std::string& lang) const {
  if (permalink_engine) post.permalink = permalink_engine->BuildPostURL(&post, lang);
  if (CanonicalRedirect(ctx, post.permalink)) return;
  std::vector<compiler::TOCItem> toc = ReadTOC(post.meta);
  ordered_json seo = ExtractPostSEO(post, ctx, {&db, opt_store, theme_mgr});
  if (!post.permalink.empty()) seo["canonical_url"] = post.permalink;
  if (IsJSONRequest(ctx)) {
    web::reply::OK(ctx, {{"post", PostJSON(post)}, {"toc", TOCJSON(toc)}, {"seo", std::move(seo)}});
    return;
  }
  const bool templated = theme_mgr != nullptr && HasTemplateTags(post.content_html);
  auto shared = std::make_shared<const models::Post>(std::move(post));
  tmpl::Map data{{"current_lang", lang},
                 {"post", theme::WrapPost(shared)},
                 {"toc", theme::WrapTOC(toc)},
                 {"seo", SEOValue(seo)}};
  if (templated) {
    auto evaluated =
        theme_mgr->EvaluateContent(shared->content_html, data, fmt::format("post {}", shared->id));
    if (!evaluated.ok()) {
      RenderError(ctx, evaluated.error());
      return;
    }
    models::Post copy = *shared;
    copy.content_html = std::move(*evaluated);
    data["post"] = theme::WrapPost(std::move(copy));
  }
  if (Error err = RenderThemeView(ctx, "post.html", data); err) RenderError(ctx, err);
}

void FrontController::RenderPage(http::Context& ctx, models::Post page, const std::string& lang,
                                 std::optional<bool> front) const {
  const bool is_front =
      front.value_or(permalink_engine ? permalink_engine->IsFrontPage(&page, lang) : false);
  if (permalink_engine) page.permalink = permalink_engine->BuildPageURL(&page, lang);
  if (CanonicalRedirect(ctx, page.permalink)) return;
  std::vector<compiler::TOCItem> toc = ReadTOC(page.meta);
  std::string template_name = "default";
  if (!page.meta.empty()) {
    json meta = json::parse(page.meta.raw, nullptr, false);
    if (meta.is_object()) {
      auto it = meta.find("_page_template");
      if (it != meta.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
        template_name = it->get<std::string>();
      }
    }
  }
  ordered_json seo = ExtractPostSEO(page, ctx, {&db, opt_store, theme_mgr});
  if (!page.permalink.empty()) seo["canonical_url"] = page.permalink;
  if (IsJSONRequest(ctx)) {
    ordered_json p = PostJSON(page);
    web::reply::OK(ctx, {{"page", p}, {"post", p}, {"toc", TOCJSON(toc)}, {"seo", std::move(seo)}});
    return;
  }
  const bool templated = theme_mgr != nullptr && HasTemplateTags(page.content_html);
  auto shared = std::make_shared<const models::Post>(std::move(page));
  tmpl::Value wrapped = theme::WrapPost(shared);
  tmpl::Map data{{"current_lang", lang},       {"page", wrapped},      {"post", wrapped},
                 {"toc", theme::WrapTOC(toc)}, {"seo", SEOValue(seo)}, {"is_front", is_front},
                 {"is_home", is_front}};
  if (templated) {
    auto html =
        theme_mgr->EvaluateContent(shared->content_html, data, fmt::format("page {}", shared->id));
    if (!html.ok()) {
      RenderError(ctx, html.error());
      return;
    }
    models::Post copy = *shared;
    copy.content_html = std::move(*html);
    tmpl::Value evaluated = theme::WrapPost(std::move(copy));
    data["page"] = evaluated;
    data["post"] = evaluated;
  }
  std::string_view view = template_name == "full-width" ? "page-full-width.html" : "page.html";
  // A view that spent its budget is not tried again as another.
  auto retry = [](const Error& e) { return e && !errors::Is(e, tmpl::ErrRenderBudgetSpent); };
  Error err = RenderThemeView(ctx, view, data);
  if (retry(err) && view != "page.html") err = RenderThemeView(ctx, "page.html", data);
  if (retry(err)) err = RenderThemeView(ctx, "post.html", data);
  if (err) RenderError(ctx, err);
}

void FrontController::Index(http::Context& ctx) const {
  const std::string lang = i18n::GetLang(ctx);
  if (auto p = text::Atoi(ctx.query("p")); p && *p > 0) {
    PostByID(ctx);
    return;
  }
  if (Option("show_on_front") == "page" && permalink_engine) {
    int64_t id =
        permalink_engine->ResolveStaticPageID("page_on_front_by_lang", "page_on_front", lang);
    if (id != 0) {
      auto page = db::From<models::Post>(db.ReadDB())
                      .Where("id = ? AND type = ? AND status = ?", id, "page", "published")
                      .First();
      if (page.ok()) {
        RenderPage(ctx, std::move(*page), lang, true);
        return;
      }
    }
  }
  RenderRecentPosts(ctx, lang);
}

void FrontController::PostByID(http::Context& ctx) const {
  int64_t id = 0;
  if (auto param = ctx.param_uint("id"); param && *param > 0) {
    id = static_cast<int64_t>(*param);
  } else if (auto p = text::Atoi(ctx.query("p")); p && *p > 0) {
    id = *p;
  }
  if (id <= 0) {
    ctx.text(400, "400 Bad Request: Missing or invalid post id");
    return;
  }
  auto post = db::From<models::Post>(db.ReadDB())
                  .Where("id = ?", id)
                  .Where(StatusCondition(AllowDraftPreview(ctx)))
                  .First();
  if (!post.ok()) {
    HandleNotFound(ctx);
    return;
  }
  (void)db::LoadTerms(db.ReadDB(), *post);
  RenderPost(ctx, std::move(*post), i18n::GetLang(ctx));
}

namespace {

Result<models::Post> FindBySlug(db::DB& db, const std::string& slug, const std::string& lang,
                                bool preview) {
  std::vector<std::string> langs = SlugLangs(lang);
  auto query =
      db::From<models::Post>(db.ReadDB()).Where("slug = ?", slug).Where(StatusCondition(preview));
  auto found = langs.size() == 2 ? query.Where("lang IN (?, ?)", langs[0], langs[1]).First()
                                 : query.Where("lang = ?", langs[0]).First();
  if (!found.ok()) {
    found = db::From<models::Post>(db.ReadDB())
                .Where("slug = ?", slug)
                .Where(StatusCondition(preview))
                .Where(db::kAnyPostLang)
                .First();
  }
  if (found.ok()) (void)db::LoadTerms(db.ReadDB(), *found);
  return found;
}

}  // namespace

void FrontController::Post(http::Context& ctx) const {
  const std::string lang = i18n::GetLang(ctx);
  auto post = FindBySlug(db, ctx.param("slug"), lang, AllowDraftPreview(ctx));
  if (!post.ok()) {
    HandleNotFound(ctx);
    return;
  }
  RenderPost(ctx, std::move(*post), lang);
}

void FrontController::ResolveSlug(http::Context& ctx) const {
  const std::string slug = TrimSlashes(ctx.param("slug"));
  std::string key;
  if (KeyFileName(slug, key)) {
    ctx.set_header("Cache-Control", "public, max-age=86400");
    ctx.set_status(200);
    ctx.set_content_type("text/plain; charset=utf-8");
    ctx.write(key);
    return;
  }
  static constexpr std::string_view kReserved[] = {
      "api",      "admin", "uploads",     "themes",     "health",     "search",
      "category", "tag",   "sitemap.xml", "robots.txt", "favicon.ico"};
  const std::string lower = text::ToLower(slug);
  bool reserved = false;
  for (std::string_view r : kReserved) reserved = reserved || lower == r;
  const std::string base = TrimSlashesAndSpaces(Option("category_base"));
  if (!base.empty() && text::EqualFold(slug, base)) reserved = true;
  if (reserved) {
    // No body: the status-404 handler answers.
    ctx.set_status(404);
    return;
  }
  const std::string lang = i18n::GetLang(ctx);
  auto post = FindBySlug(db, slug, lang, AllowDraftPreview(ctx));
  if (!post.ok()) {
    HandleNotFound(ctx);
    return;
  }
  if (post->type != "page") {
    RenderPost(ctx, std::move(*post), lang);
    return;
  }
  if (Option("show_on_front") == "page" && permalink_engine) {
    int64_t id =
        permalink_engine->ResolveStaticPageID("page_for_posts_by_lang", "page_for_posts", lang);
    if (id != 0 && id == post->id) {
      RenderRecentPosts(ctx, lang);
      return;
    }
  }
  RenderPage(ctx, std::move(*post), lang);
}

void FrontController::DynamicArchive(http::Context& ctx) const {
  const std::string base = TrimSlashes(ctx.param("base"));
  const std::string slug = TrimSlashes(ctx.param("slug"));
  std::string category_base = TrimSlashesAndSpaces(Option("category_base"));
  if (category_base.empty()) category_base = "category";
  if (text::EqualFold(base, category_base) || text::EqualFold(base, "category")) {
    Category(ctx);
    return;
  }
  // `+type`, `+status`: their indexes would walk every published post.
  auto parent = db::From<models::Post>(db.ReadDB())
                    .Where("slug = ? AND +type = ? AND +status = ?", base, "page", "published")
                    .Where(db::kAnyPostLang)
                    .First();
  if (parent.ok()) {
    auto child = db::From<models::Post>(db.ReadDB())
                     .Where("slug = ? AND parent_id = ? AND +type = ? AND +status = ?", slug,
                            parent->id, "page", "published")
                     .First();
    if (child.ok()) {
      RenderPage(ctx, std::move(*child), i18n::GetLang(ctx));
      return;
    }
  }
  HandleNotFound(ctx);
}

}  // namespace nabix::front
