/*
 * Turns HTTP requests on posts into calls of content::Service and its results into JSON replies:
 * listing, reading, creating, updating, deleting, revisions, preview and translation.
 * RegisterPostRoutes builds one PostController, which all the route lambdas share; a handler
 * checks the path ids, then the body, then calls the service, and maps an error to a status before
 * it serialises the result. Create and Update both read their body through ReadPostInput, which
 * parses it and also slices the document and meta out of the raw text with RawJSONMember, so that
 * parsing does not alter them. Translate hands the service an EngineTranslator, a per-request
 * object that lends it the AI engine. Handlers write no controller state, so what they share is
 * the service, the engine and the translate function.
 */
#include "internal/web/controllers/admin/post_controller.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "internal/ai/engine.h"
#include "internal/platform/http/bind.h"
#include "internal/platform/http/context.h"
#include "internal/platform/json/json.h"
#include "internal/platform/log/log.h"
#include "internal/platform/text/text.h"
#include "internal/platform/timefmt/timefmt.h"
#include "internal/web/middlewares/auth.h"
#include "internal/web/paging.h"
#include "internal/web/reply.h"

namespace nabix::admin {
namespace {

using OrderedJSON = nlohmann::ordered_json;
namespace reply = web::reply;

// Used by ReadListQuery for the full and the summary list alike, so a change here moves both.
constexpr web::PageRule kListPages{.default_size = 10, .max_size = 100, .all_size = 500};

constexpr std::string_view kMsgInvalidID = "Invalid post ID";
constexpr std::string_view kMsgInvalidBody = "Invalid request body";
constexpr std::string_view kMsgNotFound = "Post not found";
constexpr std::string_view kMsgCompile = "Content compilation error";
constexpr std::string_view kMsgCircular = "无法将页面设置为自身或其子页面的子级";

// Looks at the kind alone, so it also matches a more specific error that carries this kind.
// Handlers with a special answer for such an error must test for it first, as Rollback does with
// ErrRevisionNotFound.
bool NotFound(const Error& err) { return err.kind() == errors::Kind::kNotFound; }

// 500 with the operation's failure message and the cause, and one log line.
void Fail(http::Context& ctx, std::string_view message, const Error& err) {
  log::Printf("[Post] {}: {}", message, err);
  reply::MessageWithError(ctx, 500, message, err);
}

// Builds the query for List and ListSummary, so the same parameters filter both. Nothing is
// refused here; lang and status are passed on exactly as the request gives them.
content::PostListQuery ReadListQuery(http::Context& ctx) {
  content::PostListQuery q;
  q.page = web::PageOf(ctx, kListPages);
  // Assigned only when not empty, so that a missing `type` leaves the default of PostListQuery in
  // place instead of overwriting it with an empty text.
  if (std::string type = ctx.query("type"); !type.empty()) q.type = std::move(type);
  q.lang = ctx.query("lang");
  q.status = ctx.query("status");
  q.keyword = text::TrimSpace(ctx.query("keyword"));
  // `search` is a second name for `keyword` and counts only when `keyword` is blank after
  // trimming: "keyword=%20&search=go" looks for "go", while "keyword=a&search=go" looks for "a".
  if (q.keyword.empty()) q.keyword = text::TrimSpace(ctx.query("search"));
  return q;
}

// An unset time becomes JSON null, so the key stays in the item and clients can tell "no date"
// from a date.
OrderedJSON TimeJSON(const std::optional<timefmt::Time>& t) {
  if (!t) return nullptr;
  return timefmt::FormatRFC3339Nano(*t);
}

// A summary item: no document, HTML or meta; terms with four keys filled.
OrderedJSON SummaryItem(const models::Post& p) {
  // Stays null when the post's terms are unset; a post whose terms are set but empty gets []
  // instead.
  OrderedJSON terms = nullptr;
  if (p.terms) {
    terms = OrderedJSON::array();
    for (const models::Term& t : *p.terms) {
      models::Term brief{.id = t.id, .taxonomy = t.taxonomy, .name = t.name, .slug = t.slug};
      terms.push_back(models::ToJSON(brief));
    }
  }
  // An ordered object keeps the order of insertion, so the order of the assignments below is the
  // order of the keys in the reply.
  OrderedJSON out = OrderedJSON::object();
  out["id"] = p.id;
  out["uuid"] = p.uuid;
  out["type"] = p.type;
  out["title"] = p.title;
  out["slug"] = p.slug;
  out["excerpt"] = p.excerpt;
  out["status"] = p.status;
  out["lang"] = p.lang;
  out["translation_group_id"] = p.translation_group_id;
  out["author_id"] = p.author_id;
  out["parent_id"] = p.parent_id ? OrderedJSON(*p.parent_id) : OrderedJSON(nullptr);
  out["menu_order"] = p.menu_order;
  out["published_at"] = TimeJSON(p.published_at);
  out["created_at"] = timefmt::FormatRFC3339Nano(p.created_at);
  out["updated_at"] = timefmt::FormatRFC3339Nano(p.updated_at);
  out["permalink"] = p.permalink;
  out["terms"] = std::move(terms);
  return out;
}

// The body of a create or update, as Go decodes PostUpsertRequest.
Error ReadPostInput(http::Context& ctx, content::PostInput& in) {
  // The raw text is needed beside the parsed body: the document and meta are cut out of it further
  // down.
  Result<std::string> raw = ctx.body();
  if (!raw.ok()) return raw.error();
  // The document member may nest as deep as a document may (the body adds
  // one level); the other members are read at their top level, and meta is
  // parsed again within the record limit.
  Result<nlohmann::json> body = ctx.bind_json(json::kMaxDocumentDepth + 1);
  if (!body.ok()) return body.error();
  // Members of simple type are read in one chain and checked once after it. `in` may be partly
  // filled when an error is returned, so callers must drop it then, as Create and Update do.
  http::JsonFields f(*body);
  f.get("translation_group_id", in.translation_group_id)
      .get("lang", in.lang)
      .get("type", in.type)
      .get("status", in.status)
      .get("title", in.title)
      .get("slug", in.slug)
      .get("excerpt", in.excerpt)
      .get("content_raw", in.body.content_raw)
      .get("content_html", in.body.content_html)
      .get("parent_id", in.parent_id)
      .get("menu_order", in.menu_order);
  if (Error err = f.error(); err) return err;
  // The document is kept byte for byte as sent.
  if (f.find("content_json") != nullptr) {
    // Dumping the parsed value would change it: nlohmann::json sorts keys and drops spacing, so
    // {"b":1, "a":2} would come back as {"a":2,"b":1}. The dump is only the fallback for when the
    // slice cannot be found. An explicit null is not skipped, unlike for the members below, and is
    // kept as the text null.
    std::optional<std::string_view> doc = RawJSONMember(*raw, "content_json");
    in.body.content_json = doc ? std::string(*doc) : f.find("content_json")->dump();
  }
  // A missing or null meta leaves in.meta as it was; any other value that is not an object is an
  // error.
  if (const nlohmann::json* meta = f.find("meta"); meta != nullptr && !meta->is_null()) {
    if (!meta->is_object())
      return errors::Errorf("meta: cannot unmarshal {} into an object", meta->type_name());
    // Meta is read again from the raw text because the parsed body has already lost the order of
    // its keys, which the ordered value can hold.
    std::optional<std::string_view> text = RawJSONMember(*raw, "meta");
    if (!text) return errors::New("meta: unreadable");
    // Written back by walkers that recurse: held to the record limit.
    if (Result<nlohmann::json> check = json::Parse(*text); !check.ok()) return check.error();
    Result<OrderedJSON> ordered = models::RawJSONValue(*text);
    if (!ordered.ok()) return ordered.error();
    in.meta = std::move(*ordered);
  }
  if (const nlohmann::json* ids = f.find("term_ids"); ids != nullptr && !ids->is_null()) {
    if (!ids->is_array()) return errors::New("term_ids: cannot unmarshal into a list");
    // Creates the list before filling it, so an empty array gives a list that is set but empty,
    // while a missing or null term_ids leaves it unset. The service can thus tell "no terms" from
    // "not mentioned".
    in.term_ids.emplace();
    for (const nlohmann::json& v : *ids) {
      // Accepts whole numbers from 0 up, whether the parser holds them as unsigned or signed. 7
      // passes; -1, 1.5, 7.0 and "7" fail, and one bad id refuses the whole body.
      if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<int64_t>() >= 0)) {
        return errors::New("term_ids: each id must be an unsigned integer");
      }
      in.term_ids->push_back(static_cast<int64_t>(v.get<uint64_t>()));
    }
  }
  if (const nlohmann::json* at = f.find("published_at"); at != nullptr && !at->is_null()) {
    if (!at->is_string()) return errors::New("published_at: cannot unmarshal into a time");
    // Only text in RFC 3339 form is taken, such as "2024-05-01T08:00:00Z"; an empty text is parsed
    // like any other and not treated as absent.
    Result<timefmt::Time> t = timefmt::Parse(timefmt::kRFC3339, at->get<std::string>());
    if (!t.ok()) return t.error();
    in.published_at = *t;
  }
  return {};
}

