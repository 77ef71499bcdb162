// Categories and tags of the administration API: list (per taxonomy, with
// language family matching and a search), read, create, update and delete
// `terms` rows. Namespace nabix::admin (folder
// internal/web/controllers/admin).
//
// On the "/api/admin" group (bearer and read-only guards; no role guard):
//   GET /terms?taxonomy=&lang=&search=     {"code":0,"data":[TermItem],"total":n}
//   GET /terms/{id:uint}                   {"code":0,"data":TermItem}
//   POST /terms, PUT|DELETE /terms/{id:uint}
// A TermItem is the Term with "count", its published posts and pages.
//
// Rules worth knowing:
//   - a language filter "zh…" matches zh, zh-cn, zh-tw, zh-hk, zh-hans and
//     zh-hant in any case; any other code only itself, case ignored;
//   - slugs are unique per language across both taxonomies ("news" beside
//     "news" becomes "news-1"); a given slug keeps its case, a derived one is
//     the lower-cased name with spaces as "-";
//   - an update always writes description and parent, so leaving them out
//     clears them; name, language and group change only when not empty;
//   - a parent need not exist, but a term is never its own ancestor: a
//     parent that is the term itself or one of its descendants (or, on
//     create, the id the new term gets) answers 400 "父级分类不能是自身或其下级分类"
//     and nothing is stored;
//   - a delete unlinks posts and makes the children top-level terms, in one
//     transaction.
// Failure messages carry the cause in "message" ("创建分类失败: …"). A lookup
// answers "Term not found" only when the term is missing; one that fails
// otherwise answers 500 (the operation's failure message, or "Internal
// server error" for a read) and logs one line. The links to posts are
// counted and removed through the content package (term_links.h).
//
// Thread safety: handlers run on request threads at once; the controller
// holds only the database pair, which guards itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/database/db.h"
#include "internal/platform/http/router.h"

namespace nabix::admin {

struct TermServices {
  // The database pair; must outlive the serving of the routes.
  db::DB& db;
};

// The lower-case codes a language filter matches; empty for a blank code.
std::vector<std::string> ExpandTermLangCandidates(std::string_view lang);

// `slug`, or the first of slug-1, slug-2, ... that no term of `lang` holds,
// leaving out the term `exclude_id` (0 for none). A failed count counts as
// free; the unique index on (lang, slug) refuses a racing duplicate.
std::string EnsureUniqueTermSlug(db::Handle& h, std::string_view lang, std::string_view slug,
                                 int64_t exclude_id);

// Registers the five routes above on `admin`.
void RegisterTermRoutes(http::Routes& admin, const TermServices& services);

}  // namespace nabix::admin
