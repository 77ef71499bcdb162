// The content service: where posts and pages are read for the
// administration, created, updated, deleted, snapshotted and rolled back.
// Each save settles and compiles its body (forms.h), runs the plugins' save
// hook, then writes the row, its term links, a revision and its full-text
// index row in one transaction on the write connection, and after the
// commit runs the published hook and publishes the bus events. A slug is
// made free in its language (EnsureUniqueSlug) inside that transaction, so
// saves that overlap never fail on one another's slug. Namespace
// nabix::content (folder internal/content).
//
// The service knows no HTTP: callers decode their requests into the plain
// structs below and turn the errors back into answers by their kind.
//
// Hooks, by the point of a save they run at (none for a delete, a snapshot
// or a rollback):
//   "POST_BEFORE_SAVE" (TriggerHook, waited for, its error ignored): on a
//     create, and on an update that carries a body, before the transaction,
//     with {"title","excerpt","content_html","meta"}; a non-empty text
//     "excerpt" or "content_html" and an object "meta" read back replace
//     what is stored; the title is the plugins' to read only;
//   "POST_PUBLISHED" (TriggerHookAsync): after the commit of a create or
//     update whose saved status is published, with {"id","title","slug",
//     "lang","type","url","status","host"}.
// Bus events, after the commit: "post.created" or "post.updated" with
// {"id","title","slug","lang"}, then "post.published" with the same data
// for a published post; "post.deleted" with {"id"} after a delete.
//
// Errors: each operation says which kinds it answers. kNotFound is only
// ever "no such post" (or revision); kInvalid is a fault of the request or
// of stored content as listed; every other failure is the database's.
//
// Thread safety: one Service is built by start-up and shared by every
// request thread; it keeps no state of its own beyond what it was built
// with, each part of which guards itself. Hooks and events are never called
// while the write connection is held.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/content/forms.h"
#include "internal/database/db.h"
#include "internal/models/models.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/paging/paging.h"
#include "internal/platform/timefmt/timefmt.h"

namespace nabix::bus {
class EventBus;
}  // namespace nabix::bus
namespace nabix::permalink {
struct Engine;
class Memo;
}  // namespace nabix::permalink
namespace nabix::plugin {
class Hooks;
}  // namespace nabix::plugin

