// The copilot's rewrite of a post's body.
#include <cstdint>
#include <string>

#include "internal/content/service.h"
#include "internal/content/writes.h"
#include "internal/database/fts.h"
#include "internal/database/mapper.h"

namespace nabix::content {

Result<int64_t> Service::ReplaceBodyHTML(int64_t id, const std::string& html,
                                         const std::string& title) {
  const std::string document = WrapHTMLBlock(html);
  // Compiled before the write connection is taken: block renderers may wait.
  Result<compiler::Compiled> compiled = CompilePostContent(document);
  if (!compiled.ok()) {
    return WriteFailed(errors::Wrap("failed to update content in database: %w", compiled.error()));
  }

  int64_t revision_id = 0;
  Error lookup;  // the row could not be read
  Error step;    // a write failed, already labelled
  Error err = parts_.db.WriteDB().Transaction([&](db::Tx& tx) -> Error {
    // The row as it is now: an editor's save since the caller read it is
    // what the revision keeps.
    Result<models::Post> row = db::FindByID<models::Post>(tx, id);
    if (!row.ok()) {
      lookup = row.error();
      return lookup;
    }
    const timefmt::Time now = Now();
    const models::JSONB previous =
        row->content_json.IsNullOrEmpty() ? models::JSONB{row->content_html} : row->content_json;
    if (Error e = AddRevision(tx, id, previous, now, &revision_id); e) {
      step = errors::Wrap("failed to save revision snapshot: %w", e);
      return step;
    }
    std::vector<std::pair<std::string, db::Value>> set = {{"content_html", db::Value(html)},
                                                          {"content_json", db::Value(document)},
                                                          {"updated_at", db::Value(now)}};
    if (!title.empty()) set.emplace_back("title", db::Value(title));
    Result<int64_t> updated =
        db::From<models::Post>(tx).Where("id = ?", id).Updates(std::move(set));
    Error e = updated.ok() ? db::SyncPostFTS(tx, id, row->lang, title.empty() ? row->title : title,
                                             compiled->text)
                           : updated.error();
    if (e) {
      step = errors::Wrap("failed to update content in database: %w", e);
      return step;
    }
    return {};
  });
  if (!err) return revision_id;
  if (lookup) return lookup.kind() == errors::Kind::kNotFound ? lookup : WriteFailed(lookup);
  if (step) return WriteFailed(step);
  // The commit itself failed.
  return WriteFailed(errors::Wrap("failed to update content in database: %w", err));
}

}  // namespace nabix::content
