// What the public site shows of the posts table, named once: a published
// row, a post or a page (a draft preview shows drafts as well). Every query
// behind a public answer (the theme's functions, the public pages, the feed,
// the sitemaps, the archives, search and the permalinks) writes its
// condition on posts.status and posts.type with VisiblePosts, so they all
// mean the same rows.
//
//   const models::VisiblePosts posts{.types = models::PostTypes::kPosts};
//   "SELECT id FROM posts WHERE " + posts.Where()
//       // "SELECT id FROM posts WHERE status = 'published' AND type = 'post'"
//
// The same rows come in the spellings a query needs to keep its plan.
// SQLite (3.40, no statistics) chooses an index by the form of the terms,
// not by what they hold, and the status, type and list-order indexes
// (idx_posts_list_order: status, type, created_at) serve a listing newest
// first but would walk every published post to find a few rows:
//  - `unindexed` writes "+status" and "+type": the unary plus matches the
//    same rows and keeps those indexes from being chosen, for a query that
//    another index (slug, id, parent, translation group, published_at)
//    serves better;
//  - `qualified` writes "posts.status" for a join;
//  - kPostsBySearchOrder forces the search order index on the table.
// Status and type are written as literals of the constants of models.h,
// never bound, so each query keeps one SQL text.
//
// Pure functions of constants; the texts live for the whole program and
// may be read from any thread.
#pragma once

#include <string>
#include <string_view>

#include "internal/models/models.h"

namespace nabix::models {

// The types a condition lets through.
enum class PostTypes {
  kAll,          // posts and pages
  kPosts,        // type "post"
  kPages,        // type "page"
  kAllButPages,  // every type but "page"
};

struct VisiblePosts {
  PostTypes types = PostTypes::kAll;
  bool unindexed = false;  // "+status", "+type"
  bool qualified = false;  // "posts.status", "posts.type"
  bool drafts = false;     // a draft preview: status "published" or "draft"

  // The condition: the status term, then the type term when `types` is not
  // kAll, joined by " AND ", e.g. "+status = 'published' AND +type = 'page'"
  // or "status IN ('published', 'draft')".
  const std::string& Where() const;
};

// The index of posts(id, status, lang, published_at, created_at) that the
// search builds (internal/database/fts.h). A query over known ids that needs
// only those columns names its table kPostsBySearchOrder and reads the
// index instead of each row, whose dates lie past its long text. A database
// without the index fails such a statement.
inline constexpr std::string_view kSearchOrderIndex = "posts_search_order";
inline constexpr std::string_view kPostsBySearchOrder = "posts INDEXED BY posts_search_order";
static_assert(kPostsBySearchOrder.ends_with(kSearchOrderIndex));

}  // namespace nabix::models
