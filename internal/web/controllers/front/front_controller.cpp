/*
 * Finds the post, page or list that a public request names, answers it as JSON or as a themed HTML
 * view, and binds the front routes to a controller made for each request. Path handlers try the
 * permalink structure first, then slugs, archive bases and page chains, and end in RenderPost,
 * RenderPage, RenderRecentPosts or a term archive. Post views, SEO maps and lists are kept in the
 * read transaction's memo under the address of their source, which each entry holds so that the
 * address stays its own. SpentRenders is shared by all requests and is asked before a theme
 * renders a post or page. The canonical redirect must come before any output, and a failed view
 * must leave the body empty so that another view or the error text can be written.
 */
#include "internal/web/controllers/front/front_controller.h"

#include <algorithm>
#include <iterator>
#include <memory>

#include <nlohmann/json.hpp>

#include "internal/compiler/tiptap.h"
#include "internal/content/published.h"
#include "internal/database/mapper.h"
#include "internal/i18n/middleware.h"
#include "internal/platform/log/log.h"
#include "internal/platform/text/text.h"
#include "internal/theme/engine.h"
#include "internal/theme/records.h"
#include "internal/web/controllers/front/controller.h"
#include "internal/web/controllers/front/seo.h"
#include "internal/web/reply.h"

namespace nabix::front {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr int kLatestPosts = 20;
constexpr std::string_view kHTMLType = "text/html; charset=utf-8";

// Strips every leading and trailing slash and keeps the inner ones: "//a/b/" gives "a/b", and
// "///" gives an empty string.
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

// Accepts a name of 8 to 128 letters, digits or hyphens followed by ".txt" and puts the part
// before the suffix in `key`. "abcd1234.txt" gives "abcd1234"; "robots.txt" is refused because
// "robots" has only six characters. `key` is left as it was when the answer is false.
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

// An empty table of contents becomes JSON null, not an empty array, so clients of the JSON answers
// must expect both forms.
ordered_json TOCJSON(const std::vector<compiler::TOCItem>& toc) {
  if (toc.empty()) return nullptr;
  return compiler::TOCToJSON(toc);
}

tmpl::Value SEOValue(const ordered_json& seo) { return tmpl::FromJSON(seo); }

// "{%" or "{{" anywhere: one pass over a long body.
bool HasTemplateTags(std::string_view html) {
  for (size_t at = html.find('{'); at != std::string_view::npos; at = html.find('{', at + 1)) {
    if (at + 1 < html.size() && (html[at + 1] == '%' || html[at + 1] == '{')) return true;
  }
  return false;
}

// The message is escaped because it goes into an HTML body and may quote markup. The error text
// becomes the whole body, which relies on RenderThemeView having written nothing when it failed.
void RenderError(http::Context& ctx, const Error& err) {
  ctx.set_status(500);
  ctx.set_content_type(kHTMLType);
  ctx.write("Template render error: " + text::EscapeHTML(err.message()));
}

bool IsNotFound(const Error& err) { return err.kind() == errors::Kind::kNotFound; }

// The not-found answer for a lookup that found nothing; the failure answer
// for one that could not look.
void AnswerMiss(const FrontController& c, http::Context& ctx, std::string_view what,
                const Error& err) {
  if (IsNotFound(err)) {
    c.HandleNotFound(ctx);
  } else {
    AnswerFailure(ctx, what, err);
  }
}

}  // namespace

// The full error goes to the log in either case. A plain request gets a fixed text without the
// cause, while a JSON request gets the error's own JSON reply.
void AnswerFailure(http::Context& ctx, std::string_view what, const Error& err) {
  log::Printf("[Front] {} failed: {}", what, err);
  if (IsJSONRequest(ctx)) {
    web::reply::FromError(ctx, err);
  } else {
    ctx.text(500, "500 Internal Server Error");
  }
}

// One post that cannot be converted fails the whole list, and the wrapped error names its id, so
// callers never send a partial list.
Result<ordered_json> PostsJSON(const std::vector<models::Post>& posts) {
  ordered_json list = ordered_json::array();
  for (const models::Post& p : posts) {
    auto j = models::ToJSON(p);
    if (!j.ok()) return errors::Wrapf(j.error(), "the JSON form of post {}: %w", p.id);
    list.push_back(std::move(*j));
  }
  return list;
}

// Lets through only a path on this site: "/a" passes, while "a", "//host/a" and "/\host" give
// nullopt, since browsers read the last two as another host. Control bytes are refused because a
// line break would end the Location header early.
std::optional<std::string> SafeRedirectTarget(std::string_view permalink) {
  if (permalink.empty() || permalink[0] != '/') return std::nullopt;
  if (permalink.size() > 1 && (permalink[1] == '/' || permalink[1] == '\\')) return std::nullopt;
  for (unsigned char c : permalink) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  return text::EscapeNonURIBytes(permalink);
}

std::string_view ReceivedPath(const http::Context& ctx) {
  std::string_view raw = ctx.uri();
  raw = raw.substr(0, raw.find('?'));
  if (raw.starts_with('/')) return raw;
  // The absolute form a proxy sends: "http://host/a".
  const size_t scheme = raw.find("://");
  // A target that is neither a path nor a full URL, such as "*", leaves the context's own path as
  // the answer.
  if (scheme == std::string_view::npos) return ctx.path();
  const size_t slash = raw.find('/', scheme + 3);
  return slash == std::string_view::npos ? std::string_view("/") : raw.substr(slash);
}