// Tells the service who saves and under which host. Without a signed-in user the id is 0; the host
// is copied, so the result does not depend on the request's buffers.
content::SaveOrigin OriginOf(const http::Context& ctx) {
  const middlewares::JWTClaims* user = middlewares::CurrentUser(ctx);
  return {.user_id = user != nullptr ? user->user_id : 0, .host = std::string(ctx.host())};
}

// The AI path of a translation over the engine, on the request's cancel
// context, so that a client that leaves stops the model calls.
class EngineTranslator : public content::PostTranslator {
 public:
  // Keeps a reference to the function and to the request, so the object must not outlive the
  // handler call that creates it.
  EngineTranslator(ai::Engine* engine, const TranslateFunc& translate, http::Context& ctx)
      : engine_(engine), translate_(translate), ctx_(ctx) {}

  // The engine alone decides. A translate function does not count: with a null engine this is
  // false even when one is set.
  bool Enabled() const override { return engine_ != nullptr && engine_->IsEnabled(); }

  Result<content::MachineTranslation> Translate(const content::TranslationSource& source,
                                                const std::string& target_lang) const override {
    const ctx::Context& cancel = ctx_.cancel_context();
    // A translate function, when set, takes the place of the engine and receives the whole source;
    // otherwise the engine's translator gets the fields one by one. engine_ is not checked for
    // null here, so callers should ask Enabled() first.
    Result<ai::TranslationResult> r =
        translate_
            ? translate_(cancel, source, target_lang)
            : ai::Translator{engine_}.TranslatePostContent(
                  cancel, source.lang, target_lang, source.title, source.excerpt, source.document);
    // The error goes back unchanged, because PostController::Translate later chooses its answer by
    // the error's kind and message.
    if (!r.ok()) return r.error();
    return content::MachineTranslation{.title = std::move(r->translated_title),
                                       .slug = std::move(r->translated_slug),
                                       .excerpt = std::move(r->translated_excerpt),
                                       .document = std::move(r->translated_content_node)};
  }

