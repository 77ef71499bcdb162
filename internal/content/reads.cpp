// The administration's reads of posts and pages.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/content/service.h"
#include "internal/database/fts.h"
#include "internal/database/mapper.h"
#include "internal/permalink/engine.h"
#include "internal/platform/text/text.h"

namespace nabix::content {
namespace {

constexpr size_t kRevisionSummaryRunes = 60;

constexpr std::string_view kSummaryColumns =
    "id, uuid, type, title, slug, excerpt, status, lang, translation_group_id, author_id, "
    "parent_id, menu_order, published_at, created_at, updated_at";

// The condition and its values; the SQL text is fixed, only values vary.
// Each read has the list indexes of migrate.cpp to itself:
//  - a count without a keyword ranges over posts_admin_count (type, lang,
//    status), or over an index led by status and type for a status alone;
//  - a page, and any read with a keyword, walks posts_admin_order (type,
//    then the list's order, then every filtered column), for pages
//    posts_admin_page_order. "+lang" and "+status" keep the language-slug,
//    status and public list indexes from being chosen instead: with those
//    the page would read and sort every row of the type, long bodies
//    included;
//  - a keyword of three characters or more reads its candidates from the
//    titles' substring index, then only their rows by id, unless too many
//    posts may hold it.
enum class Read { kCount, kWalk, kByID };

// Past this many candidates, reading each one's row costs more than the walk.
constexpr size_t kMostCandidates = 2000;

struct ListFilter {
  std::string where;
  std::vector<db::Arg> args;
  std::string order;
};

ListFilter FilterOf(const PostListQuery& q, Read read) {
  ListFilter f;
  f.where = read == Read::kByID ? "+type = ?" : "type = ?";
  f.args.emplace_back(q.type);
  f.order =
      q.type == models::kTypePage ? "menu_order ASC, created_at DESC, id" : "created_at DESC, id";
  const std::string_view unindexed = read == Read::kCount ? "" : "+";
  if (!q.lang.empty()) {
    f.where += fmt::format(" AND {}lang = ?", unindexed);
    f.args.emplace_back(q.lang);
  }
  if (!q.status.empty()) {
    f.where += fmt::format(" AND {}status = ?", unindexed);
    f.args.emplace_back(q.status);
  }
  if (!q.keyword.empty()) {
    const std::string pattern = "%" + db::EscapeLike(q.keyword) + "%";
    f.where += " AND (title LIKE ? ESCAPE '\\' OR slug LIKE ? ESCAPE '\\')";
    f.args.emplace_back(pattern);
    f.args.emplace_back(pattern);
  }
  return f;
}

// The ids of `q`'s page in order, and its total into `out`. A keyword is
// matched against every candidate row whatever the page, so one ordered
// pass counts the matches and keeps the page's ids; without one, the count
// and the page each read only the index entries they need.
Error PageIDs(db::Handle& h, const PostListQuery& q, std::vector<int64_t>& ids, PostListPage& out) {
  const ListFilter walk = FilterOf(q, Read::kWalk);
  const int64_t offset = q.page.Offset();
  if (!q.keyword.empty()) {
    auto candidates = db::TitleCandidates(h, q.keyword, kMostCandidates);
    if (!candidates.ok()) {
      out.count_failed = true;
      return candidates.error();
    }
    ListFilter matched = walk;
    if (*candidates) {
      if ((*candidates)->empty()) return {};
      matched = FilterOf(q, Read::kByID);
      matched.where = "id IN ? AND " + matched.where;
      matched.args.insert(matched.args.begin(), db::Arg(**candidates));
    }
    int64_t seen = 0;
    Error err = h.Each("SELECT id FROM posts WHERE " + matched.where + " ORDER BY " + matched.order,
                       matched.args, [&](const db::Cursor& c) -> Error {
                         if (q.page.Holds(seen)) ids.push_back(c.Int(0));
                         ++seen;
                         return {};
                       });
    if (err) {
      out.count_failed = true;
      return err;
    }
    out.total = seen;
    return {};
  }
  const ListFilter count = FilterOf(q, Read::kCount);
  Result<int64_t> total =
      h.QueryIntArgs("SELECT COUNT(*) FROM posts WHERE " + count.where, count.args);
  if (!total.ok()) {
    out.count_failed = true;
    return total.error();
  }
  out.total = *total;
  // Past the last match the walk would read every entry of the type.
  if (offset >= out.total) return {};
  std::vector<db::Arg> args = walk.args;
  args.emplace_back(q.page.Limit());
  args.emplace_back(offset);
  return h.Each(
      "SELECT id FROM posts WHERE " + walk.where + " ORDER BY " + walk.order + " LIMIT ? OFFSET ?",
      args, [&](const db::Cursor& c) -> Error {
        ids.push_back(c.Int(0));
        return {};
      });
}

// The page's rows with `columns`, in the order of `ids`, with their terms.
// A row deleted since its id was read is left out.
Error LoadPage(db::Handle& h, const std::vector<int64_t>& ids, std::string_view columns,
               std::vector<models::Post>& posts) {
  if (ids.empty()) return {};
  std::vector<models::Post> found;
  const std::string sql =
      std::string("SELECT ") + std::string(columns) + " FROM posts WHERE id IN ?";
  if (Error err = db::internal::ScanAll(h, db::BindArgs(sql, {db::Arg(ids)}), found); err)
    return err;
  std::unordered_map<int64_t, size_t> at;  // id -> position in `found`
  for (size_t i = 0; i < found.size(); ++i) at.emplace(found[i].id, i);
  posts.reserve(found.size());
  for (int64_t id : ids) {
    if (auto it = at.find(id); it != at.end()) posts.push_back(std::move(found[it->second]));
  }
  return db::LoadTerms(h, posts);
}

Error ReadPage(db::Handle& h, const PostListQuery& q, std::string_view columns, PostListPage& out) {
  std::vector<int64_t> ids;
  if (Error err = PageIDs(h, q, ids, out); err) return err;
  return LoadPage(h, ids, columns, out.posts);
}

// The revision's plain text, else its stored text without markup; cut to
// 60 characters.
std::string RevisionSummary(const models::PostRevision& r) {
  std::string summary;
  if (Result<compiler::Compiled> c = CompilePostContent(r.content_json.raw); c.ok()) {
    summary = text::TrimSpace(c->text);
  }
  if (summary.empty()) summary = StripTagsForSummary(r.content_json.raw);
  if (text::RuneCount(summary) > kRevisionSummaryRunes) {
    summary = text::TruncateRunes(summary, kRevisionSummaryRunes) + "...";
  }
  return summary;
}

}  // namespace

Error Service::ListPosts(const PostListQuery& q, PostListPage& out) const {
  if (Error err = ReadPage(parts_.db.ReadDB(), q, "*", out); err) return err;
  permalink::Memo memo;
  for (models::Post& p : out.posts) PopulatePermalink(&p, &memo);
  return {};
}

Error Service::ListPostSummaries(const PostListQuery& q, PostListPage& out) const {
  if (Error err = ReadPage(parts_.db.ReadDB(), q, kSummaryColumns, out); err) return err;
  // The permalink is filled from the row: date and category rules need it.
  permalink::Memo memo;
  for (models::Post& p : out.posts) PopulatePermalink(&p, &memo);
  return {};
}

Result<PostView> Service::Get(int64_t id) const {
  db::ReadPool& reads = parts_.db.ReadDB();
  Result<models::Post> post = db::FindByID<models::Post>(reads, id);
  if (!post.ok()) return post.error();
  if (Error err = db::LoadTerms(reads, *post); err) return err;
  PopulatePermalink(&*post);
  PostView view{.post = std::move(*post)};
  view.content_raw = ProseMirrorToRaw(view.post.content_json.raw);
  auto siblings = db::Raw<models::Post>(
      reads, "SELECT id, lang, title, slug FROM posts WHERE translation_group_id = ? AND id <> ?",
      view.post.translation_group_id, view.post.id);
  if (siblings.ok()) {
    for (const models::Post& s : *siblings) {
      view.translations.push_back({.id = s.id, .lang = s.lang, .title = s.title, .slug = s.slug});
    }
  }
  return view;
}

Result<std::vector<RevisionItem>> Service::Revisions(int64_t post_id) const {
  auto revs = db::From<models::PostRevision>(parts_.db.ReadDB())
                  .Where("post_id = ?", post_id)
                  .Order("created_at DESC, id DESC")
                  .Find();
  if (!revs.ok()) return revs.error();
  std::vector<RevisionItem> items;
  items.reserve(revs->size());
  for (const models::PostRevision& r : *revs) {
    items.push_back(RevisionItem{.id = r.id,
                                 .post_id = r.post_id,
                                 .summary = RevisionSummary(r),
                                 .created_at = r.created_at});
  }
  return items;
}

}  // namespace nabix::content