// Sends a language prefix in the wrong case to its lowercase form: with "en" among the languages,
// "/EN/a?x=1" gets a 301 to "/en/a?x=1". Other requests go on to the next handler.
http::Middleware LangPrefixRedirect(std::vector<std::string> langs) {
  // Lowered once here: the check runs on every front request.
  std::vector<std::string> prefixes;
  prefixes.reserve(langs.size());
  for (const std::string& lang : langs) prefixes.push_back(text::ToLower(lang));
  return [prefixes = std::move(prefixes)](http::Context& ctx, http::Next next) {
    std::string_view path = ReceivedPath(ctx);
    path.remove_prefix(path.starts_with('/') ? 1 : 0);
    const std::string_view first = path.substr(0, path.find('/'));
    for (const std::string& prefix : prefixes) {
      // An exact match must be skipped as well as a mismatch: redirecting "/en" to itself would
      // loop.
      if (first == prefix || !text::EqualFold(first, prefix)) continue;
      std::string location = "/" + prefix;
      location += path.substr(first.size());
      if (!ctx.raw_query().empty()) location += "?" + ctx.raw_query();
      // When the rebuilt address is refused, for example for a control byte, the request is not
      // rejected here but goes on unredirected.
      if (std::optional<std::string> target = SafeRedirectTarget(location)) {
        ctx.redirect(301, *target);
        return;
      }
      break;
    }
    next();
  };
}

// Splits the path as received and falls back to the context's path when that cannot be split. If
// neither can, the result is empty, which ServePath answers as not found.
std::vector<std::string> ReceivedSegments(const http::Context& ctx) {
  std::optional<std::vector<std::string>> segments = permalink::SplitPath(ReceivedPath(ctx));
  if (!segments) segments = permalink::SplitPath(ctx.path());
  return segments ? std::move(*segments) : std::vector<std::string>{};
}

// Rebuilds the path from its segments, each escaped anew, so different spellings that split alike
// give the same text. No segments give "/". SEOOf uses the result in its memo key.
std::string CanonicalRequestPath(const http::Context& ctx) {
  std::string out;
  for (const std::string& segment : ReceivedSegments(ctx)) {
    out.push_back('/');
    out += text::PathEscape(segment);
  }
  return out.empty() ? "/" : out;
}

// Parses without exceptions, so broken JSON gives an empty list, as does metadata without a "toc"
// array. A missing field keeps its default, but one entry of the wrong type discards the whole
// list, including the entries already read.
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

// The memo key holds the metadata text itself, so changed metadata has a new key and needs no
// clearing. Without metadata or a shared memo the list is read afresh.
std::vector<compiler::TOCItem> FrontController::TOC(const models::JSONB& meta) const {
  db::ReadMemo* memo = meta.empty() ? nullptr : db.ReadDB().SharedMemo();
  if (memo == nullptr) return ReadTOC(meta);
  std::string key = "front.toc:" + meta.raw;
  if (auto kept = memo->Find<std::vector<compiler::TOCItem>>(key)) return *kept;
  auto toc = std::make_shared<const std::vector<compiler::TOCItem>>(ReadTOC(meta));
  // The size handed to the memo counts the key too, because it repeats the whole metadata text.
  size_t bytes = key.size();
  for (const compiler::TOCItem& t : *toc) bytes += sizeof(t) + t.text.size() + t.id.size();
  memo->Put(std::move(key), toc, bytes);
  return *toc;
}

std::string FrontController::Option(std::string_view key) const {
  if (opt_store == nullptr) return {};
  // The engine's memo is used only if the engine reads the same store as this controller;
  // otherwise the value could come from different settings.
  if (permalink_engine && permalink_engine->opt_store == opt_store) {
    return permalink_engine->Option(key);
  }
  return opt_store->GetString(key);
}

// `links` points into this controller's own optional, so the result must not be kept longer than
// the controller.
SEOSources FrontController::SEO() const {
  return {.db = &db,
          .opt_store = opt_store,
          .theme_mgr = theme_mgr,
          .links = permalink_engine ? &*permalink_engine : nullptr};
}

// The Accept test is a plain substring search that ignores order and weights: "text/html,
// application/json;q=0.1" counts as a JSON request. The query "format=json" has the same effect
// without the header.
bool IsJSONRequest(const http::Context& ctx) {
  return ctx.header("Accept").find("application/json") != std::string_view::npos ||
         ctx.query("format") == "json";
}

// Every condition must hold, and each failure means published content only: a configured secret, a
// token in the query, a valid parse, the preview scope and an active account. The account is
// looked up on every call, so an unexpired token does not outlast it.
bool FrontController::AllowDraftPreview(const http::Context& ctx) const {
  if (jwt_secret.empty()) return false;
  std::string token = text::TrimSpace(ctx.query("_preview_token"));
  if (token.empty()) return false;
  auto claims = middlewares::ParseToken(jwt_secret, token);
  // The scope is compared as well as the signature, so a token issued under the same secret for
  // another purpose does not open drafts.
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
  // Rendering goes to a local string that is written only on success. RenderPage depends on this
  // when it tries a second view after a failure.
  std::string out;
  if (Error err = theme_mgr->Render(out, view, data, scope); err) return err;
  ctx.write(std::move(out));
  return {};
}