 private:
  ai::Engine* const engine_;
  const TranslateFunc& translate_;
  http::Context& ctx_;
};

// One instance serves all post routes. Its members are set in the constructor and not written by
// the handlers; everything that belongs to a request lives in locals.
class PostController {
 public:
  PostController(content::Service& content, ai::Engine* ai, TranslateFunc translate)
      : content_(content), ai_(ai), translate_(std::move(translate)) {}

  void List(http::Context& ctx);
  void ListSummary(http::Context& ctx);
  void Get(http::Context& ctx);
  void Create(http::Context& ctx);
  void Update(http::Context& ctx);
  void Delete(http::Context& ctx);
  void Revisions(http::Context& ctx);
  void CreateRevision(http::Context& ctx);
  void Rollback(http::Context& ctx);
  void PreviewHTML(http::Context& ctx);
  void Translate(http::Context& ctx);

 private:
  // Borrowed, like the engine below: both must outlive the routes, since the controller lives as
  // long as the lambdas that hold it.
  content::Service& content_;
  ai::Engine* const ai_;
  // The controller's own copy. Each EngineTranslator refers to it, which holds because the
  // controller outlives its handler calls.
  const TranslateFunc translate_;
};

void PostController::List(http::Context& ctx) {
  const content::PostListQuery q = ReadListQuery(ctx);
  content::PostListPage page;
  if (Error err = content_.ListPosts(q, page); err) {
    // One service call both counts and reads; count_failed tells which of the two steps the error
    // came from, and so picks the message.
    return Fail(ctx, page.count_failed ? "Failed to count posts" : "Failed to list posts", err);
  }
  OrderedJSON items = OrderedJSON::array();
  for (const models::Post& p : page.posts) {
    // Serialising a full post can fail. A single failing post turns the whole page into a 500
    // rather than being left out, so `total` and the items never disagree silently.
    Result<OrderedJSON> j = models::ToJSON(p);
    if (!j.ok()) return Fail(ctx, "Failed to list posts", j.error());
    items.push_back(std::move(*j));
  }
  web::ReplyPage(ctx, q.page, page.total, std::move(items));
}

