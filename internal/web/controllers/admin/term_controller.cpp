/*
 * Lists, reads and edits the terms that posts are filed under, kept as a tree through parent_id. A
 * write request is decoded into a TermRequest, merged into a model and handed to WriteTerm, which
 * picks the slug, checks the tree and stores the row in one transaction. Its callers pass the
 * wanted slug separately and read the final one from the model afterwards. Deleting takes its own
 * transaction, which detaches posts and child terms before the row goes. The controller holds just
 * a database reference, so concurrent requests share no other state through it.
 */
#include "internal/web/controllers/admin/term_controller.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/content/term_links.h"
#include "internal/database/fts.h"
#include "internal/database/mapper.h"
#include "internal/models/models.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/http/bind.h"
#include "internal/platform/http/context.h"
#include "internal/platform/log/log.h"
#include "internal/platform/text/text.h"
#include "internal/platform/uuid/uuid.h"
#include "internal/web/reply.h"

namespace nabix::admin {
namespace {

using OrderedJSON = nlohmann::ordered_json;
namespace reply = web::reply;

constexpr std::string_view kMsgInvalidID = "Invalid term ID";
constexpr std::string_view kMsgNotFound = "Term not found";
constexpr std::string_view kMsgOwnAncestor = "父级分类不能是自身或其下级分类";

// The client gets the prefix and the cause in one text. The same text is logged for statuses from
// 500 up; a 400 is the sender's mistake and leaves no log line.
void FailCause(http::Context& ctx, int status, std::string_view prefix, const Error& cause) {
  const std::string message = fmt::format("{}{}", prefix, cause);
  if (status >= 500) log::Printf("[Term] {}", message);
  reply::Message(ctx, status, message);
}

// Separates a missing record, answered with 404, from a lookup that failed for another reason.
bool NotFound(const Error& err) { return err.kind() == errors::Kind::kNotFound; }

// The term with the count of its published posts and pages; 0 when the
// count fails.
OrderedJSON TermItem(db::Handle& h, const models::Term& t) {
  OrderedJSON out = models::ToJSON(t);
  // Runs one count query per term, so a list of 50 terms makes 50 of them.
  out["count"] = content::PublishedPostCount(h, t.id).value_or(0);
  return out;
}

// One instance serves all term routes, possibly at the same time: keep per-request data in locals,
// not in members.
class TermController {
 public:
  explicit TermController(db::DB& db) : db_(db) {}

  void List(http::Context& ctx);
  void Get(http::Context& ctx);
  void Create(http::Context& ctx);
  void Update(http::Context& ctx);
  void Delete(http::Context& ctx);