namespace {

// The canonical 301; true when it answered.
bool CanonicalRedirect(http::Context& ctx, const std::string& permalink) {
  // Only GET is redirected; a JSON client gets its answer at whatever address it used.
  if (permalink.empty() || ctx.method() != "GET" || IsJSONRequest(ctx)) {
    return false;
  }
  // The redirect would drop the preview token.
  if (ctx.has_query("_preview_token") || ctx.has_query("_studio_preview")) return false;
  const std::string& uri = ctx.uri();
  if (permalink.find('?') == std::string::npos) {
    // Both sides are decoded, stripped of outer slashes and compared without regard to case.
    // "/Posts/a/" is therefore served as it is when the permalink is "/posts/a", and encoded and
    // plain spellings of one slug cannot redirect to each other in a loop.
    std::string path = TrimSlashes(text::PathUnescape(ReceivedPath(ctx)).value_or(""));
    std::string want = TrimSlashes(text::PathUnescape(permalink).value_or(""));
    if (text::EqualFold(path, want)) return false;
    std::optional<std::string> target = SafeRedirectTarget(permalink);
    if (!target) return false;
    // Browsers may cache a 301 for a long time; without this header they could keep following it
    // after the permalink has changed.
    ctx.set_header("Cache-Control", "no-store");
    ctx.redirect(301, *target);
    return true;
  }
  // A permalink with a query, such as "/?p=5", is compared with the whole request target, because
  // its path alone would not tell posts apart. A request for "/?p=5&x=1" is thus sent to "/?p=5",
  // which then matches exactly.
  if (uri == permalink) return false;
  std::optional<std::string> target = SafeRedirectTarget(permalink);
  if (!target) return false;
  ctx.redirect(301, *target);
  return true;
}

// `row`, held by `owner`, with `link` as its permalink: the row itself when
// the link is its own, else a copy, whose size is added to `bytes`.
template <typename Owner>
std::shared_ptr<const models::Post> WithPermalink(const std::shared_ptr<Owner>& owner,
                                                  const models::Post& row, std::string link,
                                                  size_t& bytes) {
  if (link == row.permalink) {
    bytes += sizeof(std::shared_ptr<const models::Post>);
    // This pointer shares ownership with `owner` while pointing at one row inside it. Holding a
    // single post keeps the whole owning object alive, which is why only the pointer's size is
    // counted.
    return {owner, &row};
  }
  auto linked = std::make_shared<models::Post>(row);
  linked->permalink = std::move(link);
  bytes += models::Footprint(*linked);
  return linked;
}

// Posts as a list shows them, each with the permalink of the request's
// language, kept beside the memo's rows while they stay: under the rows'
// address (the list holds them, so no other rows take it) and the links
// built for this request. A post whose link is the row's own is the row.
struct PostList {
  std::shared_ptr<const std::vector<models::Post>> source;
  std::vector<std::shared_ptr<const models::Post>> posts;
};

// `links` must have one entry for each row, in the same order. A null memo builds a list for this
// request alone.
std::shared_ptr<const PostList> ListOf(db::ReadMemo* memo,
                                       std::shared_ptr<const std::vector<models::Post>> rows,
                                       std::vector<std::string> links) {
  std::string key;
  if (memo != nullptr) {
    key = fmt::format("front.post-list:{}", static_cast<const void*>(rows.get()));
    for (const std::string& link : links) {
      // Each link is preceded by its length, so two different sequences of links cannot run
      // together into the same key.
      fmt::format_to(std::back_inserter(key), ":{}:{}", link.size(), link);
    }
    // Comparing the source confirms that the entry was built from these very rows and not merely
    // from an equal address.
    if (auto kept = memo->Find<PostList>(key); kept && kept->source == rows) return kept;
  }
  auto list = std::make_shared<PostList>();
  size_t bytes = key.size() + sizeof(PostList) + 256;
  list->posts.reserve(rows->size());
  for (size_t i = 0; i < rows->size(); ++i) {
    // The links are moved from here, which is possible only because the key has already been built
    // from them.
    list->posts.push_back(WithPermalink(rows, (*rows)[i], std::move(links[i]), bytes));
  }
  list->source = std::move(rows);
  if (memo != nullptr) memo->Put<PostList>(std::move(key), list, bytes);
  return list;
}

}  // namespace

