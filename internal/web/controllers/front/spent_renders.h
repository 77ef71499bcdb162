// The public pages' memory of renders that spent their budget (package
// `front`, for the .cpp files of this folder). A spent render holds a
// thread for about half a second, and visitors asking for the same post
// again and again would take the threads every other page needs: so a post
// or page whose render ran out of steps (tmpl::ErrRenderBudgetSpent)
// answers the next visitors the same render-error reply from here, without
// rendering, until something that render read changes. The engine's log
// line then comes once per remembered render, not once per visitor.
//
// An entry is one page: a row by id, the request language, the view it is
// shown through and whether it is the front page. It holds the error and
// what the render read: the row's fields (a digest of them), the options
// store's version, the active theme's activation and, when a view spent
// the budget rather than the content, the stamps of the theme's views
// (tmpl::Loader::Stamps). It is found only while each of them is as it
// was; a stale entry is dropped when it is found and when an entry is
// added. Not part of it: what the template functions read from the
// database and what plugin hooks answer, so a body that spends its budget
// listing every post stays remembered until it, the theme or the options
// change. At most kEntries are kept; an entry added past that drops the
// oldest.
//
//   SpentRenders::Page page = spent.Begin(row, lang, "post.html", false, store, mgr);
//   if (std::optional<Error> err = spent.Find(page)) return RenderError(ctx, *err);
//   ... render; on failure: spent.Spent(page, err, /*in_view=*/true) ...
//
// Thread safety: every method may be called from any number of threads at
// once; the entries are guarded by a mutex held only to find, add or drop
// one, never across a render or a file check.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/models/models.h"
#include "internal/options/store.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/template/template.h"

namespace nabix::theme {
struct ActiveTheme;
class Manager;
}  // namespace nabix::theme

namespace nabix::front {

class SpentRenders {
 public:
  static constexpr size_t kEntries = 64;

  SpentRenders() = default;
  SpentRenders(const SpentRenders&) = delete;
  SpentRenders& operator=(const SpentRenders&) = delete;

  // One render of a page about to begin, and what it reads besides the row,
  // taken before it begins: a change while it renders makes its entry stale
  // at once. `row` must outlive it.
  struct Page {
    const models::Post* row = nullptr;
    std::string key;  // the row's id, the language, the view, the front flag
    uint64_t options_version = 0;
    // The theme active when it began; null: nothing is remembered.
    std::shared_ptr<const theme::ActiveTheme> theme;
    int64_t began_ns = 0;  // wall clock, as file times are
  };
  // `store` and `themes` may be null.
  static Page Begin(const models::Post& row, std::string_view lang, std::string_view view,
                    bool front, const options::Store* store, const theme::Manager* themes);

  // The error a remembered spent render of `page` ended with, while what it
  // read is unchanged; nullopt otherwise.
  std::optional<Error> Find(const Page& page);

  // Remembers `err` for `page` when it is a spent budget; `in_view` says
  // that a view of the theme spent it, not the content. A view that
  // changed since the render began is not remembered: it may be the mend.
  void Spent(const Page& page, const Error& err, bool in_view);

 private:
  struct Entry {
    Error error;
    uint64_t digest = 0;
    uint64_t options_version = 0;
    uint64_t theme_serial = 0;
    std::optional<tmpl::Loader::StampSet> views;  // set when a view spent the budget
    uint64_t added = 0;                           // order of adding, for the bound
  };
  // Drops the entry `key` if it is still `entry`.
  void Drop(const std::string& key, const std::shared_ptr<const Entry>& entry);

  mutable std::mutex mu_;  // guards entries_ and added_
  std::unordered_map<std::string, std::shared_ptr<const Entry>> entries_;
  uint64_t added_ = 0;
  // entries_.size(), read without the lock: most pages find none.
  std::atomic<size_t> count_{0};
};

}  // namespace nabix::front