// Same filters and paging as List, but SummaryItem reports no error, so after the query there is
// no further failure branch.
void PostController::ListSummary(http::Context& ctx) {
  const content::PostListQuery q = ReadListQuery(ctx);
  content::PostListPage page;
  if (Error err = content_.ListPostSummaries(q, page); err) {
    return Fail(ctx, page.count_failed ? "Failed to count posts" : "Failed to list post summaries",
                err);
  }
  OrderedJSON items = OrderedJSON::array();
  for (const models::Post& p : page.posts) items.push_back(SummaryItem(p));
  web::ReplyPage(ctx, q.page, page.total, std::move(items));
}

void PostController::Get(http::Context& ctx) {
  std::optional<uint64_t> id = ctx.param_uint("id");
  if (!id) return reply::Message(ctx, 400, kMsgInvalidID);
  Result<content::PostView> view = content_.Get(static_cast<int64_t>(*id));
  // Tested before the general failure so that an unknown id is a plain 404 without the log line
  // that Fail writes.
  if (!view.ok() && NotFound(view.error())) return reply::Message(ctx, 404, kMsgNotFound);
  if (!view.ok()) return Fail(ctx, "Failed to read post", view.error());
  OrderedJSON translations = OrderedJSON::array();
  for (const content::TranslationBrief& s : view->translations) {
    translations.push_back(
        OrderedJSON{{"id", s.id}, {"lang", s.lang}, {"title", s.title}, {"slug", s.slug}});
  }
  Result<OrderedJSON> j = models::ToJSON(view->post);
  if (!j.ok()) return Fail(ctx, "Failed to read post", j.error());
  // The source text and the translations stand beside the post, not inside it. The post is
  // serialised before this point, so moving content_raw out of the view takes nothing from it.
  reply::OK(ctx, OrderedJSON{{"post", std::move(*j)},
                             {"content_raw", std::move(view->content_raw)},
                             {"translations", std::move(translations)}});
}

void PostController::Create(http::Context& ctx) {
  content::PostInput in;
  if (Error err = ReadPostInput(ctx, in); err)
    return reply::MessageWithError(ctx, 400, kMsgInvalidBody, err);
  Result<models::Post> post = content_.Create(in, OriginOf(ctx));
  if (!post.ok()) {
    const Error& err = post.error();
    // The missing title is tested before the kind, so it keeps its own message whatever kind it
    // carries. Other invalid input is answered as a compile error with its cause; what remains is
    // a logged 500.
    if (errors::Is(err, content::ErrTitleRequired))
      return reply::Message(ctx, 400, "Title is required");
    if (err.kind() == errors::Kind::kInvalid)
      return reply::MessageWithError(ctx, 400, kMsgCompile, err);
    return Fail(ctx, "Failed to save post", err);
  }
  Result<OrderedJSON> j = models::ToJSON(*post);
  if (!j.ok()) return Fail(ctx, "Failed to save post", j.error());
  reply::OKMessage(ctx, "Post created successfully", std::move(*j));
}

