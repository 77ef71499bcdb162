/*
 * Counts a term's visible posts and deletes its links, in whatever transaction the caller's handle
 * holds.
 */
#include "internal/content/term_links.h"

#include <string>

#include "internal/models/visibility.h"

namespace nabix::content {

Result<int64_t> PublishedPostCount(db::Handle& h, int64_t term_id) {
  // Built once, on the first call; the inner join leaves out links whose post row is gone.
  static const std::string sql =
      "SELECT COUNT(*) FROM post_terms JOIN posts ON posts.id = post_terms.post_id "
      "WHERE post_terms.term_id = ? AND " +
      models::VisiblePosts{.qualified = true}.Where();
  return h.QueryInt(sql, term_id);
}

Error UnlinkTerm(db::Handle& h, int64_t term_id) {
  // A term without links matches no row, which is still success.
  auto r = h.Exec("DELETE FROM post_terms WHERE term_id = ?", term_id);
  return r.ok() ? Error{} : r.error();
}

}  // namespace nabix::content