// Builds the links before the answer splits into JSON and HTML, so both show the same permalinks.
// The HTML branch shares the rows through ListOf, while the JSON branch works on copies.
void FrontController::RenderRecentPosts(http::Context& ctx, const std::string& lang) const {
  const bool json = IsJSONRequest(ctx);
  // A view reads the terms when it shows them; the JSON answer and
  // permalinks with the category need them all, read at once.
  const bool with_terms = json || (permalink_engine && permalink_engine->GetStructure().find(
                                                           "%category%") != std::string::npos);
  auto found = content::SharedLatestPosts(db.ReadDB(), lang, kLatestPosts, with_terms);
  if (!found.ok()) {
    AnswerFailure(ctx, "Reading the latest posts", found.error());
    return;
  }
  std::vector<std::string> links;
  links.reserve(found->posts->size());
  for (const models::Post& p : *found->posts) {
    links.push_back(permalink_engine ? permalink_engine->BuildPostURL(&p, lang) : p.permalink);
  }
  ordered_json seo = LatestPostsSEO(ctx, SEO());
  if (json) {
    // The rows may be shared through the memo, so the JSON answer sets its permalinks on a copy.
    std::vector<models::Post> posts = *found->posts;
    for (size_t i = 0; i < posts.size(); ++i) posts[i].permalink = std::move(links[i]);
    auto list = PostsJSON(posts);
    if (!list.ok()) {
      AnswerFailure(ctx, "The latest posts' answer", list.error());
      return;
    }
    web::reply::Envelope(ctx, 200, 0,
                         {{"lang", lang}, {"data", std::move(*list)}, {"seo", std::move(seo)}});
    return;
  }
  // Rows that are not kept get no memo entry: their address dies with the request and would be
  // useless as a key.
  const std::shared_ptr<const PostList> listed = ListOf(
      found->kept ? db.ReadDB().SharedMemo() : nullptr, std::move(found->posts), std::move(links));
  // The loader fetches a post's terms only when the view asks for them, and it holds a bare
  // pointer to the read handle, which must outlive the render. Both front flags are also true when
  // ServePath shows the chosen posts page through this method.
  tmpl::Map data{{"current_lang", lang},
                 {"posts", theme::WrapPosts(listed->posts,
                                            [h = &db.ReadDB()](models::Post& p) {
                                              (void)db::LoadTerms(*h, p);
                                            })},
                 {"seo", SEOValue(seo)},
                 {"is_front", true},
                 {"is_home", true}};
  if (Error err = RenderThemeView(ctx, "index.html", data); err) RenderError(ctx, err);
}

namespace {

// A post as its page shows it: with the permalink of the request's language
// and the facts its SEO map reads.
struct PostView {
  std::shared_ptr<const models::Post> source;  // as read; held, so no other post takes its address
  std::shared_ptr<const models::Post> post;
  PostFacts facts;
  bool templated = false;  // the body holds template tags
  std::vector<compiler::TOCItem> toc;
  tmpl::Value toc_value;
};

// The view of `found` for `lang`, kept beside the memo's post under the
// row's address, the options' version and the language: all its permalink
// reads besides the row, so a kept view skips building the link. A row
// without a date links with today's, so its view is made afresh.
std::shared_ptr<const PostView> ViewOf(db::ReadMemo* memo, const content::SharedPost& found,
                                       std::string_view lang, const permalink::Engine* links) {
  const models::Post& row = *found.post;
  std::string key;
  // An empty key marks a view that must not be kept; it is tested again before the view is stored.
  if (memo != nullptr && !row.created_at.IsZero()) {
    // The version is part of the key because the link depends on options such as the permalink
    // structure. Without an option store it is fixed at 0.
    const uint64_t version = links && links->opt_store ? links->opt_store->Version() : 0;
    key = fmt::format("front.post-view:{}:{}:{}", static_cast<const void*>(&row), version, lang);
    if (auto kept = memo->Find<PostView>(key); kept && kept->source == found.post) return kept;
  }
  std::string permalink = links ? links->BuildPostURL(&row, lang) : row.permalink;
  size_t bytes = key.size() + sizeof(PostView) + 512;
  auto view = std::make_shared<PostView>(
      PostView{found.post, WithPermalink(found.post, row, std::move(permalink), bytes), {}});
  // The facts are read from the post with its permalink already set, not from the source row.
  view->facts = ReadPostFacts(*view->post);
  view->templated = HasTemplateTags(view->post->content_html);
  // The list is read directly and not through the TOC method, since the view that holds it is kept
  // as a whole.
  view->toc = ReadTOC(row.meta);
  view->toc_value = theme::WrapTOC(view->toc);
  bytes += view->facts.excerpt.size() + view->facts.image_src.size() +
           view->facts.image_alt.size() + view->post->meta.raw.size() * 4;
  // Entries count twice because the view holds them both as a plain list and as a template value.
  for (const compiler::TOCItem& t : view->toc) {
    bytes += 2 * (sizeof(t) + t.text.size() + t.id.size());
  }
  if (memo != nullptr && !key.empty()) memo->Put<PostView>(std::move(key), view, bytes);
  return view;
}

// A post's SEO map as its page shows it, and the map's template value,
// kept beside the post's view while no plugin answers the SEO hook: all
// else the map reads (the options, the request's base URL and path, the
// size of its image in the media library) is in its key or in the
// database the memo follows.
struct PostSEO {
  std::shared_ptr<const PostView> view;  // held, so no other view takes its address
  ordered_json map;
  tmpl::Value value;
};

// An estimate for the memo that looks at the top level only: strings add their length twice, while
// a nested object or array adds just its fixed share.
size_t Footprint(const ordered_json& map) {
  size_t n = sizeof(ordered_json);
  for (const auto& [key, value] : map.items()) {
    n += key.size() + sizeof(ordered_json) * 2 +
         (value.is_string() ? value.get_ref<const std::string&>().size() * 2 : 0);
  }
  return n;
}

// Answers a kept map only for the same view, options version, base URL and path. When a hook may
// answer or there is no option store, the key stays empty and the map is built for this request
// alone.
std::shared_ptr<const PostSEO> SEOOf(db::ReadMemo* memo, std::shared_ptr<const PostView> view,
                                     const http::Context& ctx, const SEOSources& src) {
  std::string key;
  if (memo != nullptr && src.opt_store != nullptr && !SEOHooked(src)) {
    key = fmt::format("front.post-seo:{}:{}:{}:{}", static_cast<const void*>(view.get()),
                      src.opt_store->Version(), SEOBaseURL(ctx, src), CanonicalRequestPath(ctx));
    if (auto kept = memo->Find<PostSEO>(key); kept && kept->view == view) return kept;
  }
  auto seo = std::make_shared<PostSEO>();
  const models::Post& post = *view->post;
  seo->map = ExtractPostSEO(post, view->facts, ctx, src);
  // The permalink replaces any canonical address already in the map. This must precede the
  // conversion below, or the template value and the JSON map would disagree.
  if (!post.permalink.empty()) seo->map["canonical_url"] = post.permalink;
  seo->value = SEOValue(seo->map);
  seo->view = std::move(view);
  // The entry holds the view, and the view holds its post, so both addresses used in keys stay
  // taken for as long as the entry lives.
  if (!key.empty()) {
    const size_t bytes = key.size() + sizeof(PostSEO) + Footprint(seo->map) * 2;
    memo->Put<PostSEO>(std::move(key), seo, bytes);
  }
  return seo;
}

}  // namespace