namespace nabix::content {

// A create with a title of only white space.
extern const Error ErrTitleRequired;  // kInvalid, "Title is required"
// An update whose new parent is the post itself or one of its descendants.
extern const Error ErrCircularParent;  // kInvalid
// A rollback to a revision that is not one of the post's.
extern const Error ErrRevisionNotFound;  // kNotFound
// A translation whose target language is blank.
extern const Error ErrTargetLangRequired;  // kInvalid, "Target language is required"
// A translation into a language its group already holds.
extern const Error ErrTranslationExists;  // kConflict

// What the service works with. Everything but the database may be absent:
// then no hook runs, no event is published, permalinks take their fallback
// form. All must outlive the service.
struct Collaborators {
  db::DB& db;  // reads on ReadDB; writes and the slug checks on WriteDB
  const permalink::Engine* permalink = nullptr;
  plugin::Hooks* hooks = nullptr;
  bus::EventBus* bus = nullptr;
  // The clock of the times the service chooses itself: the publication
  // time an update gives a post it publishes without a sent one, and a
  // snapshot's time. Empty means the system clock in UTC. The rows a save
  // writes (created_at, updated_at, and its revision's time with them) are
  // stamped by the database layer as it writes. For tests.
  std::function<timefmt::Time()> now;
};

// The body of a create or an update, decoded. Empty texts mean "not sent".
struct PostInput {
  std::string translation_group_id;  // create only; empty: a new UUID
  std::string lang;                  // create: "zh-CN" when empty
  std::string type;                  // create: "post" when empty
  std::string status;                // create: "draft" when empty
  std::string title;                 // create: required
  std::string slug;                  // create: from the title when blank
  std::string excerpt;
  PostBody body;
  // An object; nullopt when absent or null. Create: the meta; update:
  // merged into the stored meta at the top level.
  std::optional<json::OrderedValue> meta;
  // Present (even empty): the links to set; nullopt: links unchanged.
  std::optional<std::vector<int64_t>> term_ids;
  // Used only by a save that first makes the post published.
  std::optional<timefmt::Time> published_at;
  // Present and not null; 0 means no parent.
  std::optional<uint64_t> parent_id;
  std::optional<int64_t> menu_order;
};

// Who saves: the signed-in user's id (0 for none: user 1 authors a new
// post) and the host the request addressed, for the published hook.
struct SaveOrigin {
  uint64_t user_id = 0;
  std::string host;
};

// The filters of an administration list and the page asked for (any
// number and size: they are read by the paging rule, so a page past the
// rows is empty).
struct PostListQuery {
  paging::Page page{.number = 1, .size = 10};
  std::string type = std::string(models::kTypePost);  // always applied
  std::string lang;                                   // exact, when not empty
  std::string status;                                 // exact, when not empty
  std::string keyword;  // a substring of the title or the slug, when not empty
};

// One page of an administration list and the number of posts its filters
// match before paging.
struct PostListPage {
  int64_t total = 0;
  std::vector<models::Post> posts;
  // After a failure: whether counting failed (else reading the page did).
  bool count_failed = false;
};

struct TranslationBrief {
  int64_t id = 0;
  std::string lang, title, slug;
};

// One post as the editor opens it.
struct PostView {
  models::Post post;                           // all its terms and its permalink
  std::string content_raw;                     // ProseMirrorToRaw of its document
  std::vector<TranslationBrief> translations;  // the other posts of its group
};

struct RevisionItem {
  int64_t id = 0;
  int64_t post_id = 0;
  std::string summary;  // at most 60 characters, then "..."
  timefmt::Time created_at;
};

// The source of a translation as a translator reads it.
struct TranslationSource {
  std::string lang, title, excerpt;
  // The post's document when its content_json decodes, else the wrapper of
  // its HTML when that holds more than white space; null for neither.
  const compiler::PMNode* document = nullptr;
};

// What a machine translation gives for a draft.
struct MachineTranslation {
  std::string title;  // never empty
  std::string slug;   // empty: the draft's slug is made from the title
  std::string excerpt;
  // The translated copy of the document; none when none was given.
  std::optional<compiler::PMNode> document;
};

// A machine translator for CreateTranslation, built by the caller for one
// request (it may carry the request's cancel context).
class PostTranslator {
 public:
  virtual ~PostTranslator() = default;
  // Whether drafts are translated now; false makes a marked copy. Asked
  // once, after the checks.
  virtual bool Enabled() const = 0;
  // May block for as long as the model calls take.
  virtual Result<MachineTranslation> Translate(const TranslationSource& source,
                                               const std::string& target_lang) const = 0;
};

class Service {
 public:
  explicit Service(Collaborators parts);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // ---- Reads, on the read pool ----

  // One page of `q` into `out`, newest first ("menu_order ASC, created_at
  // DESC" for pages; posts created at the same moment by id), each post
  // with all its terms and its permalink, and the number `q` matches. The
  // count and the page are separate reads unless a keyword is given, so a
  // save between them can make them disagree by that post.
  Error ListPosts(const PostListQuery& q, PostListPage& out) const;
  // As ListPosts without the document, the HTML and the meta.
  Error ListPostSummaries(const PostListQuery& q, PostListPage& out) const;
  // kNotFound when no post has the id. A failed read of the translations
  // leaves them empty.
  Result<PostView> Get(int64_t id) const;
  // The post's revisions, newest first; none for an id without a post.
  Result<std::vector<RevisionItem>> Revisions(int64_t post_id) const;

  // ---- Saves ----

  // ErrTitleRequired; kInvalid otherwise: the document does not decode;
  // any other error: the write failed, and nothing was written. The post
  // comes back as saved, with its permalink, and as terms those that this
  // save linked (null when it linked none).
  Result<models::Post> Create(const PostInput& in, const SaveOrigin& origin);
  // kNotFound: no such post; ErrCircularParent; kInvalid otherwise: the
  // document does not decode; any other error: a read or the write failed,
  // and nothing was written. Only a body runs the save hook and writes a
  // revision and the index row. The post comes back as saved, with its
  // permalink, and as terms those linked when term_ids was sent (else null).
  Result<models::Post> Update(int64_t id, const PostInput& in, const SaveOrigin& origin);
  // Removes the post with its links, revisions and index row in one
  // transaction. kNotFound: no such post (nothing is removed).
  Error Delete(int64_t id);

