/*
 * Reads posts, pages and terms for display, mostly under the conditions that VisiblePosts builds.
 * The Shared functions go through Remembered, which looks in the memo of the handle's transaction
 * before it queries and hands out shared, constant rows; PostByID, PostBySlug and LatestPosts copy
 * from those. The other lookups query each time. Several lookups try the wanted languages first
 * and then fall back to others, and they fall back only when nothing was found, so a failed read
 * is reported and not taken for a missing row.
 */
#include "internal/content/published.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <unordered_map>

#include <fmt/format.h>

#include "internal/database/mapper.h"
#include "internal/platform/text/text.h"

namespace nabix::content {

namespace {

using models::PostTypes;
using models::VisiblePosts;

// Limits the rows read for one slug. In PageAtPath it also limits how many parent ids the next
// level's query binds.
constexpr size_t kMaxSameSlug = 500;

bool NotFound(const Error& err) { return err.kind() == errors::Kind::kNotFound; }

// The status condition of the lookups by number and by slug. `+status`: the
// status index would walk every published post.
const std::string& StatusCondition(bool preview) {
  return VisiblePosts{.unindexed = true, .drafts = preview}.Where();
}

// Passes a failed lookup on unchanged, so callers can still tell "not found" from other errors.
// When the terms cannot be loaded the whole lookup fails; a post is not returned without them.
Result<models::Post> WithTerms(db::Handle& h, Result<models::Post> found) {
  if (!found.ok()) return found;
  if (Error err = db::LoadTerms(h, *found); err) return err;
  return found;
}

// About what rows hold, for the memo's bound.
size_t Bytes(const models::Post& p) { return models::Footprint(p); }
size_t Bytes(const std::vector<models::Post>& rows) {
  size_t n = sizeof(rows);
  for (const models::Post& p : rows) n += Bytes(p);
  return n;
}

// `read` through the memo of the transaction `h`'s reads share: what every
// request of a page reads comes from the database once while the database
// stays as it was. A miss is read again each time. The value, and whether
// the memo keeps it.
template <typename T>
Result<std::pair<std::shared_ptr<const T>, bool>> Remembered(
    db::Handle& h, std::string key, const std::function<Result<T>()>& read) {
  // Without a memo the value is read on every call and reported as not kept.
  db::ReadMemo* memo = h.SharedMemo();
  if (memo != nullptr) {
    if (auto kept = memo->Find<T>(key)) return std::pair{std::move(kept), true};
  }
  Result<T> found = read();
  if (!found.ok()) return found.error();
  auto value = std::make_shared<const T>(std::move(*found));
  // The key is moved here at the earliest, since Find needed it above. Put may decline the value;
  // the caller still gets it, with `kept` false.
  const bool kept = memo != nullptr && memo->Put(std::move(key), value, Bytes(*value));
  return std::pair{std::move(value), kept};
}

Result<SharedPost> RememberedPost(db::Handle& h, std::string key,
                                  const std::function<Result<models::Post>()>& read) {
  auto found = Remembered(h, std::move(key), read);
  if (!found.ok()) return found.error();
  return SharedPost{std::move(found->first), found->second};
}

// `rows` with those in the slug languages of `lang` first, each part by id.
void LanguageFirst(std::vector<models::Post>& rows, std::string_view lang) {
  // The stable partition keeps the order inside both parts, so "by id" holds only if the rows
  // arrive sorted by id. For "zh", rows 4 (en), 7 (zh), 9 (zh-CN) become 7, 9, 4.
  const std::vector<std::string> langs = SlugLangs(lang);
  std::stable_partition(rows.begin(), rows.end(), [&](const models::Post& p) {
    return std::find(langs.begin(), langs.end(), p.lang) != langs.end();
  });
}

// Candidates padded to three, so every query has one fixed SQL text.
struct Langs {
  std::string a, b, c;
};
// Repeats the first language in the free places, which changes nothing inside an IN list: {"zh",
// "zh-CN"} gives zh, zh-CN, zh. Languages after the third are ignored, and an empty list gives
// three empty strings.
Langs Padded(const std::vector<std::string>& langs) {
  if (langs.empty()) return {};
  return {langs[0], langs.size() > 1 ? langs[1] : langs[0], langs.size() > 2 ? langs[2] : langs[0]};
}

// Takes the three values of Padded in order. Only the column is lower-cased, so a candidate has to
// be in lower case already to match.
constexpr std::string_view kInLangs = "LOWER(lang) IN (?, ?, ?)";

}  // namespace

// Gives two candidates for every language that starts with "zh" in any case, "zh-TW" included, and
// otherwise the language as written. ReadPostBySlug relies on there being one or two, never none.
std::vector<std::string> SlugLangs(std::string_view lang) {
  if (text::ToLower(lang).starts_with("zh")) return {"zh", "zh-CN"};
  return {std::string(lang)};
}

namespace {

// Looks for the slug in the candidates of `lang` first and, when none has it, again under the
// wider condition db::kAnyPostLang, so a link opened under another language still finds its post.
Result<models::Post> ReadPostBySlug(db::Handle& h, std::string_view slug, std::string_view lang,
                                    bool preview) {
  std::vector<std::string> langs = SlugLangs(lang);
  auto query = db::From<models::Post>(h).Where("slug = ?", slug).Where(StatusCondition(preview));
  auto found = langs.size() == 2 ? query.Where("lang IN (?, ?)", langs[0], langs[1]).First()
                                 : query.Where("lang = ?", langs[0]).First();
  if (!found.ok() && NotFound(found.error())) {
    found = db::From<models::Post>(h)
                .Where("slug = ?", slug)
                .Where(StatusCondition(preview))
                .Where(db::kAnyPostLang)
                .First();
  }
  return WithTerms(h, std::move(found));
}

}  // namespace

Result<SharedPost> SharedPostByID(db::Handle& h, int64_t id, bool preview) {
  // `preview` is part of the key because it changes which statuses match: a draft remembered for a
  // preview must not answer an ordinary request.
  return RememberedPost(h, fmt::format("content.post:{}:{}", preview, id), [&] {
    return WithTerms(
        h, db::From<models::Post>(h).Where("id = ?", id).Where(StatusCondition(preview)).First());
  });
}

Result<SharedPost> SharedPostBySlug(db::Handle& h, std::string_view slug, std::string_view lang,
                                    bool preview) {
  // The length in front of `lang` keeps keys apart when a value holds a colon: language "en" with
  // slug "a:b" and language "en:a" with slug "b" would otherwise share one key.
  return RememberedPost(
      h, fmt::format("content.post-slug:{}:{}:{}:{}", preview, lang.size(), lang, slug),
      [&] { return ReadPostBySlug(h, slug, lang, preview); });
}

// Returns a copy the caller may change; the remembered row is shared with other readers and stays
// constant.
Result<models::Post> PostByID(db::Handle& h, int64_t id, bool preview) {
  auto found = SharedPostByID(h, id, preview);
  if (!found.ok()) return found.error();
  return *found->post;
}

Result<models::Post> PostBySlug(db::Handle& h, std::string_view slug, std::string_view lang,
                                bool preview) {
  auto found = SharedPostBySlug(h, slug, lang, preview);
  if (!found.ok()) return found.error();
  return *found->post;
}

// Reads past the memo and does not load the page's terms.
Result<models::Post> PublishedPage(db::Handle& h, int64_t id) {
  return db::From<models::Post>(h)
      .Where("id = ?", id)
      .Where(VisiblePosts{.types = PostTypes::kPages}.Where())
      .First();
}

Result<std::vector<models::Post>> LatestPosts(db::Handle& h, std::string_view lang, int64_t limit,
                                              bool with_terms) {
  auto found = SharedLatestPosts(h, lang, limit, with_terms);
  if (!found.ok()) return found.error();
  return *found->posts;
}

Result<SharedPosts> SharedLatestPosts(db::Handle& h, std::string_view lang, int64_t limit,
                                      bool with_terms) {
  // Spelled as a std::function because Remembered deduces its value type from this parameter,
  // which it could not do from a bare lambda. The captured references are good since the function
  // runs before this call returns.
  std::function<Result<std::vector<models::Post>>()> read =
      [&]() -> Result<std::vector<models::Post>> {
    auto found = db::From<models::Post>(h)
                     .Where(VisiblePosts{.types = PostTypes::kPosts}.Where())
                     .Where("lang = ?", lang)
                     .Order("created_at DESC")
                     .Limit(limit)
                     .Find();
    if (!found.ok() || !with_terms) return found;
    if (Error err = db::LoadTerms(h, *found); err) return err;
    return found;
  };
  // `with_terms` and `limit` are in the key because the same language gives different rows, or
  // rows without terms, under other values.
  auto found = Remembered(
      h, fmt::format("content.latest:{}:{}:{}:{}", with_terms, limit, lang.size(), lang), read);
  if (!found.ok()) return found.error();
  return SharedPosts{std::move(found->first), found->second};
}

// Walks the path from its first slug to its last, keeping the ids of every page that could stand
// at the current level. For about/team, pages 3 and 8 may both be "about"; the next query then
// takes the "team" pages whose parent is 3 or 8. Whole rows are read for the last level alone.
Result<models::Post> PageAtPath(db::Handle& h, const std::vector<std::string>& slugs,
                                std::string_view lang) {
  std::vector<int64_t> ids;
  for (size_t i = 0; i < slugs.size(); ++i) {
    // `+status`, `+type`: their indexes would walk every published post.
    auto q = db::From<models::Post>(h)
                 .Select("posts.id")
                 .Where("slug = ?", slugs[i])
                 .Where(VisiblePosts{.types = PostTypes::kPages, .unindexed = true}.Where())
                 .Where(db::kAnyPostLang);
    if (i > 0) q.Where("parent_id IN ?", ids);
    auto rows = q.Order("id").Limit(kMaxSameSlug).Rows();
    if (!rows.ok()) return rows.error();
    // Ends at the first level without a match, so the next query is never given an empty list of
    // parents.
    if (rows->empty()) return db::ErrRecordNotFound;
    ids.clear();
    for (const db::Row& r : *rows) ids.push_back(r[0].AsInt());
  }
  // Reached with no ids only when `slugs` is empty.
  if (ids.empty()) return db::ErrRecordNotFound;
  auto found = db::From<models::Post>(h).Where("id IN ?", ids).Order("id").Find();
  if (!found.ok()) return found.error();
  if (found->empty()) return db::ErrRecordNotFound;  // deleted since
  // The language decides only between the final candidates; the pages above them may be in any
  // language the query admits.
  LanguageFirst(*found, lang);
  return std::move(found->front());
}

Result<SharedPost> PostAtPath(db::Handle& h, std::string_view postname,
                              std::optional<int64_t> post_id, std::string_view lang, bool preview,
                              const std::function<bool(const models::Post&)>& fits) {
  // Pages have URLs of their own; every other type has the structure's.
  auto named = [&] {
    return db::From<models::Post>(h).Where(
        VisiblePosts{.types = PostTypes::kAllButPages, .unindexed = true, .drafts = preview}
            .Where());
  };
  std::function<Result<std::vector<models::Post>>()> read =
      [&]() -> Result<std::vector<models::Post>> {
    // A local copy, because a post name that matches no slug may supply the id further down. An id
    // given by the caller skips the slug query.
    std::optional<int64_t> id = post_id;
    std::vector<models::Post> found;
    if (!id) {
      auto by_slug = named()
                         .Where("slug = ?", postname)
                         .Where(db::kAnyPostLang)
                         .Order("id")
                         .Limit(kMaxSameSlug)
                         .Find();
      if (!by_slug.ok()) return by_slug.error();
      found = std::move(*by_slug);
      // A name that is no post's slug may be a number: "42" then looks for post 42. A post whose
      // slug is "42" wins over the post with that id.
      if (found.empty()) id = text::Atoi(postname);
    }
    if (id && found.empty()) {
      auto by_id = named().Where("id = ?", *id).Find();
      if (!by_id.ok()) return by_id.error();
      found = std::move(*by_id);
    }
    LanguageFirst(found, lang);
    if (Error err = db::LoadTerms(h, found); err) return err;
    return found;
  };
  // `fits` is not part of the key, so it must stay out of `read`: the memo holds every candidate
  // and the test runs on them afresh for each call. The id is written as -1 when there is none.
  auto rows = Remembered(h,
                         fmt::format("content.post-path:{}:{}:{}:{}:{}", preview,
                                     post_id.value_or(-1), lang.size(), lang, postname),
                         read);
  if (!rows.ok()) return rows.error();
  // The candidates are in language order, so the first that fits is the best match for `lang`.
  for (const models::Post& post : *rows->first) {
    // The row lives as long as the rows it belongs to.
    if (fits(post)) return SharedPost{{rows->first, &post}, rows->second};
  }
  return db::ErrRecordNotFound;
}

// Finds the term, then its posts. A slug missing in the wanted languages is looked up in any
// language, and the term found is exchanged for its translation where one exists: an English
// "news" asked for in Chinese gives the Chinese term of the same group. Without such a translation
// the first term stays.
Result<TermArchive> ReadTermArchive(db::Handle& h, std::string_view taxonomy, std::string_view slug,
                                    const std::vector<std::string>& langs) {
  const Langs c = Padded(langs);
  auto terms = [&] {
    return db::From<models::Term>(h).Where("taxonomy = ? AND slug = ?", taxonomy, slug);
  };
  bool in_langs = true;
  Result<models::Term> term = terms().Where(kInLangs, c.a, c.b, c.c).First();
  if (!term.ok() && NotFound(term.error())) {
    term = terms().First();
    in_langs = false;
  }
  if (!term.ok()) return term.error();
  // An empty group id means no group; comparing it would match other terms of the taxonomy that
  // have none either.
  if (!in_langs && !term->translation_group_id.empty()) {
    auto member = db::From<models::Term>(h)
                      .Where("taxonomy = ? AND translation_group_id = ?", taxonomy,
                             term->translation_group_id)
                      .Where(kInLangs, c.a, c.b, c.c)
                      .First();
    if (member.ok()) {
      term = std::move(member);
    } else if (!NotFound(member.error())) {
      return member.error();
    }
  }
  // The term's posts are looked up by id; `+status`: the status index
  // would walk every published post. Ties in the date go by id.
  auto posts = db::From<models::Post>(h)
                   .Where(VisiblePosts{.unindexed = true, .qualified = true}.Where())
                   .Where("LOWER(posts.lang) IN (?, ?, ?)", c.a, c.b, c.c)
                   .Order("posts.created_at DESC, posts.id");
  // A grouped term shows the posts filed under any term of its group, still limited to the wanted
  // languages above. The IN subquery yields a post once even when it carries several of those
  // terms, where a join would repeat it.
  if (!term->translation_group_id.empty()) {
    posts.Where(
        "posts.id IN (SELECT post_id FROM post_terms WHERE term_id IN (SELECT id FROM terms "
        "WHERE taxonomy = ? AND translation_group_id = ?))",
        taxonomy, term->translation_group_id);
  } else {
    posts.Where("posts.id IN (SELECT post_id FROM post_terms WHERE term_id = ?)", term->id);
  }
  auto found = posts.Find();
  if (!found.ok()) return found.error();
  return TermArchive{std::move(*term), std::move(*found)};
}

// Tries four choices in turn: "uncategorized" in the wanted languages, any category in those
// languages, "uncategorized" in any language, any category at all. Each step runs only if the one
// before found nothing; another error skips the rest and is returned, and so is "not found" when
// there is no category.
Result<models::Term> RootCategory(db::Handle& h, const std::vector<std::string>& langs) {
  const Langs c = Padded(langs);
  auto cats = [&] { return db::From<models::Term>(h).Where("taxonomy = ?", "category"); };
  Result<models::Term> term =
      cats().Where("slug = ?", "uncategorized").Where(kInLangs, c.a, c.b, c.c).First();
  if (!term.ok() && NotFound(term.error())) term = cats().Where(kInLangs, c.a, c.b, c.c).First();
  if (!term.ok() && NotFound(term.error()))
    term = cats().Where("slug = ?", "uncategorized").First();
  if (!term.ok() && NotFound(term.error())) term = cats().First();
  return term;
}

Result<std::vector<models::Post>> NewestPublished(db::Handle& h,
                                                  std::optional<std::string_view> lang,
                                                  int64_t limit) {
  // Newest first along idx_posts_published_at, stopping at the limit: `+`
  // keeps the other indexes from reading and sorting every published post.
  auto q = db::From<models::Post>(h).Where(
      VisiblePosts{.types = PostTypes::kPosts, .unindexed = true}.Where());
  if (lang) q.Where("+lang = ?", *lang);
  // SQLite puts a NULL published_at last in DESC order; ties go by id.
  return q.Order("published_at DESC").Order("created_at DESC").Order("id").Limit(limit).Find();
}

Result<int64_t> CountVisible(db::Handle& h, PostTypes types) {
  // The same condition as in VisibleByUpdate, so for equal `types` the count tells how far its
  // offsets reach.
  return db::From<models::Post>(h).Where(VisiblePosts{.types = types}.Where()).Count();
}

// Works in two steps: it sorts and cuts using ids alone, then reads the whole rows for the ids
// picked. The second read promises no order, so `at` maps each id back to its place: after picking
// 9, 4, 7, row 4 goes to position 1 whenever it arrives.
Result<std::vector<models::Post>> VisibleByUpdate(db::Handle& h, PostTypes types, int64_t limit,
                                                  int64_t offset) {
  auto q = db::From<models::Post>(h)
               .Select("posts.id")
               .Where(VisiblePosts{.types = types}.Where())
               .Order(types == PostTypes::kAll ? "updated_at DESC, id"
                                               : "updated_at DESC, created_at, id");
  auto picked = q.Limit(limit).Offset(offset).Rows();
  if (!picked.ok()) return picked.error();
  std::vector<int64_t> ids;
  std::unordered_map<int64_t, size_t> at;  // id -> position
  for (const db::Row& r : *picked) {
    at.emplace(r[0].AsInt(), ids.size());
    ids.push_back(r[0].AsInt());
  }
  std::vector<std::optional<models::Post>> placed(ids.size());
  // In slices: a statement binds a bounded number of values, and the pages
  // part has no limit.
  constexpr size_t kSlice = 500;
  // For 1200 ids the slices hold 500, 500 and 200; std::min keeps the last one inside the list.
  for (size_t from = 0; from < ids.size(); from += kSlice) {
    const std::vector<int64_t> slice(
        ids.begin() + static_cast<std::ptrdiff_t>(from),
        ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), from + kSlice)));
    auto found = db::From<models::Post>(h).Where("id IN ?", slice).Find();
    if (!found.ok()) return found.error();
    for (models::Post& p : *found) placed[at.at(p.id)] = std::move(p);
  }
  std::vector<models::Post> out;
  out.reserve(ids.size());
  for (std::optional<models::Post>& p : placed) {
    // A place stays empty when its row was gone by the second read; it is left out, so the result
    // may be shorter than the list of ids.
    if (p) out.push_back(std::move(*p));
  }
  return out;
}

// Returns the terms of every taxonomy and language, in no promised order.
Result<std::vector<models::Term>> AllTerms(db::Handle& h) {
  return db::From<models::Term>(h).Find();
}

Result<int64_t> CountTerms(db::Handle& h) { return db::From<models::Term>(h).Count(); }

}  // namespace nabix::content