// Works in a fixed order: view, canonical redirect, SEO map, then JSON or HTML. The JSON answer
// returns before the spent-render check and carries the body with its template tags unevaluated.
void FrontController::RenderPost(http::Context& ctx, content::SharedPost found,
                                 const std::string& lang) const {
  db::ReadMemo* memo = found.kept ? db.ReadDB().SharedMemo() : nullptr;
  const std::shared_ptr<const PostView> view =
      ViewOf(memo, found, lang, permalink_engine ? &*permalink_engine : nullptr);
  const models::Post& post = *view->post;
  // After a redirect the response is complete, so nothing more may be written.
  if (CanonicalRedirect(ctx, post.permalink)) return;
  const std::vector<compiler::TOCItem>& toc = view->toc;
  const std::shared_ptr<const PostSEO> seo = SEOOf(memo, view, ctx, SEO());
  if (IsJSONRequest(ctx)) {
    auto j = models::ToJSON(post);
    if (!j.ok()) {
      AnswerFailure(ctx, fmt::format("The JSON form of post {}", post.id), j.error());
      return;
    }
    web::reply::OK(ctx, {{"post", std::move(*j)}, {"toc", TOCJSON(toc)}, {"seo", seo->map}});
    return;
  }
  const SpentRenders::Page spent = spent_renders.Begin(post, lang, "post.html", false, theme_mgr);
  // A remembered failure is answered at once, without evaluating the body or rendering the view
  // again.
  if (std::optional<Error> err = spent_renders.Find(spent)) {
    RenderError(ctx, *err);
    return;
  }
  const bool templated = theme_mgr != nullptr && view->templated;
  tmpl::Map data{{"current_lang", lang},
                 {"post", theme::WrapPost(view->post)},
                 {"toc", view->toc_value},
                 {"seo", seo->value}};
  if (templated) {
    // The body is evaluated against `data` while that still holds the stored post, so tags in the
    // body see the unevaluated content. The evaluated copy replaces it only afterwards, for the
    // view.
    auto evaluated =
        theme_mgr->EvaluateContent(post.content_html, data, fmt::format("post {}", post.id), scope);
    if (!evaluated.ok()) {
      spent_renders.Spent(spent, evaluated.error(), /*in_view=*/false);
      RenderError(ctx, evaluated.error());
      return;
    }
    // The view's post is const and may serve other renders through the memo, so the evaluated body
    // goes into a copy.
    models::Post copy = post;
    copy.content_html = std::move(*evaluated);
    data["post"] = theme::WrapPost(std::move(copy));
  }
  if (Error err = RenderThemeView(ctx, "post.html", data); err) {
    spent_renders.Spent(spent, err, /*in_view=*/true);
    RenderError(ctx, err);
  }
}