  // A draft of the post `source_id` in `target_lang`, in the source's
  // translation group. The target is used exactly as sent (the duplicate
  // check, the draft's language, its slug check, the title mark, the
  // events); only the test for a blank one trims it. With a translator that
  // is Enabled(), the draft holds its translated title, slug, excerpt and
  // document (compiled into HTML, plain text and contents); otherwise it is
  // a copy titled "[" + upper-case target + "] " + the source's title, with
  // GenerateSlug of the source's slug and the source's document, HTML and
  // excerpt as stored. Either way: status "draft", the source's type, the
  // author origin.user_id (else the source's), no parent, menu order 0, no
  // terms, meta the source's with "toc" set (null on the copy path or
  // without headings), a slug made unique in the target language. The row,
  // its revision and its index row are written in one transaction, then
  // "post.created" ({"id","title","slug","lang"}) and "post.translated"
  // ({"source_id","target_id","source_lang","target_lang"}) are published.
  // No hook runs. The draft comes back without permalink and terms.
  //
  // Errors, in the order checked, all before any model call or write:
  // ErrTargetLangRequired; kNotFound: the source can't be read, whatever
  // the cause; ErrTranslationExists (a failing count counts none). Then:
  // kUnavailable with the translator's own message when it fails (nothing
  // is written, and no copy is made instead); ErrTranslationExists again
  // when the group came to hold the language meanwhile (the check is
  // repeated in the transaction that inserts, so calls that overlap make
  // one draft); any other kind: the write failed, and nothing was written.
  Result<models::Post> CreateTranslation(int64_t source_id, const std::string& target_lang,
                                         const PostTranslator* translator,
                                         const SaveOrigin& origin);

  // ---- Revisions ----

  // Stores the post's document as a new revision (the wrapper of its HTML
  // when it has none); the post is not changed. kNotFound: no such post.
  Result<models::PostRevision> CreateRevision(int64_t post_id);
  // Restores the revision's document (a text that is not a document is
  // taken as HTML) with its compiled HTML and contents, adds a revision and
  // rewrites the index row. No hook runs and no event is published; the
  // post comes back without permalink and terms. ErrRevisionNotFound;
  // kNotFound: no such post; kInvalid: the revision holds only white space;
  // any other error: a read or the write failed, and nothing was written.
  Result<models::Post> Rollback(int64_t post_id, int64_t revision_id);

  // ---- The copilot's rewrite ----

  // Replaces the post's document by one HTML block holding `html`, its HTML
  // by `html` (as given, not re-rendered) and its title by `title` when that
  // is not empty, after keeping what the row holds at that moment as a
  // revision (its document, else its HTML text): the revision, the row and
  // its full-text row (text compiled before the write) in one transaction.
  // The revision's time and updated_at are the service's clock. No hook runs,
  // no event is published, the meta is not touched. Returns the revision's
  // id. kNotFound: no such post; otherwise "failed to save revision
  // snapshot: <cause>", "failed to update content in database: <cause>" (the
  // row or its index row) or a failed read of the row, and nothing was
  // written.
  Result<int64_t> ReplaceBodyHTML(int64_t id, const std::string& html, const std::string& title);

  // Sets post->permalink: BuildPageURL for a page, BuildPostURL otherwise,
  // each with the post's own language; without an engine "/" + slug for a
  // page and "/posts/" + slug otherwise. Nothing for no post. The links of
  // one list share `memo` (may be null), so it reads its options once.
  void PopulatePermalink(models::Post* post, permalink::Memo* memo = nullptr) const;

 private:
  timefmt::Time Now() const;
  // "POST_PUBLISHED" for a published post, then the bus events. After the
  // commit only.
  void AfterSave(models::Post& post, const SaveOrigin& origin, std::string_view event) const;
  // A committed save as it is answered: with the terms it linked, after
  // AfterSave, with its permalink.
  models::Post Saved(models::Post post, std::optional<std::vector<models::Term>> linked,
                     const SaveOrigin& origin, std::string_view event) const;
  // The save hook; the title is read only.
  void RunSaveHook(const std::string& title, std::string& excerpt, std::string& html,
                   json::OrderedValue& meta) const;

  Collaborators parts_;
};

}  // namespace nabix::content