// Both the id and the body are checked before the service is called, so a malformed body for an
// unknown post gives 400, not 404.
void PostController::Update(http::Context& ctx) {
  std::optional<uint64_t> id = ctx.param_uint("id");
  if (!id) return reply::Message(ctx, 400, kMsgInvalidID);
  content::PostInput in;
  if (Error err = ReadPostInput(ctx, in); err)
    return reply::MessageWithError(ctx, 400, kMsgInvalidBody, err);
  Result<models::Post> post = content_.Update(static_cast<int64_t>(*id), in, OriginOf(ctx));
  if (!post.ok()) {
    const Error& err = post.error();
    if (NotFound(err)) return reply::Message(ctx, 404, kMsgNotFound);
    // Must come before the kind test below, or a circular parent of kind kInvalid would be
    // answered as a compile error.
    if (errors::Is(err, content::ErrCircularParent)) return reply::Message(ctx, 400, kMsgCircular);
    if (err.kind() == errors::Kind::kInvalid)
      return reply::MessageWithError(ctx, 400, kMsgCompile, err);
    return Fail(ctx, "Failed to update post", err);
  }
  Result<OrderedJSON> j = models::ToJSON(*post);
  if (!j.ok()) return Fail(ctx, "Failed to update post", j.error());
  reply::OKMessage(ctx, "Post updated successfully", std::move(*j));
}

void PostController::Delete(http::Context& ctx) {
  std::optional<uint64_t> id = ctx.param_uint("id");
  if (!id) return reply::Message(ctx, 400, kMsgInvalidID);
  if (Error err = content_.Delete(static_cast<int64_t>(*id)); err) {
    if (NotFound(err)) return reply::Message(ctx, 404, kMsgNotFound);
    return Fail(ctx, "Failed to delete post", err);
  }
  reply::Message(ctx, 200, "Post deleted successfully");
}

void PostController::Revisions(http::Context& ctx) {
  std::optional<uint64_t> id = ctx.param_uint("id");
  if (!id) return reply::Message(ctx, 400, kMsgInvalidID);
  Result<std::vector<content::RevisionItem>> revs = content_.Revisions(static_cast<int64_t>(*id));
  if (!revs.ok()) return Fail(ctx, "Failed to query revisions", revs.error());
  OrderedJSON items = OrderedJSON::array();
  // Taken by mutable reference so that each summary can be moved out; the list is not used again.
  // Items describe a revision without its content.
  for (content::RevisionItem& r : *revs) {
    items.push_back(OrderedJSON{{"id", r.id},
                                {"post_id", r.post_id},
                                {"summary", std::move(r.summary)},
                                {"created_at", timefmt::FormatRFC3339Nano(r.created_at)}});
  }
  reply::OK(ctx, std::move(items));
}

// Reads no body: the post id is all the service is given for the snapshot.
void PostController::CreateRevision(http::Context& ctx) {
  std::optional<uint64_t> id = ctx.param_uint("id");
  if (!id) return reply::Message(ctx, 400, kMsgInvalidID);
  Result<models::PostRevision> rev = content_.CreateRevision(static_cast<int64_t>(*id));
  if (!rev.ok() && NotFound(rev.error())) return reply::Message(ctx, 404, kMsgNotFound);
  if (!rev.ok()) return Fail(ctx, "Failed to create revision", rev.error());
  Result<OrderedJSON> j = models::ToJSON(*rev);
  if (!j.ok()) return Fail(ctx, "Failed to create revision", j.error());
  reply::OKMessage(ctx, "Revision snapshot created", std::move(*j));
}

void PostController::Rollback(http::Context& ctx) {
  std::optional<uint64_t> id = ctx.param_uint("id");
  if (!id) return reply::Message(ctx, 400, kMsgInvalidID);
  std::optional<uint64_t> rev_id = ctx.param_uint("rev_id");
  if (!rev_id) return reply::Message(ctx, 400, "Invalid revision ID");
  Result<models::Post> post =
      content_.Rollback(static_cast<int64_t>(*id), static_cast<int64_t>(*rev_id));
  if (!post.ok()) {
    const Error& err = post.error();
    // Tested before NotFound, which would otherwise be able to claim a missing revision and report
    // the post as missing.
    if (errors::Is(err, content::ErrRevisionNotFound))
      return reply::Message(ctx, 404, "Revision not found");
    if (NotFound(err)) return reply::Message(ctx, 404, kMsgNotFound);
    // The stored revision, not the request, is at fault.
    if (err.kind() == errors::Kind::kInvalid)
      return Fail(ctx, "Failed to compile revision content", err);
    return Fail(ctx, "Rollback failed", err);
  }
  Result<OrderedJSON> j = models::ToJSON(*post);
  if (!j.ok()) return Fail(ctx, "Rollback failed", j.error());
  reply::OKMessage(ctx, "Rollback successful", std::move(*j));
}