// Takes the page by value because it rewrites the permalink. `front` overrides the engine's own
// test: Index passes true for the static front page, and other callers leave the question to the
// engine.
void FrontController::RenderPage(http::Context& ctx, models::Post page, const std::string& lang,
                                 std::optional<bool> front) const {
  const bool is_front =
      front.value_or(permalink_engine ? permalink_engine->IsFrontPage(&page, lang) : false);
  if (permalink_engine) page.permalink = permalink_engine->BuildPageURL(&page, lang);
  if (CanonicalRedirect(ctx, page.permalink)) return;
  std::vector<compiler::TOCItem> toc = TOC(page.meta);
  // The name stays "default" when the metadata is missing, unreadable or has no non-empty string
  // under "_page_template". Only "full-width" changes the view; any other name renders page.html.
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
  ordered_json seo = ExtractPostSEO(page, ctx, SEO());
  if (!page.permalink.empty()) seo["canonical_url"] = page.permalink;
  if (IsJSONRequest(ctx)) {
    auto p = models::ToJSON(page);
    if (!p.ok()) {
      AnswerFailure(ctx, fmt::format("The JSON form of page {}", page.id), p.error());
      return;
    }
    // The page is sent under both names, as the template data does, so a client written for posts
    // can read it too.
    web::reply::OK(ctx,
                   {{"page", *p}, {"post", *p}, {"toc", TOCJSON(toc)}, {"seo", std::move(seo)}});
    return;
  }
  const bool templated = theme_mgr != nullptr && HasTemplateTags(page.content_html);
  // `page` is moved from here; all later code must use `shared`.
  auto shared = std::make_shared<const models::Post>(std::move(page));
  std::string_view view = template_name == "full-width" ? "page-full-width.html" : "page.html";
  // The view name and front flag are given to Begin along with the page, and they describe the
  // first view tried, not a fallback used later.
  const SpentRenders::Page spent = spent_renders.Begin(*shared, lang, view, is_front, theme_mgr);
  if (std::optional<Error> err = spent_renders.Find(spent)) {
    RenderError(ctx, *err);
    return;
  }
  tmpl::Value wrapped = theme::WrapPost(shared);
  tmpl::Map data{{"current_lang", lang},       {"page", wrapped},      {"post", wrapped},
                 {"toc", theme::WrapTOC(toc)}, {"seo", SEOValue(seo)}, {"is_front", is_front},
                 {"is_home", is_front}};
  if (templated) {
    auto html = theme_mgr->EvaluateContent(shared->content_html, data,
                                           fmt::format("page {}", shared->id), scope);
    if (!html.ok()) {
      spent_renders.Spent(spent, html.error(), /*in_view=*/false);
      RenderError(ctx, html.error());
      return;
    }
    models::Post copy = *shared;
    copy.content_html = std::move(*html);
    tmpl::Value evaluated = theme::WrapPost(std::move(copy));
    // Both names must be replaced together, or a template would show raw tags under one of them.
    data["page"] = evaluated;
    data["post"] = evaluated;
  }
  // A view that spent its budget is not tried again as another.
  auto retry = [](const Error& e) { return e && !errors::Is(e, tmpl::ErrRenderBudgetSpent); };
  Error err = RenderThemeView(ctx, view, data);
  // A failed full-width view falls back to page.html, and a failed page.html to post.html. Each
  // try needs an empty body, which RenderThemeView leaves on failure. Success or a spent budget
  // ends the sequence, and `err` holds the result of the last try.
  if (retry(err) && view != "page.html") err = RenderThemeView(ctx, "page.html", data);
  if (retry(err)) err = RenderThemeView(ctx, "post.html", data);
  if (err) {
    spent_renders.Spent(spent, err, /*in_view=*/true);
    RenderError(ctx, err);
  }
}

// A positive number in "?p=" wins over the front page settings, so "/?p=5" shows post 5, while
// "?p=0" and "?p=x" are ignored. Next comes the static front page, then the latest posts.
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
      auto page = content::PublishedPage(db.ReadDB(), id);
      if (page.ok()) {
        RenderPage(ctx, std::move(*page), lang, true);
        return;
      }
      // A chosen front page that is missing or unpublished falls through to the latest posts; only
      // a failed read becomes an error answer.
      if (!IsNotFound(page.error())) {
        AnswerFailure(ctx, "Reading the front page", page.error());
        return;
      }
    }
  }
  RenderRecentPosts(ctx, lang);
}

// The route's id is used when it is positive, otherwise the "p" query. Having neither gives 400
// and not 404, since no post was named.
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
  auto post = content::SharedPostByID(db.ReadDB(), id, AllowDraftPreview(ctx));
  if (!post.ok()) {
    AnswerMiss(*this, ctx, "Reading a post by number", post.error());
    return;
  }
  RenderPost(ctx, std::move(*post), i18n::GetLang(ctx));
}

// The full permalink is tried before the bare slug, so the exact path decides when the two would
// find different posts. The slug lookup then also accepts an address whose other parts are out of
// date, which RenderPost may redirect.
void FrontController::Post(http::Context& ctx) const {
  const std::string lang = i18n::GetLang(ctx);
  // A dated structure's post whose slug is its id, or holds an escaped "/".
  if (RenderStructuredPost(ctx, RequestSegments(ctx), lang)) return;
  auto post =
      content::SharedPostBySlug(db.ReadDB(), ctx.param("slug"), lang, AllowDraftPreview(ctx));
  if (!post.ok()) {
    AnswerMiss(*this, ctx, "Reading a post by slug", post.error());
    return;
  }
  RenderPost(ctx, std::move(*post), lang);
}

std::vector<std::string> FrontController::RequestSegments(const http::Context& ctx) const {
  std::vector<std::string> segments = ReceivedSegments(ctx);
  // A route of a language's copy begins with that language, as registered.
  std::string_view route = ctx.route();
  if (route.starts_with('/')) route.remove_prefix(1);
  route = route.substr(0, route.find('/'));
  // The first segment is dropped only if the registered route itself starts with the request's
  // language. For route "/en/posts/{slug}", the path "/en/posts/a" gives "posts", "a". Route
  // "/{slug}" starts with a placeholder, so a slug that happens to be "en" is kept.
  if (!segments.empty() && !route.empty() && route.front() != '{' &&
      text::EqualFold(route, i18n::GetLang(ctx)) && text::EqualFold(route, segments.front())) {
    segments.erase(segments.begin());
  }
  return segments;
}