 private:
  db::DB& db_;
};

// Members absent from the body stay empty or nullopt, so a handler cannot tell an absent text from
// an empty one. Create fills in defaults for most of them; Update reads some as "keep the stored
// value".
struct TermRequest {
  std::string name, slug, taxonomy, lang, translation_group_id, description;
  std::optional<uint64_t> parent_id;
};

// Update passes false for with_taxonomy: a taxonomy in its body is ignored, and the term keeps the
// one it was created with.
Error ReadTermRequest(http::Context& ctx, TermRequest& in, bool with_taxonomy) {
  Result<nlohmann::json> body = ctx.bind_json();
  if (!body.ok()) return body.error();
  http::JsonFields f(*body);
  f.get("name", in.name)
      .get("slug", in.slug)
      .get("lang", in.lang)
      .get("translation_group_id", in.translation_group_id)
      .get("description", in.description)
      .get("parent_id", in.parent_id);
  if (with_taxonomy) f.get("taxonomy", in.taxonomy);
  return f.error();
}

std::optional<int64_t> ParentOf(const TermRequest& in) {
  if (!in.parent_id) return std::nullopt;
  return static_cast<int64_t>(*in.parent_id);
}

// True when `term_id` is `parent` or one of its ancestors, so that `parent`
// as its parent would make the term its own ancestor. UNION visits each term
// once, so a loop already stored elsewhere ends the walk.
Result<bool> BecomesOwnAncestor(db::Handle& h, int64_t term_id, std::optional<int64_t> parent) {
  // A term without a parent is a root and cannot close a loop.
  if (!parent) return false;
  // The walk starts with the parent itself, so naming a term as its own parent is caught too.
  // Example: 3 lies under 2 and 2 under 1. Making 3 the parent of 1 walks 3, 2, 1, finds 1 and is
  // refused; making 1 the parent of 3 walks just 1 and passes.
  Result<int64_t> hits = h.QueryInt(
      "WITH RECURSIVE up(id) AS (SELECT ? UNION SELECT terms.parent_id FROM terms JOIN up ON "
      "terms.id = up.id WHERE terms.parent_id IS NOT NULL) SELECT COUNT(*) FROM up WHERE id = ?",
      *parent, term_id);
  if (!hits.ok()) return hits.error();
  return *hits > 0;
}

// Writes `t` (`create` or save) with the ancestor check in one transaction,
// so that two updates cannot each close half a loop. `own_ancestor` tells a
// refusal from a failed write.
// `wanted_slug`, when set, becomes the first free slug from it, picked in
// the transaction that writes it: another writer cannot take it between.
Error WriteTerm(db::DB& database, models::Term& t, bool create, bool& own_ancestor,
                const std::optional<std::string>& wanted_slug) {
  // Cleared first, so the caller can rely on the flag whatever the outcome.
  own_ancestor = false;
  return database.WriteDB().Transaction([&](db::Tx& tx) -> Error {
    // A new term has no id yet, so 0 excludes nothing. A saved term excludes its own row, or its
    // own slug would count as taken and gain a suffix.
    if (wanted_slug) t.slug = EnsureUniqueTermSlug(tx, t.lang, *wanted_slug, create ? 0 : t.id);
    // A new term's id is known once inserted: a parent that names the id it
    // gets (one that did not exist yet) is refused as well.
    if (create) {
      if (Error err = db::Create(tx, t); err) return err;
    }
    Result<bool> loop = BecomesOwnAncestor(tx, t.id, t.parent_id);
    if (!loop.ok()) return loop.error();
    if (*loop) {
      // Returning an error is what makes the transaction drop the row inserted above for a new
      // term; the flag lets the caller answer 400 instead of 500.
      own_ancestor = true;
      return errors::New(errors::Kind::kInvalid, std::string(kMsgOwnAncestor));
    }
    // A new term was already written before the check. An existing one is saved only now, so the
    // walk above saw the stored tree without the change.
    return create ? Error() : db::Save(tx, t);
  });
}

}  // namespace

// Widens a language filter: " ZH-TW " is trimmed and lowered, then yields all six Chinese codes,
// while "en-US" yields just "en-us". Blank input gives an empty list, which List takes as no
// filter. The codes must stay lower case because List compares them with LOWER(lang).
std::vector<std::string> ExpandTermLangCandidates(std::string_view lang) {
  const std::string code = text::ToLower(text::TrimSpace(lang));
  if (code.empty()) return {};
  if (code.starts_with("zh")) return {"zh", "zh-cn", "zh-tw", "zh-hk", "zh-hans", "zh-hant"};
  return {code};
}

// Slugs are kept apart per language and across taxonomies: a category and another kind of term in
// one language compete for the same slug, while "en" and "zh" may both hold "news". Call it with
// the handle of the transaction that writes the result, or the slug may be taken in between.
std::string EnsureUniqueTermSlug(db::Handle& h, std::string_view lang, std::string_view slug,
                                 int64_t exclude_id) {
  std::string candidate(slug);
  for (int n = 1;; ++n) {
    Result<int64_t> count =
        exclude_id != 0
            ? h.QueryInt("SELECT COUNT(*) FROM terms WHERE lang = ? AND slug = ? AND id <> ?",
                         std::string(lang), candidate, exclude_id)
            : h.QueryInt("SELECT COUNT(*) FROM terms WHERE lang = ? AND slug = ?",
                         std::string(lang), candidate);
    // A failed count also ends the loop and returns the current candidate, so a broken query
    // cannot spin here forever.
    if (!count.ok() || *count == 0) return candidate;
    // The number is added to the slug as given, not to the last candidate: with "news" and
    // "news-1" taken, the result is "news-2", not "news-1-2".
    candidate = fmt::format("{}-{}", slug, n);
  }
}

namespace {

void TermController::List(http::Context& ctx) {
  std::string taxonomy = ctx.query("taxonomy");
  if (taxonomy.empty()) taxonomy = "category";
  const std::string lang = text::TrimSpace(ctx.query("lang"));
  const std::string search = text::TrimSpace(ctx.query("search"));
  auto q = db::From<models::Term>(db_.ReadDB()).Where("taxonomy = ?", taxonomy);
  if (std::vector<std::string> langs = ExpandTermLangCandidates(lang); !langs.empty()) {
    q.Where("LOWER(lang) IN ?", langs);
  }
  if (!search.empty()) {
    // EscapeLike keeps the wildcards of the search text literal, so "50%" finds that text itself.
    // The ESCAPE character in the query must match the one it uses.
    const std::string pattern = "%" + db::EscapeLike(search) + "%";
    // The outer parentheses hold the OR group together; without them the taxonomy and language
    // conditions would bind to the first LIKE alone.
    q.Where(
        "(name LIKE ? ESCAPE '\\' OR slug LIKE ? ESCAPE '\\' OR description LIKE ? ESCAPE '\\')",
        pattern, pattern, pattern);
  }
  Result<std::vector<models::Term>> terms = q.Order("id ASC").Find();
  if (!terms.ok()) return FailCause(ctx, 500, "Failed to query terms: ", terms.error());
  OrderedJSON items = OrderedJSON::array();
  for (const models::Term& t : *terms) items.push_back(TermItem(db_.ReadDB(), t));
  // Counted before the answer is built, because items is moved from there. The list is not paged,
  // so this is the number of all matches.
  const auto total = static_cast<int64_t>(items.size());
  reply::Envelope(ctx, 200, 0, OrderedJSON{{"data", std::move(items)}, {"total", total}});
}

void TermController::Get(http::Context& ctx) {
  std::optional<uint64_t> id = ctx.param_uint("id");
  if (!id) return reply::Message(ctx, 400, kMsgInvalidID);
  // Reads go through the read handle; Update and Delete look the term up through the write handle,
  // where their change follows.
  Result<models::Term> t = db::FindByID<models::Term>(db_.ReadDB(), static_cast<int64_t>(*id));
  if (!t.ok() && NotFound(t.error())) return reply::Message(ctx, 404, kMsgNotFound);
  if (!t.ok()) {
    log::Printf("[Term] Failed to read term {}: {}", *id, t.error());
    return reply::FromError(ctx, t.error());
  }
  reply::OK(ctx, TermItem(db_.ReadDB(), *t));
}

void TermController::Create(http::Context& ctx) {
  TermRequest in;
  if (Error err = ReadTermRequest(ctx, in, true); err) {
    return FailCause(ctx, 400, "Invalid request body: ", err);
  }
  models::Term t;
  t.name = text::TrimSpace(in.name);
  if (t.name.empty()) return reply::Message(ctx, 400, "名称不能为空");
  t.taxonomy = in.taxonomy.empty() ? "category" : in.taxonomy;
  t.lang = text::TrimSpace(in.lang);
  if (t.lang.empty()) t.lang = "zh";
  std::string slug = text::TrimSpace(in.slug);
  // Derives the slug from the name by lowering it and turning spaces into hyphens: "Web Design"
  // becomes "web-design". Other characters stay as they are, and two spaces in a row give two
  // hyphens.
  if (slug.empty()) {
    slug = text::ToLower(t.name);
    for (char& c : slug) {
      if (c == ' ') c = '-';
    }
  }
  t.translation_group_id = text::TrimSpace(in.translation_group_id);
  // Without a group id the term starts a translation group of its own; sending an existing id
  // joins that group.
  if (t.translation_group_id.empty()) t.translation_group_id = uuid::New();
  t.description = text::TrimSpace(in.description);
  t.parent_id = ParentOf(in);
  bool own_ancestor = false;
  // The slug is passed along instead of being set on t, so that it is made unique inside the
  // transaction. WriteTerm changes t in place, and the answer below therefore shows the slug as
  // stored.
  if (Error err = WriteTerm(db_, t, /*create=*/true, own_ancestor, slug); err) {
    if (own_ancestor) return reply::Message(ctx, 400, kMsgOwnAncestor);
    return FailCause(ctx, 500, "创建分类失败: ", err);
  }
  reply::OKMessage(ctx, "创建成功", models::ToJSON(t));
}

void TermController::Update(http::Context& ctx) {
  std::optional<uint64_t> id = ctx.param_uint("id");
  if (!id) return reply::Message(ctx, 400, kMsgInvalidID);
  TermRequest in;
  if (Error err = ReadTermRequest(ctx, in, false); err) {
    return FailCause(ctx, 400, "Invalid request body: ", err);
  }
  Result<models::Term> loaded =
      db::FindByID<models::Term>(db_.WriteDB(), static_cast<int64_t>(*id));
  if (!loaded.ok() && NotFound(loaded.error())) return reply::Message(ctx, 404, kMsgNotFound);
  if (!loaded.ok()) return FailCause(ctx, 500, "更新分类失败: ", loaded.error());
  models::Term t = std::move(*loaded);
  // A blank name, language or group keeps the stored value, so none of these can be emptied by an
  // update.
  if (std::string name = text::TrimSpace(in.name); !name.empty()) t.name = name;
  bool lang_changed = false;
  if (std::string lang = text::TrimSpace(in.lang); !lang.empty() && lang != t.lang) {
    t.lang = lang;
    lang_changed = true;
  }
  if (std::string group = text::TrimSpace(in.translation_group_id); !group.empty()) {
    t.translation_group_id = group;
  }
  std::optional<std::string> wanted_slug;
  // The slug is searched again if it changes or if the language does, since it may be taken in the
  // new language: "news" moved from "en" to "zh" becomes "news-1" when "zh" already has "news".
  // Otherwise wanted_slug stays unset and the stored slug is left alone.
  if (std::string slug = text::TrimSpace(in.slug); !slug.empty() && slug != t.slug) {
    wanted_slug = slug;
  } else if (lang_changed) {
    wanted_slug = t.slug;
  }
  // Unlike the fields above, description and parent are always replaced. A body without them
  // clears the description and makes the term a root, so a client must send both to keep them.
  t.description = text::TrimSpace(in.description);
  t.parent_id = ParentOf(in);
  bool own_ancestor = false;
  if (Error err = WriteTerm(db_, t, /*create=*/false, own_ancestor, wanted_slug); err) {
    if (own_ancestor) return reply::Message(ctx, 400, kMsgOwnAncestor);
    return FailCause(ctx, 500, "更新分类失败: ", err);
  }
  reply::OKMessage(ctx, "更新成功", models::ToJSON(t));
}

void TermController::Delete(http::Context& ctx) {
  std::optional<uint64_t> id = ctx.param_uint("id");
  if (!id) return reply::Message(ctx, 400, kMsgInvalidID);
  const auto term_id = static_cast<int64_t>(*id);
  // Looked up first so that an unknown id answers 404 instead of reporting a deletion.
  if (Result<models::Term> t = db::FindByID<models::Term>(db_.WriteDB(), term_id); !t.ok()) {
    if (NotFound(t.error())) return reply::Message(ctx, 404, kMsgNotFound);
    return FailCause(ctx, 500, "删除分类失败: ", t.error());
  }
  // The links to posts and the children's references are removed before the row, so nothing points
  // at the deleted term. Any error returned here ends the work early, and the single transaction
  // keeps a half-finished detachment from being stored.
  Error err = db_.WriteDB().Transaction([&](db::Tx& tx) -> Error {
    if (Error e = content::UnlinkTerm(tx, term_id); e) return e;
    // Children become roots; they are not moved up to the deleted term's own parent. Deleting 2
    // from the chain 1, 2, 3 leaves 3 without a parent.
    if (auto r = tx.Exec("UPDATE terms SET parent_id = NULL WHERE parent_id = ?", term_id);
        !r.ok()) {
      return r.error();
    }
    auto r = db::DeleteByID<models::Term>(tx, term_id);
    return r.ok() ? Error{} : r.error();
  });
  if (err) return FailCause(ctx, 500, "删除分类失败: ", err);
  reply::Message(ctx, 200, "删除成功");
}

}  // namespace

void RegisterTermRoutes(http::Routes& admin, const TermServices& services) {
  // Each lambda holds a share of the controller, which keeps it alive after this function returns.
  // The database is held by reference and must outlive the routes.
  auto c = std::make_shared<TermController>(services.db);
  admin.get("/terms", [c](http::Context& ctx) { c->List(ctx); });
  admin.get("/terms/{id:uint}", [c](http::Context& ctx) { c->Get(ctx); });
  admin.post("/terms", [c](http::Context& ctx) { c->Create(ctx); });
  admin.put("/terms/{id:uint}", [c](http::Context& ctx) { c->Update(ctx); });
  admin.del("/terms/{id:uint}", [c](http::Context& ctx) { c->Delete(ctx); });
}

}  // namespace nabix::admin
