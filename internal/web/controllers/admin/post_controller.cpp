#include "internal/web/controllers/admin/post_controller.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/bus/eventbus/eventbus.h"
#include "internal/database/fts.h"
#include "internal/database/mapper.h"
#include "internal/platform/http/bind.h"
#include "internal/platform/http/context.h"
#include "internal/platform/json/json.h"
#include "internal/platform/text/text.h"
#include "internal/platform/timefmt/timefmt.h"
#include "internal/platform/uuid/uuid.h"
#include "internal/web/middlewares/auth.h"
#include "internal/web/reply.h"

namespace nabix::controllers {
namespace {

using OrderedJSON = nlohmann::ordered_json;
namespace reply = web::reply;

constexpr int kDefaultPageSize = 10;
constexpr int kMaxPageSize = 100;
constexpr int kAllPageSize = 500;
constexpr size_t kRevisionSummaryRunes = 60;

constexpr std::string_view kMsgInvalidID = "Invalid post ID";
constexpr std::string_view kMsgInvalidBody = "Invalid request body";
constexpr std::string_view kMsgNotFound = "Post not found";
constexpr std::string_view kMsgCompile = "Content compilation error";
constexpr std::string_view kMsgCircular = "无法将页面设置为自身或其子页面的子级";

void Page(http::Context& ctx, int64_t total, int64_t page, int64_t page_size, OrderedJSON items) {
  reply::OK(
      ctx,
      OrderedJSON{
          {"total", total}, {"page", page}, {"page_size", page_size}, {"items", std::move(items)}});
}

// ---- Lists ----

struct ListQuery {
  int64_t page = 1;
  int64_t page_size = kDefaultPageSize;
  std::string type;
  // The condition and its values; the SQL text is fixed, only values vary.
  std::string where;
  std::vector<db::Arg> args;
  std::string order;
};

ListQuery ReadListQuery(http::Context& ctx) {
  ListQuery q;
  std::optional<int64_t> page = text::Atoi(ctx.query("page"));
  q.page = page && *page > 0 ? *page : 1;
  std::optional<int64_t> size = text::Atoi(ctx.query("page_size"));
  q.page_size = size && *size >= 1 && *size <= kMaxPageSize ? *size : kDefaultPageSize;
  if (text::ParseBool(ctx.query("all")).value_or(false)) {
    q.page = 1;
    q.page_size = kAllPageSize;
  }
  q.type = ctx.query("type");
  if (q.type.empty()) q.type = "post";
  q.where = "type = ?";
  q.args.emplace_back(q.type);
  if (std::string lang = ctx.query("lang"); !lang.empty()) {
    q.where += " AND lang = ?";
    q.args.emplace_back(lang);
  }
  if (std::string status = ctx.query("status"); !status.empty()) {
    q.where += " AND status = ?";
    q.args.emplace_back(status);
  }
  std::string keyword = text::TrimSpace(ctx.query("keyword"));
  if (keyword.empty()) keyword = text::TrimSpace(ctx.query("search"));
  if (!keyword.empty()) {
    const std::string pattern = "%" + db::EscapeLike(keyword) + "%";
    q.where += " AND (title LIKE ? ESCAPE '\\' OR slug LIKE ? ESCAPE '\\')";
    q.args.emplace_back(pattern);
    q.args.emplace_back(pattern);
  }
  q.order = q.type == "page" ? "menu_order ASC, created_at DESC" : "created_at DESC";
  return q;
}

Result<int64_t> CountPosts(db::Handle& h, const ListQuery& q) {
  return h.QueryIntArgs("SELECT COUNT(*) FROM posts WHERE " + q.where, q.args);
}

Result<std::vector<models::Post>> PagePosts(db::Handle& h, const ListQuery& q,
                                            std::string_view columns) {
  std::vector<db::Arg> args = q.args;
  args.emplace_back(q.page_size);
  args.emplace_back(q.page_size * (q.page - 1));
  const std::string sql = std::string("SELECT ") + std::string(columns) + " FROM posts WHERE " +
                          q.where + " ORDER BY " + q.order + " LIMIT ? OFFSET ?";
  std::vector<models::Post> posts;
  if (Error err = db::internal::ScanAll(h, db::BindArgs(sql, args), posts); err) return err;
  if (Error err = db::LoadTerms(h, posts); err) return err;
  return posts;
}

OrderedJSON TimeJSON(const std::optional<timefmt::Time>& t) {
  if (!t) return nullptr;
  return timefmt::FormatRFC3339Nano(*t);
}

// A summary item: no document, HTML or meta; terms with four keys filled.
OrderedJSON SummaryItem(const models::Post& p) {
  OrderedJSON terms = nullptr;
  if (p.terms) {
    terms = OrderedJSON::array();
    for (const models::Term& t : *p.terms) {
      models::Term brief{.id = t.id, .taxonomy = t.taxonomy, .name = t.name, .slug = t.slug};
      terms.push_back(models::ToJSON(brief));
    }
  }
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

// ---- Save ----

// The body of a create or update, as Go decodes PostUpsertRequest.
struct UpsertRequest {
  std::string translation_group_id, lang, type, status, title, slug, excerpt;
  PostBody body;
  std::optional<OrderedJSON> meta;  // an object; nullopt when absent or null
  bool term_ids_sent = false;
  std::vector<int64_t> term_ids;
  std::optional<timefmt::Time> published_at;
  bool parent_sent = false;  // present and not null
  uint64_t parent_id = 0;
  std::optional<int64_t> menu_order;
};

Error ReadUpsert(http::Context& ctx, UpsertRequest& in) {
  Result<std::string> raw = ctx.body();
  if (!raw.ok()) return raw.error();
  // The document member may nest as deep as a document may (the body adds
  // one level); the other members are read at their top level, and meta is
  // parsed again within the record limit.
  Result<nlohmann::json> body = ctx.bind_json(json::kMaxDocumentDepth + 1);
  if (!body.ok()) return body.error();
  http::JsonFields f(*body);
  std::optional<uint64_t> parent;
  f.get("translation_group_id", in.translation_group_id)
      .get("lang", in.lang)
      .get("type", in.type)
      .get("status", in.status)
      .get("title", in.title)
      .get("slug", in.slug)
      .get("excerpt", in.excerpt)
      .get("content_raw", in.body.content_raw)
      .get("content_html", in.body.content_html)
      .get("parent_id", parent)
      .get("menu_order", in.menu_order);
  if (Error err = f.error(); err) return err;
  if (parent) {
    in.parent_sent = true;
    in.parent_id = *parent;
  }
  // The document is kept byte for byte as sent.
  if (f.find("content_json") != nullptr) {
    std::optional<std::string_view> doc = RawJSONMember(*raw, "content_json");
    in.body.content_json = doc ? std::string(*doc) : f.find("content_json")->dump();
  }
  if (const nlohmann::json* meta = f.find("meta"); meta != nullptr && !meta->is_null()) {
    if (!meta->is_object())
      return errors::Errorf("meta: cannot unmarshal {} into an object", meta->type_name());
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
    in.term_ids_sent = true;
    for (const nlohmann::json& v : *ids) {
      if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<int64_t>() >= 0)) {
        return errors::New("term_ids: each id must be an unsigned integer");
      }
      in.term_ids.push_back(static_cast<int64_t>(v.get<uint64_t>()));
    }
  }
  if (const nlohmann::json* at = f.find("published_at"); at != nullptr && !at->is_null()) {
    if (!at->is_string()) return errors::New("published_at: cannot unmarshal into a time");
    Result<timefmt::Time> t = timefmt::Parse(timefmt::kRFC3339, at->get<std::string>());
    if (!t.ok()) return t.error();
    in.published_at = *t;
  }
  return {};
}

// Stored meta as an object; anything else (null, a list, bad text) is {}.
OrderedJSON StoredMeta(const models::JSONB& meta) {
  if (meta.IsNullOrEmpty()) return OrderedJSON::object();
  Result<OrderedJSON> v = models::RawJSONValue(meta.raw);
  if (!v.ok() || !v->is_object()) return OrderedJSON::object();
  return std::move(*v);
}

void MergeMeta(OrderedJSON& meta, const OrderedJSON& sent) {
  for (const auto& [key, value] : sent.items()) meta[key] = value;
}

// "POST_BEFORE_SAVE": plugins may replace the excerpt and the HTML with
// non-empty text and the meta with an object; the title is theirs to read.
void RunSaveHook(plugin::Hooks* hooks, const std::string& title, std::string& excerpt,
                 std::string& html, OrderedJSON& meta) {
  if (hooks == nullptr) return;
  json::Value payload = json::Value::object();
  payload["title"] = title;
  payload["excerpt"] = excerpt;
  payload["content_html"] = html;
  payload["meta"] = json::Value::parse(json::MarshalOrdered(meta));
  (void)hooks->TriggerHook("POST_BEFORE_SAVE", payload);  // a failing plugin never stops a save
  if (!payload.is_object()) return;
  if (auto it = payload.find("excerpt");
      it != payload.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
    excerpt = it->get<std::string>();
  }
  if (auto it = payload.find("content_html");
      it != payload.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
    html = it->get<std::string>();
  }
  if (auto it = payload.find("meta"); it != payload.end() && it->is_object()) {
    // Text a script wrote may hold invalid UTF-8: replaced, never thrown on.
    meta = OrderedJSON::parse(it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
}

// Links the post to the terms of `ids` that exist; the terms linked.
// A failing load counts as none found.
Result<std::vector<models::Term>> LinkTerms(db::Tx& tx, int64_t post_id,
                                            const std::vector<int64_t>& ids, bool replace_all) {
  std::vector<models::Term> found;
  if (!ids.empty()) {
    auto terms = db::From<models::Term>(tx).Where("id IN ?", ids).Order("id").Find();
    if (terms.ok()) found = std::move(*terms);
  }
  if (found.empty() && !replace_all) return found;
  std::vector<int64_t> found_ids;
  for (const models::Term& t : found) found_ids.push_back(t.id);
  if (Error err = db::ReplacePostTerms(tx, post_id, found_ids); err) return err;
  return found;
}

// A missing document reads back as "null"; it is written back as NULL, not
// as that text.
models::JSONB StoredDocument(const models::JSONB& doc) {
  return doc.IsNullOrEmpty() ? models::JSONB{} : doc;
}

Error AddRevision(db::Tx& tx, const models::Post& post, const timefmt::Time& at) {
  models::PostRevision rev{
      .post_id = post.id, .content_json = StoredDocument(post.content_json), .created_at = at};
  return db::Create(tx, rev);
}

}  // namespace

// ---- Reads ----

void PostController::List(http::Context& ctx) {
  const ListQuery q = ReadListQuery(ctx);
  Result<int64_t> total = CountPosts(db.ReadDB(), q);
  if (!total.ok()) return reply::MessageWithError(ctx, 500, "Failed to count posts", total.error());
  Result<std::vector<models::Post>> posts = PagePosts(db.ReadDB(), q, "*");
  if (!posts.ok()) return reply::MessageWithError(ctx, 500, "Failed to list posts", posts.error());
  OrderedJSON items = OrderedJSON::array();
  for (models::Post& p : *posts) {
    PopulatePermalink(&p);
    Result<OrderedJSON> j = models::ToJSON(p);
    if (!j.ok()) return reply::MessageWithError(ctx, 500, "Failed to list posts", j.error());
    items.push_back(std::move(*j));
  }
  Page(ctx, *total, q.page, q.page_size, std::move(items));
}

void PostController::ListSummary(http::Context& ctx) {
  const ListQuery q = ReadListQuery(ctx);
  Result<int64_t> total = CountPosts(db.ReadDB(), q);
  if (!total.ok()) return reply::MessageWithError(ctx, 500, "Failed to count posts", total.error());
  Result<std::vector<models::Post>> posts = PagePosts(
      db.ReadDB(), q,
      "id, uuid, type, title, slug, excerpt, status, lang, translation_group_id, author_id, "
      "parent_id, menu_order, published_at, created_at, updated_at");
  if (!posts.ok())
    return reply::MessageWithError(ctx, 500, "Failed to list post summaries", posts.error());
  OrderedJSON items = OrderedJSON::array();
  for (models::Post& p : *posts) {
    PopulatePermalink(&p);  // before the copy: date and category rules need the row
    items.push_back(SummaryItem(p));
  }
  Page(ctx, *total, q.page, q.page_size, std::move(items));
}

void PostController::Get(http::Context& ctx) {
  std::optional<uint64_t> id = ctx.param_uint("id");
  if (!id) return reply::Message(ctx, 400, kMsgInvalidID);
  Result<models::Post> post = db::FindByID<models::Post>(db.ReadDB(), static_cast<int64_t>(*id));
  if (!post.ok()) return reply::Message(ctx, 404, kMsgNotFound);
  if (Error err = db::LoadTerms(db.ReadDB(), *post); err)
    return reply::Message(ctx, 404, kMsgNotFound);
  PopulatePermalink(&*post);
  OrderedJSON translations = OrderedJSON::array();
  auto siblings = db::Raw<models::Post>(
      db.ReadDB(),
      "SELECT id, lang, title, slug FROM posts WHERE translation_group_id = ? AND id <> ?",
      post->translation_group_id, post->id);
  if (siblings.ok()) {
    for (const models::Post& s : *siblings) {
      translations.push_back(
          OrderedJSON{{"id", s.id}, {"lang", s.lang}, {"title", s.title}, {"slug", s.slug}});
    }
  }
  Result<OrderedJSON> j = models::ToJSON(*post);
  if (!j.ok()) return reply::MessageWithError(ctx, 500, "Failed to read post", j.error());
  reply::OK(ctx, OrderedJSON{{"post", std::move(*j)},
                             {"content_raw", ProseMirrorToRaw(post->content_json.raw)},
                             {"translations", std::move(translations)}});
}

// ---- Save and delete ----

void PostController::AfterSave(http::Context& ctx, models::Post& post,
                               const std::string& event) const {
  const bool published = post.status == "published";
  if (plugin_mgr != nullptr && published) {
    PopulatePermalink(&post);
    json::Value payload = json::Value::object();
    payload["id"] = static_cast<uint64_t>(post.id);
    payload["title"] = post.title;
    payload["slug"] = post.slug;
    payload["lang"] = post.lang;
    payload["type"] = post.type;
    payload["url"] = post.URL();
    payload["status"] = post.status;
    payload["host"] = std::string(ctx.host());
    plugin_mgr->TriggerHookAsync("POST_PUBLISHED", std::move(payload));
  }
  if (event_bus != nullptr) {
    json::Value data = {{"id", static_cast<uint64_t>(post.id)},
                        {"title", post.title},
                        {"slug", post.slug},
                        {"lang", post.lang}};
    event_bus->Publish(event, data);
    if (published) event_bus->Publish("post.published", std::move(data));
  }
}

bool PostController::CircularParent(int64_t post_id, int64_t parent_id) const {
  if (post_id == 0 || parent_id == 0) return false;
  if (post_id == parent_id) return true;
  std::set<int64_t> seen{post_id};
  int64_t current = parent_id;
  while (current != 0) {
    if (current == post_id || seen.count(current) > 0) return true;
    seen.insert(current);
    Result<db::Row> row =
        db.ReadDB().QueryRow("SELECT id, parent_id FROM posts WHERE id = ?", current);
    if (!row.ok() || row->Get("parent_id").is_null()) return false;
    current = row->Int("parent_id");
  }
  return false;
}

void PostController::Create(http::Context& ctx) {
  UpsertRequest in;
  if (Error err = ReadUpsert(ctx, in); err)
    return reply::MessageWithError(ctx, 400, kMsgInvalidBody, err);
  if (text::TrimSpace(in.title).empty()) return reply::Message(ctx, 400, "Title is required");

  models::Post post;
  const middlewares::JWTClaims* user = middlewares::CurrentUser(ctx);
  post.author_id = user != nullptr && user->user_id != 0 ? static_cast<int64_t>(user->user_id) : 1;
  post.lang = in.lang.empty() ? "zh-CN" : in.lang;
  post.type = in.type.empty() ? "post" : in.type;
  post.status = in.status.empty() ? "draft" : in.status;
  post.translation_group_id =
      in.translation_group_id.empty() ? uuid::New() : in.translation_group_id;
  post.title = in.title;
  post.excerpt = in.excerpt;
  std::string slug = PathSafeSlug(in.slug);
  if (text::TrimSpace(slug).empty()) slug = GenerateSlug(in.title);

  Result<SettledContent> content = SettlePostContent(in.body);
  if (!content.ok()) return reply::MessageWithError(ctx, 400, kMsgCompile, content.error());
  OrderedJSON meta = in.meta ? *in.meta : OrderedJSON::object();
  meta["toc"] = TOCJSON(*content);
  post.content_html = content->content_html;
  RunSaveHook(plugin_mgr, post.title, post.excerpt, post.content_html, meta);
  post.content_json.raw = content->content_json;
  post.meta.raw = json::MarshalOrdered(meta);
  post.uuid = uuid::New();
  // One save time: the insert sets created_at and updated_at together, and
  // the revision and a publication time taken from the save reuse it.
  const bool published = post.status == "published";
  if (published && in.published_at) post.published_at = *in.published_at;
  if (in.parent_sent && in.parent_id != 0) post.parent_id = static_cast<int64_t>(in.parent_id);
  post.menu_order = in.menu_order.value_or(0);
  post.slug = EnsureUniqueSlug(db.WriteDB(), post.lang, slug, 0);

  std::optional<std::vector<models::Term>> linked;
  Error err = db.WriteDB().Transaction([&](db::Tx& tx) -> Error {
    if (Error e = db::Create(tx, post); e) return e;
    if (published && !post.published_at) {
      post.published_at = post.created_at;
      auto r = tx.Exec("UPDATE posts SET published_at = ? WHERE id = ?", db::Value(post.created_at),
                       post.id);
      if (!r.ok()) return r.error();
    }
    if (!in.term_ids.empty()) {
      Result<std::vector<models::Term>> found = LinkTerms(tx, post.id, in.term_ids, false);
      if (!found.ok()) return found.error();
      if (!found->empty()) linked = std::move(*found);
    }
    if (Error e = AddRevision(tx, post, post.created_at); e) return e;
    return db::SyncPostFTS(tx, post.id, post.lang, post.title, content->text);
  });
  if (err) return reply::MessageWithError(ctx, 500, "Failed to save post", err);
  post.terms = std::move(linked);
  AfterSave(ctx, post, "post.created");
  PopulatePermalink(&post);
  Result<OrderedJSON> j = models::ToJSON(post);
  if (!j.ok()) return reply::MessageWithError(ctx, 500, "Failed to save post", j.error());
  reply::OKMessage(ctx, "Post created successfully", std::move(*j));
}

void PostController::Update(http::Context& ctx) {
  std::optional<uint64_t> id = ctx.param_uint("id");
  if (!id) return reply::Message(ctx, 400, kMsgInvalidID);
  UpsertRequest in;
  if (Error err = ReadUpsert(ctx, in); err)
    return reply::MessageWithError(ctx, 400, kMsgInvalidBody, err);
  Result<models::Post> loaded = db::FindByID<models::Post>(db.ReadDB(), static_cast<int64_t>(*id));
  if (!loaded.ok()) return reply::Message(ctx, 404, kMsgNotFound);
  models::Post post = std::move(*loaded);

  const std::string old_lang = post.lang;
  if (!in.title.empty()) post.title = in.title;
  if (!in.lang.empty()) post.lang = in.lang;
  if (!in.type.empty()) post.type = in.type;
  if (!in.status.empty()) post.status = in.status;
  if (!in.excerpt.empty()) post.excerpt = in.excerpt;
  // A sent slug made only of reserved characters leaves the slug as it was.
  if (const std::string slug = PathSafeSlug(in.slug); !slug.empty()) {
    post.slug = EnsureUniqueSlug(db.WriteDB(), post.lang, slug, post.id);
  } else if (post.lang != old_lang) {
    // Keeping the slug in the new language must not collide there.
    post.slug = EnsureUniqueSlug(db.WriteDB(), post.lang, post.slug, post.id);
  }
  if (in.parent_sent) {
    if (in.parent_id == 0) {
      post.parent_id.reset();
    } else {
      if (CircularParent(post.id, static_cast<int64_t>(in.parent_id))) {
        return reply::Message(ctx, 400, kMsgCircular);
      }
      post.parent_id = static_cast<int64_t>(in.parent_id);
    }
  }
  if (in.menu_order) post.menu_order = *in.menu_order;
  if (in.meta) {
    OrderedJSON meta = StoredMeta(post.meta);
    MergeMeta(meta, *in.meta);
    post.meta.raw = json::MarshalOrdered(meta);
  }
  const timefmt::Time now = timefmt::NowUTC();
  if (post.status == "published" && !post.published_at) {
    post.published_at = in.published_at ? *in.published_at : now;
  }

  Result<SettledContent> content = SettlePostContent(in.body);
  if (!content.ok()) return reply::MessageWithError(ctx, 400, kMsgCompile, content.error());
  const bool has_body = content->has_document;
  if (has_body) {
    post.content_json.raw = content->content_json;
    post.content_html = content->content_html;
    OrderedJSON meta = StoredMeta(post.meta);
    if (in.meta) MergeMeta(meta, *in.meta);
    meta["toc"] = TOCJSON(*content);
    RunSaveHook(plugin_mgr, post.title, post.excerpt, post.content_html, meta);
    post.meta.raw = json::MarshalOrdered(meta);
  }
  post.updated_at = now;
  post.content_json = StoredDocument(post.content_json);

  std::optional<std::vector<models::Term>> linked;
  Error err = db.WriteDB().Transaction([&](db::Tx& tx) -> Error {
    if (Error e = db::Save(tx, post); e) return e;
    if (in.term_ids_sent) {
      Result<std::vector<models::Term>> found = LinkTerms(tx, post.id, in.term_ids, true);
      if (!found.ok()) return found.error();
      linked = std::move(*found);
    }
    if (!has_body) return {};
    if (Error e = AddRevision(tx, post, post.updated_at); e) return e;
    return db::SyncPostFTS(tx, post.id, post.lang, post.title, content->text);
  });
  if (err) return reply::MessageWithError(ctx, 500, "Failed to update post", err);
  post.terms = std::move(linked);
  AfterSave(ctx, post, "post.updated");
  PopulatePermalink(&post);
  Result<OrderedJSON> j = models::ToJSON(post);
  if (!j.ok()) return reply::MessageWithError(ctx, 500, "Failed to update post", j.error());
  reply::OKMessage(ctx, "Post updated successfully", std::move(*j));
}

void PostController::Delete(http::Context& ctx) {
  std::optional<uint64_t> id = ctx.param_uint("id");
  if (!id) return reply::Message(ctx, 400, kMsgInvalidID);
  const auto post_id = static_cast<int64_t>(*id);
  Error err = db.WriteDB().Transaction([&](db::Tx& tx) -> Error {
    if (auto post = db::FindByID<models::Post>(tx, post_id); !post.ok()) return post.error();
    // Links and revisions first: foreign keys are on.
    if (auto r = tx.Exec("DELETE FROM post_terms WHERE post_id = ?", post_id); !r.ok()) {
      return r.error();
    }
    if (auto r = tx.Exec("DELETE FROM post_revisions WHERE post_id = ?", post_id); !r.ok()) {
      return r.error();
    }
    if (Error e = db::DeletePostFTS(tx, post_id); e) return e;
    auto r = db::DeleteByID<models::Post>(tx, post_id);
    return r.ok() ? Error{} : r.error();
  });
  if (err) return reply::MessageWithError(ctx, 500, "Failed to delete post", err);
  if (event_bus != nullptr) {
    event_bus->Publish("post.deleted", json::Value{{"id", *id}});
  }
  reply::Message(ctx, 200, "Post deleted successfully");
}

// ---- Revisions and preview ----

void PostController::Revisions(http::Context& ctx) {
  std::optional<uint64_t> id = ctx.param_uint("id");
  if (!id) return reply::Message(ctx, 400, kMsgInvalidID);
  auto revs = db::From<models::PostRevision>(db.ReadDB())
                  .Where("post_id = ?", static_cast<int64_t>(*id))
                  .Order("created_at DESC, id DESC")
                  .Find();
  if (!revs.ok())
    return reply::MessageWithError(ctx, 500, "Failed to query revisions", revs.error());
  OrderedJSON items = OrderedJSON::array();
  for (const models::PostRevision& r : *revs) {
    std::string summary;
    if (Result<compiler::Compiled> c = CompilePostContent(r.content_json.raw); c.ok()) {
      summary = text::TrimSpace(c->text);
    }
    if (summary.empty()) summary = StripTagsForSummary(r.content_json.raw);
    if (text::RuneCount(summary) > kRevisionSummaryRunes) {
      summary = text::TruncateRunes(summary, kRevisionSummaryRunes) + "...";
    }
    items.push_back(OrderedJSON{{"id", r.id},
                                {"post_id", r.post_id},
                                {"summary", std::move(summary)},
                                {"created_at", timefmt::FormatRFC3339Nano(r.created_at)}});
  }
  reply::OK(ctx, std::move(items));
}

void PostController::CreateRevision(http::Context& ctx) {
  std::optional<uint64_t> id = ctx.param_uint("id");
  if (!id) return reply::Message(ctx, 400, kMsgInvalidID);
  Result<models::Post> post = db::FindByID<models::Post>(db.ReadDB(), static_cast<int64_t>(*id));
  if (!post.ok()) return reply::Message(ctx, 404, kMsgNotFound);
  models::PostRevision rev{.post_id = post->id, .created_at = timefmt::NowUTC()};
  rev.content_json.raw = post->content_json.IsNullOrEmpty() ? WrapHTMLBlock(post->content_html)
                                                            : post->content_json.raw;
  if (Error err = db::Create(db.WriteDB(), rev); err) {
    return reply::MessageWithError(ctx, 500, "Failed to create revision", err);
  }
  Result<OrderedJSON> j = models::ToJSON(rev);
  if (!j.ok()) return reply::MessageWithError(ctx, 500, "Failed to create revision", j.error());
  reply::OKMessage(ctx, "Revision snapshot created", std::move(*j));
}

void PostController::Rollback(http::Context& ctx) {
  std::optional<uint64_t> id = ctx.param_uint("id");
  if (!id) return reply::Message(ctx, 400, kMsgInvalidID);
  std::optional<uint64_t> rev_id = ctx.param_uint("rev_id");
  if (!rev_id) return reply::Message(ctx, 400, "Invalid revision ID");
  auto rev =
      db::From<models::PostRevision>(db.ReadDB())
          .Where("id = ? AND post_id = ?", static_cast<int64_t>(*rev_id), static_cast<int64_t>(*id))
          .Take();
  if (!rev.ok()) return reply::Message(ctx, 404, "Revision not found");
  Result<models::Post> loaded = db::FindByID<models::Post>(db.ReadDB(), static_cast<int64_t>(*id));
  if (!loaded.ok()) return reply::Message(ctx, 404, kMsgNotFound);
  models::Post post = std::move(*loaded);

  std::string doc = rev->content_json.raw;
  Result<compiler::Compiled> compiled = CompilePostContent(doc);
  if (!compiled.ok()) {
    // Not a document: the stored text is taken as HTML.
    const std::string html = text::TrimSpace(doc);
    if (!html.empty()) {
      doc = WrapHTMLBlock(html);
      compiled = CompilePostContent(doc);
    }
    if (!compiled.ok()) {
      return reply::MessageWithError(ctx, 500, "Failed to compile revision content",
                                     compiled.error());
    }
  }
  post.content_json = StoredDocument(models::JSONB{doc});
  post.content_html = compiled->html;
  SettledContent settled{.has_document = !models::JSONB{doc}.IsNullOrEmpty()};
  settled.toc = compiled->toc;
  OrderedJSON meta = StoredMeta(post.meta);
  meta["toc"] = TOCJSON(settled);
  post.meta.raw = json::MarshalOrdered(meta);
  post.updated_at = timefmt::NowUTC();

  Error err = db.WriteDB().Transaction([&](db::Tx& tx) -> Error {
    if (Error e = db::Save(tx, post); e) return e;
    if (Error e = AddRevision(tx, post, post.updated_at); e) return e;
    return db::SyncPostFTS(tx, post.id, post.lang, post.title, compiled->text);
  });
  if (err) return reply::MessageWithError(ctx, 500, "Rollback failed", err);
  Result<OrderedJSON> j = models::ToJSON(post);
  if (!j.ok()) return reply::MessageWithError(ctx, 500, "Rollback failed", j.error());
  reply::OKMessage(ctx, "Rollback successful", std::move(*j));
}

void PostController::PreviewHTML(http::Context& ctx) {
  Result<nlohmann::json> body = ctx.bind_json();
  std::string html, lang, title;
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

// ---- Routes ----

void RegisterPostRoutes(http::Routes& admin, std::shared_ptr<PostController> c) {
  admin.get("/posts", [c](http::Context& ctx) { c->List(ctx); });
  admin.get("/posts/summary", [c](http::Context& ctx) { c->ListSummary(ctx); });
  admin.post("/posts", [c](http::Context& ctx) { c->Create(ctx); });
  if (c->theme_mgr == nullptr) {
    admin.post("/posts/preview-html", [c](http::Context& ctx) { c->PreviewHTML(ctx); });
  }
  admin.get("/posts/{id:uint}", [c](http::Context& ctx) { c->Get(ctx); });
  admin.put("/posts/{id:uint}", [c](http::Context& ctx) { c->Update(ctx); });
  admin.del("/posts/{id:uint}", [c](http::Context& ctx) { c->Delete(ctx); });
  admin.get("/posts/{id:uint}/revisions", [c](http::Context& ctx) { c->Revisions(ctx); });
  admin.post("/posts/{id:uint}/revisions", [c](http::Context& ctx) { c->CreateRevision(ctx); });
  admin.post("/posts/{id:uint}/revisions/{rev_id:uint}/rollback",
             [c](http::Context& ctx) { c->Rollback(ctx); });
}

}  // namespace nabix::controllers