// True means that the response has been dealt with, including by an error answer, so the caller
// must stop. False leaves the response untouched for the next lookup.
bool FrontController::RenderStructuredPost(http::Context& ctx,
                                           const std::vector<std::string>& segments,
                                           const std::string& lang) const {
  if (!permalink_engine || segments.empty()) return false;
  std::optional<permalink::Engine::PostPath> named = permalink_engine->ReadPostPath(segments);
  if (!named) return false;
  // The names read from the path only find candidates; the callback then checks that a candidate's
  // own permalink has exactly these segments, so a right slug under a wrong date does not match.
  auto post = content::PostAtPath(
      db.ReadDB(), named->postname, named->post_id, lang, AllowDraftPreview(ctx),
      [&](const models::Post& p) { return permalink_engine->HasPostPath(p, segments); });
  if (!post.ok()) {
    if (IsNotFound(post.error())) return false;
    AnswerFailure(ctx, "Reading a post by its permalink", post.error());
    return true;
  }
  RenderPost(ctx, std::move(*post), lang);
  return true;
}

void FrontController::ResolveSlug(http::Context& ctx) const { ServePath(ctx, false); }

void FrontController::DynamicArchive(http::Context& ctx) const { ServePath(ctx, false); }

void FrontController::ResolvePath(http::Context& ctx) const { ServePath(ctx, true); }

// Tries each reading of the path in order, and the first that fits answers: key file, post
// permalink, single slug, "posts" prefix, archive base, page chain. Moving a step changes which
// content wins when two share an address.
void FrontController::ServePath(http::Context& ctx, bool pass_on_miss) const {
  const std::vector<std::string> segments = RequestSegments(ctx);
  auto not_found = [&] {
    if (pass_on_miss) {
      ctx.set_status(404);  // no body: the status-404 handler answers
    } else {
      HandleNotFound(ctx);
    }
  };
  auto miss = [&](std::string_view what, const Error& err) {
    if (IsNotFound(err)) return not_found();
    AnswerFailure(ctx, what, err);
  };
  if (segments.empty()) return not_found();
  const std::string lang = i18n::GetLang(ctx);
  std::string key;
  // This comes before any database lookup, so a post or page whose slug has this form cannot be
  // reached by a one-segment path.
  if (segments.size() == 1 && KeyFileName(TrimSlashes(segments[0]), key)) {
    ctx.set_header("Cache-Control", "public, max-age=86400");
    ctx.set_status(200);
    ctx.set_content_type("text/plain; charset=utf-8");
    ctx.write(key);
    return;
  }
  // The post structure first: what BuildPostURL writes must read back here.
  if (RenderStructuredPost(ctx, segments, lang)) return;

  if (segments.size() == 1) {
    const std::string slug = TrimSlashes(segments[0]);
    static constexpr std::string_view kReserved[] = {
        "api",      "admin", "uploads",     "themes",     "health",     "search",
        "category", "tag",   "sitemap.xml", "robots.txt", "favicon.ico"};
    const std::string lower = text::ToLower(slug);
    bool reserved = false;
    for (std::string_view r : kReserved) reserved = reserved || lower == r;
    const std::string base = TrimSlashesAndSpaces(Option("category_base"));
    // The configured category base is reserved along with the fixed names, so a post or page with
    // that slug is not shown at the bare address.
    if (!base.empty() && text::EqualFold(slug, base)) reserved = true;
    if (reserved) {
      ctx.set_status(404);  // no body: the status-404 handler answers
      return;
    }
    auto found = content::SharedPostBySlug(db.ReadDB(), slug, lang, AllowDraftPreview(ctx));
    if (!found.ok()) return miss("Reading a post by slug", found.error());
    if (found->post->type != models::kTypePage) {
      RenderPost(ctx, std::move(*found), lang);
      return;
    }
    if (Option("show_on_front") == "page" && permalink_engine) {
      int64_t id =
          permalink_engine->ResolveStaticPageID("page_for_posts_by_lang", "page_for_posts", lang);
      // The page chosen to list posts shows the latest posts in place of its own content. An id of
      // 0 means that no page is set.
      if (id != 0 && id == found->post->id) {
        RenderRecentPosts(ctx, lang);
        return;
      }
    }
    // The row may be shared, so it is copied into RenderPage, which changes its permalink.
    RenderPage(ctx, *found->post, lang);
    return;
  }

  if (segments.size() == 2 && segments[0] == "posts") {
    // "/posts/{slug}" of a slug whose escaped "/" the route could not take.
    auto post = content::SharedPostBySlug(db.ReadDB(), segments[1], lang, AllowDraftPreview(ctx));
    if (!post.ok()) return miss("Reading a post by slug", post.error());
    RenderPost(ctx, std::move(*post), lang);
    return;
  }
  if (segments.size() == 2) {
    const std::string base = TrimSlashes(segments[0]);
    auto is_base = [&](std::string_view key, std::string_view fallback) {
      std::string configured = TrimSlashesAndSpaces(Option(key));
      if (configured.empty()) configured = std::string(fallback);
      // The built-in word keeps working beside the configured one: with the category base
      // "topics", both "/topics/a" and "/category/a" open the archive.
      return text::EqualFold(base, configured) || text::EqualFold(base, fallback);
    };
    // Category is tested before tag, so if both bases are set to the same word, the category
    // archive answers.
    if (is_base("category_base", "category")) {
      RenderTermArchive(ctx, "category", segments[1]);
      return;
    }
    if (is_base("tag_base", "tag")) {
      RenderTermArchive(ctx, "tag", segments[1]);
      return;
    }
  }
  // Reached by paths of three or more segments and by pairs that match no base: "/about/team" is
  // looked up as the chain "about", "team".
  std::vector<std::string> chain;
  for (const std::string& s : segments) chain.push_back(TrimSlashes(s));
  auto page = content::PageAtPath(db.ReadDB(), chain, lang);
  if (!page.ok()) return miss("Reading a page by its path", page.error());
  RenderPage(ctx, std::move(*page), lang);
}