void PostController::PreviewHTML(http::Context& ctx) {
  Result<nlohmann::json> body = ctx.bind_json();
  std::string html, lang, title;
  // The `||` matters: *body is reached only when the parse succeeded. `lang` and `title` do not
  // influence the reply, but an error in reading them still refuses the request.
  if (!body.ok() || http::JsonFields(*body)
                        .get("content_html", html)
                        .get("lang", lang)
                        .get("title", title)
                        .error()) {
    return reply::Message(ctx, 400, kMsgInvalidBody);
  }
  // Without a theme manager the HTML is answered as sent; with one, the
  // theme routes evaluate it.
  reply::OK(ctx, OrderedJSON{{"evaluated_html", html}});
}

void PostController::Translate(http::Context& ctx) {
  std::optional<uint64_t> id = ctx.param_uint("id");
  if (!id) return reply::Message(ctx, 400, kMsgInvalidID);
  // Shared by two branches: a body that cannot be read, and a target language that the service
  // itself rejects as missing. The client sees the same text for both.
  constexpr std::string_view kMsgTargetRequired = "Target language is required";
  Result<nlohmann::json> body = ctx.bind_json();
  std::string target;
  if (!body.ok() || http::JsonFields(*body).get("target_lang", target).error()) {
    return reply::Message(ctx, 400, kMsgTargetRequired);
  }
  // Lives on the stack for this one call; the service gets only a pointer to it and must be done
  // with it when CreateTranslation returns.
  const EngineTranslator translator(ai_, translate_, ctx);
  Result<models::Post> draft =
      content_.CreateTranslation(static_cast<int64_t>(*id), target, &translator, OriginOf(ctx));
  if (!draft.ok()) {
    const Error& err = draft.error();
    if (errors::Is(err, content::ErrTargetLangRequired))
      return reply::Message(ctx, 400, kMsgTargetRequired);
    if (NotFound(err)) return reply::Message(ctx, 404, "Source post not found");
    if (errors::Is(err, content::ErrTranslationExists)) {
      return reply::Message(
          ctx, 400,
          fmt::format("Translation for language '{}' already exists in this group", target));
    }
    // An unavailable translation is answered with the cause in the message itself, so the client
    // can show it. It does not go through Fail and so writes no log line here.
    if (err.kind() == errors::Kind::kUnavailable) {
      return reply::MessageWithError(ctx, 500, "AI 翻译失败: " + err.message(), err);
    }
    return Fail(ctx, "Failed to create translation draft", err);
  }
  Result<OrderedJSON> j = models::ToJSON(*draft);
  if (!j.ok()) return Fail(ctx, "Failed to create translation draft", j.error());
  reply::OKMessage(ctx, "Translation draft created successfully", std::move(*j));
}

// ---- The raw text of one member ----

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  // Equals s.size() when only spaces were left, so callers compare the index with the size before
  // they read a byte.
  return i;
}

// `i` at an opening quote: the index after the closing one; npos when the
// string does not end.
size_t SkipString(std::string_view s, size_t i) {
  // The first ++i steps over the opening quote, which would otherwise be taken for the closing
  // one.
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// `i` at the first byte of a value: the index after it; npos when it does
// not end. Nesting is counted, not recursed into.
size_t SkipValue(std::string_view s, size_t i) {
  if (i >= s.size()) return std::string_view::npos;
  if (s[i] == '"') return SkipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    size_t depth = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (c == '"') {
        // Strings are passed over whole, keys included, so brackets inside text do not change the
        // depth.
        i = SkipString(s, i);
        if (i == std::string_view::npos) return i;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        // The opening bracket has already raised the depth to 1, so it cannot fall below 0. For
        // {"a":[1,2]} it goes 1, 2, 1, 0 and the result is 11, the text's length. Both kinds of
        // bracket share one counter and their pairing is not checked; this finds an end and does
        // not validate.
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return std::string_view::npos;
  }
  // Numbers, true, false and null have no closing mark, so they run up to a separator, a closing
  // bracket or a space. Reaching the end of the text also ends them and gives s.size(), not npos.
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' && s[i] != '\t' &&
         s[i] != '\n' && s[i] != '\r') {
    ++i;
  }
  return i;
}

}  // namespace

