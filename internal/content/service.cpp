/*
 * Writes posts and pages: saves, deletions, translations, snapshots and rollbacks. Saves and
 * rollbacks prepare their content first, with compiling, plugins and translation done before the
 * write connection is taken. One transaction then writes the row, its links, its revision and its
 * search entry, so they land together or not at all. Events and the publish hook follow only once
 * that transaction has succeeded, and carry the row as it was written. Hooks, bus, permalink
 * engine, clock and translator are optional: a missing one is skipped or replaced by a plain
 * fallback.
 */
#include "internal/content/service.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/bus/eventbus/eventbus.h"
#include "internal/bus/events.h"
#include "internal/content/writes.h"
#include "internal/database/fts.h"
#include "internal/database/mapper.h"
#include "internal/permalink/engine.h"
#include "internal/platform/json/json.h"
#include "internal/platform/text/text.h"
#include "internal/platform/uuid/uuid.h"
#include "internal/plugin/hooks.h"

namespace nabix::content {

const Error ErrTitleRequired = errors::New(errors::Kind::kInvalid, "Title is required");
// Returned by Update when CircularParent finds that the wanted parent would close a loop; nothing
// has been written by then.
const Error ErrCircularParent =
    errors::New(errors::Kind::kInvalid, "无法将页面设置为自身或其子页面的子级");
// Also the answer for a revision that exists but belongs to another post, since Rollback looks it
// up by both ids.
const Error ErrRevisionNotFound = errors::New(errors::Kind::kNotFound, "revision not found");
const Error ErrTargetLangRequired =
    errors::New(errors::Kind::kInvalid, "Target language is required");
// Returned from two places in CreateTranslation: the early check and the one inside the
// transaction.
const Error ErrTranslationExists =
    errors::New(errors::Kind::kConflict, "translation already exists in this group");

namespace {

using OrderedJSON = json::OrderedValue;

// Used by Create when no language is sent. Update reads an empty language as "unchanged" instead.
constexpr std::string_view kDefaultLang = "zh-CN";
// The author when the request has no user (id 0). A translation falls back to the author of its
// source instead.
constexpr int64_t kDefaultAuthor = 1;

bool Published(const models::Post& post) { return post.status == models::kStatusPublished; }

// Stored meta as an object; anything else (null, a list, bad text) is {}.
OrderedJSON StoredMeta(const models::JSONB& meta) {
  if (meta.IsNullOrEmpty()) return OrderedJSON::object();
  Result<OrderedJSON> v = models::RawJSONValue(meta.raw);
  if (!v.ok() || !v->is_object()) return OrderedJSON::object();
  return std::move(*v);
}

// A shallow merge: a sent key replaces the stored value whole, nested objects included, and keys
// not sent stay. Stored {a: 1, b: 2} with {b: 3} sent gives {a: 1, b: 3}. A sent null is stored as
// null and does not remove the key.
void MergeMeta(OrderedJSON& meta, const OrderedJSON& sent) {
  for (const auto& [key, value] : sent.items()) meta[key] = value;
}

// Links the post to the terms of `ids` that exist; the terms linked.
// A failing load counts as none found.
Result<std::vector<models::Term>> LinkTerms(db::Tx& tx, int64_t post_id,
                                            const std::vector<int64_t>& ids, bool replace_all) {
  std::vector<models::Term> found;
  if (!ids.empty()) {
    // The ids used further on come from the rows read, so unknown ones drop out and repeated ones
    // collapse: 7, 3, 3, 99 with no term 99 becomes 3, 7.
    auto terms = db::From<models::Term>(tx).Where("id IN ?", ids).Order("id").Find();
    if (terms.ok()) found = std::move(*terms);
  }
  // With nothing to link, a new post is done here, while an update (`replace_all`) goes on with an
  // empty list so that the old links are replaced by none.
  if (found.empty() && !replace_all) return found;
  std::vector<int64_t> found_ids;
  for (const models::Term& t : found) found_ids.push_back(t.id);
  if (Error err = db::ReplacePostTerms(tx, post_id, found_ids); err) return err;
  return found;
}

// The posts of a translation group in `lang` (a language it holds: one).
Result<int64_t> GroupPostsInLang(db::Handle& h, const std::string& group, const std::string& lang) {
  // There is no prefix match as in SlugLangs: "zh" and "zh-CN" are two languages of a group. The
  // handle may be the read pool or a transaction, and CreateTranslation asks through both.
  return h.QueryInt("SELECT COUNT(*) FROM posts WHERE translation_group_id = ? AND lang = ?", group,
                    lang);
}

}  // namespace

// Overwrites the kind of the error it is given. An error that must reach the caller with its own
// kind, such as "not found" in Delete or ErrTranslationExists, has to be returned before this is
// called.
Error WriteFailed(const Error& err) { return errors::WithKind(errors::Kind::kInternal, err); }

// Brings the forms of "no document" down to one, a default JSONB, so that posts and revisions
// store its absence alike.
models::JSONB StoredDocument(const models::JSONB& doc) {
  return doc.IsNullOrEmpty() ? models::JSONB{} : doc;
}

// The time comes from the caller so that a revision carries the same moment as the save it belongs
// to. Pass the transaction that writes the post, or the revision can outlive a save that was
// rolled back. `revision_id` may be null and is set only after the insert succeeded.
Error AddRevision(db::Handle& h, int64_t post_id, const models::JSONB& document,
                  const timefmt::Time& at, int64_t* revision_id) {
  models::PostRevision rev{
      .post_id = post_id, .content_json = StoredDocument(document), .created_at = at};
  if (Error err = db::Create(h, rev); err) return err;
  if (revision_id != nullptr) *revision_id = rev.id;
  return {};
}

Service::Service(Collaborators parts) : parts_(std::move(parts)) {}

// Serves updates, rollbacks and explicit snapshots. Create and CreateTranslation take their time
// from the created_at that the insert sets, so replacing this clock does not by itself move
// theirs.
timefmt::Time Service::Now() const { return parts_.now ? parts_.now() : timefmt::NowUTC(); }

void Service::PopulatePermalink(models::Post* post, permalink::Memo* memo) const {
  if (post == nullptr) return;
  const bool page = post->type == models::kTypePage;
  if (parts_.permalink != nullptr) {
    // A copy, because the memo belongs to this call alone; the engine in `parts_` is shared by all
    // calls and must not keep a pointer to it.
    permalink::Engine links = *parts_.permalink;
    links.memo = memo;
    post->permalink =
        page ? links.BuildPageURL(post, post->lang) : links.BuildPostURL(post, post->lang);
    return;
  }
  post->permalink.clear();
  post->permalink = post->URL();  // "/" + slug for a page, "/posts/" + slug otherwise
}

// Lets plugins rewrite the excerpt, the HTML and the meta in place. The title is sent for
// information only: a changed one is not read back. It runs before the write transaction, so a
// slow script does not hold up other writers.
void Service::RunSaveHook(const std::string& title, std::string& excerpt, std::string& html,
                          OrderedJSON& meta) const {
  if (parts_.hooks == nullptr) return;
  json::Value payload = json::Value::object();
  payload["title"] = title;
  payload["excerpt"] = excerpt;
  payload["content_html"] = html;
  // Goes through text because the hook's payload and the ordered meta are different JSON types.
  payload["meta"] = json::Value::parse(json::MarshalOrdered(meta));
  // A failing plugin never stops a save.
  (void)parts_.hooks->TriggerHook("POST_BEFORE_SAVE", payload);
  // A script may have replaced the payload or retyped its keys, so each value is taken back only
  // when its type fits. An empty string counts as no answer, which means a plugin cannot blank the
  // excerpt or the HTML. An empty meta object is accepted, though, and drops every key, the toc
  // included.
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

// The terms go in before anything else, so that the permalink and the hooks work on the complete
// post. After an update, an unset `linked` means that no terms were sent, an empty one that none
// are linked now.
models::Post Service::Saved(models::Post post, std::optional<std::vector<models::Term>> linked,
                            const SaveOrigin& origin, std::string_view event) const {
  post.terms = std::move(linked);
  AfterSave(post, origin, event);
  PopulatePermalink(&post);
  return post;
}

// Call it only after the commit: listeners may read the post at once. For a published post the
// hook and kPostPublished go out on each save, not just on the change from draft to published, so
// listeners must cope with repeats.
void Service::AfterSave(models::Post& post, const SaveOrigin& origin,
                        std::string_view event) const {
  const bool published = Published(post);
  if (parts_.hooks != nullptr && published) {
    PopulatePermalink(&post);
    json::Value payload = json::Value::object();
    payload["id"] = static_cast<uint64_t>(post.id);
    payload["title"] = post.title;
    payload["slug"] = post.slug;
    payload["lang"] = post.lang;
    payload["type"] = post.type;
    payload["url"] = post.URL();
    payload["status"] = post.status;
    payload["host"] = origin.host;
    parts_.hooks->TriggerHookAsync("POST_PUBLISHED", std::move(payload));
  }
  if (parts_.bus != nullptr) {
    json::Value data = bus::PostEvent(post.id, post.title, post.slug, post.lang);
    parts_.bus->Publish(event, data);
    if (published) parts_.bus->Publish(bus::kPostPublished, std::move(data));
  }
}

// Errors in the title or the body keep their own kind and leave the database untouched; a failure
// inside the transaction comes back as kInternal.
Result<models::Post> Service::Create(const PostInput& in, const SaveOrigin& origin) {
  if (text::TrimSpace(in.title).empty()) return ErrTitleRequired;

  models::Post post;
  post.author_id = origin.user_id != 0 ? static_cast<int64_t>(origin.user_id) : kDefaultAuthor;
  post.lang = in.lang.empty() ? std::string(kDefaultLang) : in.lang;
  post.type = in.type.empty() ? std::string(models::kTypePost) : in.type;
  post.status = in.status.empty() ? std::string(models::kStatusDraft) : in.status;
  // Without a group the post starts one of its own, so that later translations have an id to
  // share.
  post.translation_group_id =
      in.translation_group_id.empty() ? uuid::New() : in.translation_group_id;
  post.title = in.title;
  post.excerpt = in.excerpt;
  // The slug is cleaned before it is tested, so one that has nothing usable left falls back to the
  // title just as a missing one does.
  std::string slug = PathSafeSlug(in.slug);
  if (text::TrimSpace(slug).empty()) slug = GenerateSlug(in.title);

  Result<SettledContent> content = SettlePostContent(in.body);
  if (!content.ok()) return content.error();
  OrderedJSON meta = in.meta ? *in.meta : OrderedJSON::object();
  // Set over any "toc" the request sent, and before the hook, so that plugins see the real table
  // of contents and can still change it.
  meta["toc"] = TOCJSON(*content);
  post.content_html = content->content_html;
  RunSaveHook(post.title, post.excerpt, post.content_html, meta);
  // The document is stored as settled. What a plugin did to the HTML is in content_html alone; the
  // revision and the search text do not hold it.
  post.content_json.raw = content->content_json;
  post.meta.raw = json::MarshalOrdered(meta);
  post.uuid = uuid::New();
  // One save time: the insert sets created_at and updated_at together, and
  // the revision and a publication time taken from the save reuse it.
  const bool published = Published(post);
  // A publication time sent with a draft is dropped; Update takes one when the draft is published.
  if (published && in.published_at) post.published_at = *in.published_at;
  // 0 means no parent, as in Update. No loop check is needed here: a row that does not exist yet
  // has no children.
  if (in.parent_id && *in.parent_id != 0) post.parent_id = static_cast<int64_t>(*in.parent_id);
  post.menu_order = in.menu_order.value_or(0);

  std::optional<std::vector<models::Term>> linked;
  Error err = parts_.db.WriteDB().Transaction([&](db::Tx& tx) -> Error {
    // Picked where the row is written, so that no other save takes it
    // between the pick and the insert.
    post.slug = EnsureUniqueSlug(tx, post.lang, slug, 0);
    if (Error e = db::Create(tx, post); e) return e;
    // A second statement, because created_at is known only after the insert. The post in memory is
    // set too, so that the result and the events match the row.
    if (published && !post.published_at) {
      post.published_at = post.created_at;
      auto r = tx.Exec("UPDATE posts SET published_at = ? WHERE id = ?", db::Value(post.created_at),
                       post.id);
      if (!r.ok()) return r.error();
    }
    if (in.term_ids && !in.term_ids->empty()) {
      Result<std::vector<models::Term>> found = LinkTerms(tx, post.id, *in.term_ids, false);
      if (!found.ok()) return found.error();
      if (!found->empty()) linked = std::move(*found);
    }
    if (Error e = AddRevision(tx, post.id, post.content_json, post.created_at); e) return e;
    return db::SyncPostFTS(tx, post.id, post.lang, post.title, content->text);
  });
  if (err) return WriteFailed(err);
  return Saved(std::move(post), std::move(linked), origin, bus::kPostCreated);
}

// An empty string means "unchanged", so title, excerpt, slug, language, type and status cannot be
// blanked here. Parent, menu order, meta and terms are optional values instead: absent means
// unchanged, and a sent value applies even when it is zero or empty.
Result<models::Post> Service::Update(int64_t id, const PostInput& in, const SaveOrigin& origin) {
  Result<models::Post> loaded = db::FindByID<models::Post>(parts_.db.ReadDB(), id);
  if (!loaded.ok()) return loaded.error();
  models::Post post = std::move(*loaded);

  // Remembered before the input overwrites it: a change of language alone must make the slug be
  // picked again.
  const std::string old_lang = post.lang;
  if (!in.title.empty()) post.title = in.title;
  if (!in.lang.empty()) post.lang = in.lang;
  if (!in.type.empty()) post.type = in.type;
  if (!in.status.empty()) post.status = in.status;
  if (!in.excerpt.empty()) post.excerpt = in.excerpt;
  // A sent slug made only of reserved characters leaves the slug as it was;
  // keeping the slug in a new language must not collide there. The free
  // one is picked in the transaction that writes it.
  std::optional<std::string> wanted_slug;
  if (std::string slug = PathSafeSlug(in.slug); !slug.empty()) {
    wanted_slug = std::move(slug);
  } else if (post.lang != old_lang) {
    wanted_slug = post.slug;
  }
  if (in.parent_id) {
    if (*in.parent_id == 0) {
      post.parent_id.reset();
    } else {
      const auto parent = static_cast<int64_t>(*in.parent_id);
      // Asked before any write. If page 8 is a child of page 5, then neither 5 nor 8 may become
      // the parent of 5.
      Result<bool> loop = CircularParent(parts_.db.ReadDB(), post.id, parent);
      if (!loop.ok()) return loop.error();
      if (*loop) return ErrCircularParent;
      post.parent_id = parent;
    }
  }
  if (in.menu_order) post.menu_order = *in.menu_order;
  // Merged here so that a save without a body keeps the sent keys too; the branch for a body
  // starts from this result.
  if (in.meta) {
    OrderedJSON meta = StoredMeta(post.meta);
    MergeMeta(meta, *in.meta);
    post.meta.raw = json::MarshalOrdered(meta);
  }
  const timefmt::Time now = Now();
  // A publication time already stored is kept, so a sent one counts only while the post has none.
  // Unpublishing and publishing again therefore keeps the first date.
  if (Published(post) && !post.published_at) {
    post.published_at = in.published_at ? *in.published_at : now;
  }

  Result<SettledContent> content = SettlePostContent(in.body);
  if (!content.ok()) return content.error();
  // False for a save of, say, only the status: the stored document, HTML and toc then stay as they
  // are, and neither the save hook nor a new revision follows.
  const bool has_body = content->has_document;
  if (has_body) {
    post.content_json.raw = content->content_json;
    post.content_html = content->content_html;
    OrderedJSON meta = StoredMeta(post.meta);
    if (in.meta) MergeMeta(meta, *in.meta);
    meta["toc"] = TOCJSON(*content);
    RunSaveHook(post.title, post.excerpt, post.content_html, meta);
    post.meta.raw = json::MarshalOrdered(meta);
  }
  // The same moment as a publication time set above, and the one the revision gets.
  post.updated_at = now;
  post.content_json = StoredDocument(post.content_json);

  std::optional<std::vector<models::Term>> linked;
  Error err = parts_.db.WriteDB().Transaction([&](db::Tx& tx) -> Error {
    // Uses the language settled above, since a slug only has to be free within its language.
    if (wanted_slug) post.slug = EnsureUniqueSlug(tx, post.lang, *wanted_slug, post.id);
    if (Error e = db::Save(tx, post); e) return e;
    // An absent list leaves the links alone and `linked` unset; a sent one replaces them all.
    if (in.term_ids) {
      Result<std::vector<models::Term>> found = LinkTerms(tx, post.id, *in.term_ids, true);
      if (!found.ok()) return found.error();
      linked = std::move(*found);
    }
    if (!has_body) return {};
    if (Error e = AddRevision(tx, post.id, post.content_json, post.updated_at); e) return e;
    return db::SyncPostFTS(tx, post.id, post.lang, post.title, content->text);
  });
  if (err) return WriteFailed(err);
  return Saved(std::move(post), std::move(linked), origin, bus::kPostUpdated);
}

Error Service::Delete(int64_t id) {
  // Carried out of the transaction so that the end can tell a missing post from a failed deletion.
  // Only "not found" goes back with its own kind; other lookup errors become kInternal like any
  // failed write.
  Error lookup;
  Error err = parts_.db.WriteDB().Transaction([&](db::Tx& tx) -> Error {
    if (auto post = db::FindByID<models::Post>(tx, id); !post.ok()) {
      lookup = post.error();
      return lookup;
    }
    // Links and revisions first: foreign keys are on.
    if (auto r = tx.Exec("DELETE FROM post_terms WHERE post_id = ?", id); !r.ok()) {
      return r.error();
    }
    if (auto r = tx.Exec("DELETE FROM post_revisions WHERE post_id = ?", id); !r.ok()) {
      return r.error();
    }
    if (Error e = db::DeletePostFTS(tx, id); e) return e;
    auto r = db::DeleteByID<models::Post>(tx, id);
    return r.ok() ? Error{} : r.error();
  });
  if (!err) {
    if (parts_.bus != nullptr) {
      parts_.bus->Publish(bus::kPostDeleted, bus::PostDeletedEvent(id));
    }
    return {};
  }
  if (lookup && lookup.kind() == errors::Kind::kNotFound) return lookup;
  return WriteFailed(err);
}

// Makes a draft in `target_lang` within the source's translation group: translated when a
// translator is enabled, otherwise a copy with a marked title. A failing translator ends the call
// with kUnavailable; there is no fallback to the copy, and nothing is written.
Result<models::Post> Service::CreateTranslation(int64_t source_id, const std::string& target_lang,
                                                const PostTranslator* translator,
                                                const SaveOrigin& origin) {
  if (text::TrimSpace(target_lang).empty()) return ErrTargetLangRequired;
  db::ReadPool& reads = parts_.db.ReadDB();
  Result<models::Post> loaded = db::FindByID<models::Post>(reads, source_id);
  Error load_error = loaded.ok() ? db::LoadTerms(reads, *loaded) : loaded.error();
  if (load_error) return errors::WithKind(errors::Kind::kNotFound, load_error);
  const models::Post& source = *loaded;
  // Only spares a needless translation. A failing count is passed over as 0, because the check
  // inside the transaction is the one that decides.
  if (GroupPostsInLang(reads, source.translation_group_id, target_lang).value_or(0) > 0) {
    return ErrTranslationExists;
  }

  models::Post draft;
  draft.uuid = uuid::New();
  draft.translation_group_id = source.translation_group_id;
  draft.lang = target_lang;
  draft.type = source.type;
  // A draft even when the source is published, so a translation is not public until someone
  // publishes it.
  draft.status = std::string(models::kStatusDraft);
  draft.author_id = origin.user_id != 0 ? static_cast<int64_t>(origin.user_id) : source.author_id;
  draft.menu_order = 0;
  std::string slug;
  std::string plain_text;
  OrderedJSON toc = nullptr;
  if (translator != nullptr && translator->Enabled()) {
    // The stored document comes first; the source's HTML, wrapped as one block, stands in when
    // that is missing or cannot be decoded. If neither works, the translator gets a null document
    // and has only title and excerpt to work on.
    std::optional<compiler::PMNode> document;
    if (!source.content_json.IsNullOrEmpty()) {
      if (Result<compiler::PMNode> decoded = DecodeDocument(source.content_json.raw);
          decoded.ok()) {
        document = std::move(*decoded);
      }
    }
    if (!document && !text::TrimSpace(source.content_html).empty()) {
      if (Result<compiler::PMNode> wrapped = DecodeDocument(WrapHTMLBlock(source.content_html));
          wrapped.ok()) {
        document = std::move(*wrapped);
      }
    }
    // Points into `document`, which must stay alive and unmoved until Translate returns.
    const TranslationSource from{.lang = source.lang,
                                 .title = source.title,
                                 .excerpt = source.excerpt,
                                 .document = document ? &*document : nullptr};
    Result<MachineTranslation> translated = translator->Translate(from, target_lang);
    if (!translated.ok()) return errors::WithKind(errors::Kind::kUnavailable, translated.error());
    draft.title = std::move(translated->title);
    slug = std::move(translated->slug);
    draft.excerpt = std::move(translated->excerpt);
    // Without a translated document the draft keeps an empty body and empty search text, and only
    // the title, slug and excerpt are filled.
    if (translated->document) {
      // Compiled before the write connection is taken.
      compiler::Compiled compiled =
          compiler::DefaultCompiler().CompileToHTML(*translated->document);
      draft.content_json.raw = EncodeDocument(*translated->document);
      draft.content_html = std::move(compiled.html);
      plain_text = std::move(compiled.text);
      toc = compiler::TOCToJSON(compiled.toc);
    }
  } else {
    // Marks the copy as untranslated: "Hello" for "de" becomes "[DE] Hello".
    draft.title = "[" + text::ToUpper(target_lang) + "] " + source.title;
    slug = GenerateSlug(source.slug);
    draft.content_json = StoredDocument(source.content_json);
    draft.content_html = source.content_html;
    draft.excerpt = source.excerpt;
  }
  // Applies to both branches, as a translator's slug may hold characters that do not belong in a
  // path.
  slug = PathSafeSlug(slug);
  if (slug.empty()) slug = GenerateSlug(draft.title);
  OrderedJSON meta = StoredMeta(source.meta);
  meta["toc"] = std::move(toc);
  draft.meta.raw = json::MarshalOrdered(meta);

  Error err = parts_.db.WriteDB().Transaction([&](db::Tx& tx) -> Error {
    // Asked again where the insert happens: requests that overlap (a
    // double click) all pass the first check while they translate.
    Result<int64_t> taken = GroupPostsInLang(tx, draft.translation_group_id, draft.lang);
    // Unlike in the first check, an error stops here: without a count the insert could add a
    // second post in that language.
    if (!taken.ok()) return taken.error();
    if (*taken > 0) return ErrTranslationExists;
    // Picked here too: drafts of other posts into the same language, made
    // at the same moment, may want the same slug.
    draft.slug = EnsureUniqueSlug(tx, draft.lang, slug, 0);
    if (Error e = db::Create(tx, draft); e) return e;
    if (Error e = AddRevision(tx, draft.id, draft.content_json, draft.created_at); e) return e;
    return db::SyncPostFTS(tx, draft.id, draft.lang, draft.title, plain_text);
  });
  // Must come before WriteFailed, which would turn the conflict into an internal error.
  if (errors::Is(err, ErrTranslationExists)) return err;
  if (err) return WriteFailed(err);
  if (parts_.bus != nullptr) {
    // Two events: the usual one for any new post, then one that ties the draft to its source. A
    // draft needs no publish hook or event, so AfterSave is not used.
    parts_.bus->Publish(bus::kPostCreated,
                        bus::PostEvent(draft.id, draft.title, draft.slug, draft.lang));
    parts_.bus->Publish(bus::kPostTranslated,
                        bus::PostTranslatedEvent(source.id, draft.id, source.lang, target_lang));
  }
  return draft;
}

Result<models::PostRevision> Service::CreateRevision(int64_t post_id) {
  Result<models::Post> post = db::FindByID<models::Post>(parts_.db.ReadDB(), post_id);
  if (!post.ok()) return post.error();
  models::PostRevision rev{.post_id = post->id, .created_at = Now()};
  // A post without a document is kept as its HTML wrapped in a block, so that the snapshot holds
  // its content in a form Rollback can compile.
  rev.content_json.raw = post->content_json.IsNullOrEmpty() ? WrapHTMLBlock(post->content_html)
                                                            : post->content_json.raw;
  // A single insert that leaves the post itself alone, so it needs no transaction.
  if (Error err = db::Create(parts_.db.WriteDB(), rev); err) return WriteFailed(err);
  return rev;
}

// Restores the document and what derives from it: HTML, toc and search text. Title, slug, status
// and terms stay as they are now. The restored state is added as a new revision and later ones are
// kept, so a rollback can itself be rolled back. No hook runs and no event is sent.
Result<models::Post> Service::Rollback(int64_t post_id, int64_t revision_id) {
  auto rev = db::From<models::PostRevision>(parts_.db.ReadDB())
                 .Where("id = ? AND post_id = ?", revision_id, post_id)
                 .Take();
  if (!rev.ok() && rev.error().kind() == errors::Kind::kNotFound) return ErrRevisionNotFound;
  if (!rev.ok()) return rev.error();
  Result<models::Post> loaded = db::FindByID<models::Post>(parts_.db.ReadDB(), post_id);
  if (!loaded.ok()) return loaded.error();
  models::Post post = std::move(*loaded);

  // A copy, since the text may be replaced by its wrapped form; from then on the document, the
  // HTML and the revision all follow from `doc`.
  std::string doc = rev->content_json.raw;
  Result<compiler::Compiled> compiled = CompilePostContent(doc);
  if (!compiled.ok()) {
    // Not a document: the stored text is taken as HTML.
    const std::string html = text::TrimSpace(doc);
    // Blank text is not wrapped, so the first compile error stands and the call ends with kInvalid
    // before anything is written.
    if (!html.empty()) {
      doc = WrapHTMLBlock(html);
      compiled = CompilePostContent(doc);
    }
    if (!compiled.ok()) return errors::WithKind(errors::Kind::kInvalid, compiled.error());
  }
  post.content_json = StoredDocument(models::JSONB{doc});
  post.content_html = compiled->html;
  // TOCJSON takes settled content; only the two fields filled here are at hand, as this path
  // compiles the document directly.
  SettledContent settled{.has_document = !models::JSONB{doc}.IsNullOrEmpty()};
  settled.toc = compiled->toc;
  // A revision holds no meta, so the other keys keep their present values and only the toc is
  // replaced.
  OrderedJSON meta = StoredMeta(post.meta);
  meta["toc"] = TOCJSON(settled);
  post.meta.raw = json::MarshalOrdered(meta);
  post.updated_at = Now();

  // No slug is picked here, unlike in the other saves: neither the slug nor the language changes.
  Error err = parts_.db.WriteDB().Transaction([&](db::Tx& tx) -> Error {
    if (Error e = db::Save(tx, post); e) return e;
    if (Error e = AddRevision(tx, post.id, post.content_json, post.updated_at); e) return e;
    return db::SyncPostFTS(tx, post.id, post.lang, post.title, compiled->text);
  });
  if (err) return WriteFailed(err);
  return post;
}

}  // namespace nabix::content
