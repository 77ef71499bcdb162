// What the public site reads of posts, pages and their terms (package
// `content`, namespace nabix::content): the rows behind the public pages, the
// archives, the feed and the sitemaps. Every condition on status and type is
// models::VisiblePosts; each query keeps the index hints that give it a plan
// that does not walk every published post (see published.cpp).
//
// Every function reads through the handle it is given (the read pool) and
// writes nothing. Errors: a lookup of one row fails with db::ErrRecordNotFound
// (kind not found) when no row matches; a list that matches nothing is
// empty. Any other error is the database's and comes back as it is, so the
// caller can tell a failure from "not found". "With terms" means that the
// row's categories and tags are loaded too; a failure to read them fails
// the lookup.
//
// Thread safety: plain functions over the handle, which guards itself.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/database/handle.h"
#include "internal/models/models.h"
#include "internal/models/visibility.h"
#include "internal/platform/errors/errors.h"

namespace nabix::content {

// The languages a slug is looked up in first: "zh" and "zh-CN" when the
// language, lower-cased, begins with "zh"; else the language as given.
// Compared exactly with the stored language.
std::vector<std::string> SlugLangs(std::string_view lang);

// The row `id` of any type and language, published (or a draft, with
// `preview`), with terms. Where `h`'s reads share a transaction (a page's
// ReadScope), the row found comes from its memo (db::ReadMemo) while the
// database stays unchanged; so do PostBySlug's and LatestPosts'.
Result<models::Post> PostByID(db::Handle& h, int64_t id, bool preview);

// The row of `slug` of any type, published (or a draft, with `preview`):
// the first by id in SlugLangs(lang), else the first by id in any language;
// with terms.
Result<models::Post> PostBySlug(db::Handle& h, std::string_view slug, std::string_view lang,
                                bool preview);

// The same rows without a copy: the memo's own post where `h`'s reads
// share one (`kept` then says so), else one of the caller's.
struct SharedPost {
  std::shared_ptr<const models::Post> post;
  bool kept = false;
};
Result<SharedPost> SharedPostByID(db::Handle& h, int64_t id, bool preview);
Result<SharedPost> SharedPostBySlug(db::Handle& h, std::string_view slug, std::string_view lang,
                                    bool preview);

// The published page `id`, without terms (the static front page).
Result<models::Post> PublishedPage(db::Handle& h, int64_t id);

// Up to `limit` published posts of `lang` (compared exactly), newest
// created first; with terms when `with_terms`.
Result<std::vector<models::Post>> LatestPosts(db::Handle& h, std::string_view lang, int64_t limit,
                                              bool with_terms);

// The same rows without a copy, as SharedPostByID gives a post.
struct SharedPosts {
  std::shared_ptr<const std::vector<models::Post>> posts;
  bool kept = false;
};
Result<SharedPosts> SharedLatestPosts(db::Handle& h, std::string_view lang, int64_t limit,
                                      bool with_terms);

// The published page at the end of a chain of slugs (at least one): the
// first slug names a page in any language, each next one a child of a page
// named before it. Of several, the first in SlugLangs(lang), else the first
// by id. Without terms.
Result<models::Post> PageAtPath(db::Handle& h, const std::vector<std::string>& slugs,
                                std::string_view lang);

// The row of any type but page, published (or a draft, with `preview`),
// that a permalink path names: by `post_id` when given, else by `postname`
// as a slug in any language, or as its id when no row has that slug (a row
// without a slug is written with its id). Of the rows named (at most 500 by
// one slug), those in SlugLangs(lang) first, then by id, each with its terms:
// the first that `fits` accepts. The rows come through the memo as
// SharedPostByID's do; `fits` runs on each request.
Result<SharedPost> PostAtPath(db::Handle& h, std::string_view postname,
                              std::optional<int64_t> post_id, std::string_view lang, bool preview,
                              const std::function<bool(const models::Post&)>& fits);

// A category or tag archive.
struct TermArchive {
  models::Term term;
  // Newest created first, ties by id; without terms.
  std::vector<models::Post> posts;
};

// The archive of the term of `taxonomy` and `slug`. `langs` are the
// lower-cased languages of the request (one to three). The term: the first
// by id in `langs`, else the first by id in any language, which gives way
// to the first member of its translation group in `langs`. The posts: the
// published posts and pages of `langs` (lower-cased) that carry a term of
// that translation group (that term alone when it has none).
Result<TermArchive> ReadTermArchive(db::Handle& h, std::string_view taxonomy, std::string_view slug,
                                    const std::vector<std::string>& langs);

// The category the archive root leads to, the first by id of: slug
// "uncategorized" in `langs` (as ReadTermArchive), any category in `langs`,
// "uncategorized" in any language, any category.
Result<models::Term> RootCategory(db::Handle& h, const std::vector<std::string>& langs);

// Up to `limit` published posts, of `lang` (exactly) when one is given, by
// publication newest first (none last), then creation newest first, then id.
// Without terms.
Result<std::vector<models::Post>> NewestPublished(db::Handle& h,
                                                  std::optional<std::string_view> lang,
                                                  int64_t limit);

// The number of published rows of `types` (kAll, kPosts or kPages).
Result<int64_t> CountVisible(db::Handle& h, models::PostTypes types);

// The published rows of `types` (kAll, kPosts or kPages) by update newest
// first, then (of one type) creation oldest first, then id; `limit` rows (all
// when negative) after `offset`. Without terms. The ids are sorted alone and
// the rows then read by id, in slices: sorting whole rows, bodies included,
// spills to disk on a large site.
Result<std::vector<models::Post>> VisibleByUpdate(db::Handle& h, models::PostTypes types,
                                                  int64_t limit, int64_t offset);

// Every category and tag, in the order of the table, and their number.
Result<std::vector<models::Term>> AllTerms(db::Handle& h);
Result<int64_t> CountTerms(db::Handle& h);

}  // namespace nabix::content