// Walks the top-level members and returns a view into `body`, which must outlive it. For
// {"a":1,"meta":{"x":2}} and the key meta, the key spans 7 to 12, the value starts at 14 and ends
// before 21, giving {"x":2}. A member of the same name deeper down is not seen, because SkipValue
// jumps over each value whole.
std::optional<std::string_view> RawJSONMember(std::string_view body, std::string_view key) {
  size_t i = SkipSpace(body, 0);
  if (i >= body.size() || body[i] != '{') return std::nullopt;
  // Overwritten by each match rather than returned at once, so the last of several equal keys
  // wins.
  std::optional<std::string_view> found;
  i = SkipSpace(body, i + 1);
  while (i < body.size() && body[i] == '"') {
    const size_t key_end = SkipString(body, i);
    if (key_end == std::string_view::npos) return std::nullopt;
    const std::string_view raw_key = body.substr(i, key_end - i);
    // The cheap comparison for keys written without escapes: the raw key carries two quotes, so
    // meta must be 6 bytes long here.
    bool match = raw_key.size() == key.size() + 2 && raw_key.substr(1, key.size()) == key;
    if (!match && raw_key.find('\\') != std::string_view::npos) {
      Result<nlohmann::json> decoded = json::Parse(raw_key);
      match = decoded.ok() && decoded->is_string() && decoded->get<std::string>() == key;
    }
    i = SkipSpace(body, key_end);
    if (i >= body.size() || body[i] != ':') return std::nullopt;
    i = SkipSpace(body, i + 1);
    const size_t value_end = SkipValue(body, i);
    if (value_end == std::string_view::npos) return std::nullopt;
    if (match) found = body.substr(i, value_end - i);
    i = SkipSpace(body, value_end);
    // Moves to the next key. After the last member `i` stands at the closing brace, which is not a
    // quote, so the loop ends; whatever follows is not looked at.
    if (i < body.size() && body[i] == ',') i = SkipSpace(body, i + 1);
  }
  return found;
}

void RegisterPostRoutes(http::Routes& admin, const PostServices& services) {
  // Each lambda captures the shared pointer by copy, so the controller lives as long as any of its
  // routes does and needs no other owner.
  auto c = std::make_shared<PostController>(services.content, services.ai, services.translate);
  admin.get("/posts", [c](http::Context& ctx) { c->List(ctx); });
  admin.get("/posts/summary", [c](http::Context& ctx) { c->ListSummary(ctx); });
  admin.post("/posts", [c](http::Context& ctx) { c->Create(ctx); });
  // When the theme routes answer the preview, this path is left to them and not registered here.
  if (!services.theme_answers_preview) {
    admin.post("/posts/preview-html", [c](http::Context& ctx) { c->PreviewHTML(ctx); });
  }
  admin.get("/posts/{id:uint}", [c](http::Context& ctx) { c->Get(ctx); });
  admin.put("/posts/{id:uint}", [c](http::Context& ctx) { c->Update(ctx); });
  admin.del("/posts/{id:uint}", [c](http::Context& ctx) { c->Delete(ctx); });
  admin.get("/posts/{id:uint}/revisions", [c](http::Context& ctx) { c->Revisions(ctx); });
  admin.post("/posts/{id:uint}/revisions", [c](http::Context& ctx) { c->CreateRevision(ctx); });
  admin.post("/posts/{id:uint}/revisions/{rev_id:uint}/rollback",
             [c](http::Context& ctx) { c->Rollback(ctx); });
  // Unmarked: the model calls block a request worker for as long as they
  // take, never one of the compute threads.
  admin.post("/posts/{id:uint}/translate", [c](http::Context& ctx) { c->Translate(ctx); });
}

}  // namespace nabix::admin
