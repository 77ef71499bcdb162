// The administration's reads of posts and pages.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
struct ListFilter {
  std::string where;
  std::vector<db::Arg> args;
  std::string order;
};

ListFilter FilterOf(const PostListQuery& q) {
  ListFilter f;
  f.where = "type = ?";
  f.args.emplace_back(q.type);
  if (!q.lang.empty()) {
    f.where += " AND lang = ?";
    f.args.emplace_back(q.lang);
  }
  if (!q.status.empty()) {
    f.where += " AND status = ?";
    f.args.emplace_back(q.status);
  }
  if (!q.keyword.empty()) {
    const std::string pattern = "%" + db::EscapeLike(q.keyword) + "%";
    f.where += " AND (title LIKE ? ESCAPE '\\' OR slug LIKE ? ESCAPE '\\')";
    f.args.emplace_back(pattern);
    f.args.emplace_back(pattern);
  }
  f.order = q.type == models::kTypePage ? "menu_order ASC, created_at DESC" : "created_at DESC";
  return f;
}

Result<std::vector<models::Post>> PagePosts(db::Handle& h, const PostListQuery& q,
                                            std::string_view columns) {
  const ListFilter f = FilterOf(q);
  std::vector<db::Arg> args = f.args;
  args.emplace_back(q.page_size);
  args.emplace_back(q.page_size * (q.page - 1));
  const std::string sql = std::string("SELECT ") + std::string(columns) + " FROM posts WHERE " +
                          f.where + " ORDER BY " + f.order + " LIMIT ? OFFSET ?";
  std::vector<models::Post> posts;
  if (Error err = db::internal::ScanAll(h, db::BindArgs(sql, args), posts); err) return err;
  if (Error err = db::LoadTerms(h, posts); err) return err;
  return posts;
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

Result<int64_t> Service::CountPosts(const PostListQuery& q) const {
  const ListFilter f = FilterOf(q);
  return parts_.db.ReadDB().QueryIntArgs("SELECT COUNT(*) FROM posts WHERE " + f.where, f.args);
}

Result<std::vector<models::Post>> Service::ListPosts(const PostListQuery& q) const {
  Result<std::vector<models::Post>> posts = PagePosts(parts_.db.ReadDB(), q, "*");
  if (!posts.ok()) return posts;
  permalink::Memo memo;
  for (models::Post& p : *posts) PopulatePermalink(&p, &memo);
  return posts;
}

Result<std::vector<models::Post>> Service::ListPostSummaries(const PostListQuery& q) const {
  Result<std::vector<models::Post>> posts = PagePosts(parts_.db.ReadDB(), q, kSummaryColumns);
  if (!posts.ok()) return posts;
  // The permalink is filled from the row: date and category rules need it.
  permalink::Memo memo;
  for (models::Post& p : *posts) PopulatePermalink(&p, &memo);
  return posts;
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