// Copies the services once and shares the copy among the handlers. What its pointers refer to must
// outlive the routes.
FrontPages RegisterFrontRoutes(http::Routes& routes, const FrontServices& services) {
  auto s = std::make_shared<const FrontServices>(services);
  auto spent = std::make_shared<SpentRenders>();
  // The signal may outlive the routes, which own the memory.
  services.site_changed.Subscribe(
      [weak = std::weak_ptr<SpentRenders>(spent)](const bus::SiteChange&) {
        if (std::shared_ptr<SpentRenders> kept = weak.lock()) kept->Forget();
      });
  // A page's reads, from the lookup to the last view function, share one
  // read transaction and one set of memos. Pages on a compute thread wait
  // for the scopes' share of the pool rather than each statement waiting
  // for a connection; one on its I/O thread never waits for it.
  auto bind = [s, spent](void (FrontController::*handler)(http::Context&) const) {
    // Each call opens a render scope, builds a controller on the stack and runs the handler. The
    // scope is declared first, so it is destroyed after the engine copy and the controller that
    // refer to it.
    return http::Handler([s, spent, handler](http::Context& ctx) {
      theme::RenderScope scope(
          s->theme_mgr, &s->db.ReadDB(),
          ctx.runs_inline() ? db::ReadScope::Share::kIfFree : db::ReadScope::Share::kWait);
      std::optional<permalink::Engine> links;
      if (s->permalink_engine != nullptr) {
        // The engine is copied for each request because the next line points its memo at this
        // request's scope; setting that on the shared engine would mix requests running on
        // different threads.
        links = *s->permalink_engine;
        links->memo = &scope.links();
      }
      const FrontController page{.db = s->db,
                                 .theme_mgr = s->theme_mgr,
                                 .opt_store = s->opt_store,
                                 .permalink_engine = links,
                                 .jwt_secret = s->jwt_secret,
                                 .user_lookup = s->user_lookup,
                                 .scope = scope,
                                 .spent_renders = *spent};
      (page.*handler)(ctx);
    });
  };
  // These three are registered directly, while the routes below are returned for the caller to
  // register, together with the not-found handler.
  routes.get("/sitemap.xml", bind(&FrontController::Sitemap));
  routes.get("/sitemap/{name:string}", bind(&FrontController::SitemapPart));
  routes.get("/robots.txt", bind(&FrontController::RobotsTxt));
  return {
      .routes =
          {
              {"/", bind(&FrontController::Index)},
              {"/feed", bind(&FrontController::Feed)},
              {"/feed/", bind(&FrontController::Feed)},
              {"/rss", bind(&FrontController::Feed)},
              {"/rss.xml", bind(&FrontController::Feed)},
              {"/posts/{slug:string}", bind(&FrontController::Post)},
              {"/archives/{id:uint}", bind(&FrontController::PostByID)},
              {"/{year:uint}/{month:uint}/{day:uint}/{slug:string}", bind(&FrontController::Post)},
              {"/{year:uint}/{month:uint}/{slug:string}", bind(&FrontController::Post)},
              {"/category", bind(&FrontController::CategoryRoot)},
              {"/category/{slug:string}", bind(&FrontController::Category)},
              {"/tag/{slug:string}", bind(&FrontController::Tag)},
              {"/search", bind(&FrontController::Search), /*rate_limited=*/true},
              {"/{base:string}/{slug:string}", bind(&FrontController::DynamicArchive)},
              {"/{slug:string}", bind(&FrontController::ResolveSlug)},
              // Longer permalinks and page chains; a miss reaches the 404 handler.
              {"/{rest:path}", bind(&FrontController::ResolvePath)},
          },
      .not_found = bind(&FrontController::HandleNotFound),
      .renders_inline =
          [s](http::Context&) {
            // An inline page runs on the I/O thread, where waiting would hold up other
            // connections. It therefore needs a free share of the pool and no listener on the page
            // hooks. The share may be taken before the scope opens, which is why the binding asks
            // for it with kIfFree.
            return s->db.ReadDB().scope_share_free() &&
                   (s->theme_mgr == nullptr || !s->theme_mgr->Bridge()->PageHooksListened());
          },
  };
}

}  // namespace nabix::front
