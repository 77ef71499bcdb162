// The public pages' memory of renders that spent their budget (package
// `front`, for the .cpp files of this folder). A spent render holds a
// thread for about half a second, and visitors asking for the same post
// again and again would take the threads every other page needs: so a post
// or page whose render ran out of steps (tmpl::ErrRenderBudgetSpent)
// answers the next visitors the same render-error reply from here, without
// rendering, until the site changes. The engine's log line then comes once
// per remembered render, not once per visitor.
//
// An entry is one page: a row by id, the request language, the view it is
// shown through and whether it is the front page. It holds the error, a
// digest of the row's fields and, when a view spent the budget rather than
// the content, the stamps of the theme's views (tmpl::Loader::Stamps).
//
// Forgetting. Forget empties the memory; the front routes call it on every
// raise of the change signal (bus::SiteChanged; bus/events.h lists what
// raises it: options, theme activations, posts, plugins, theme files
// written through the server, ...).
// A render begun before a Forget is not remembered when it ends after it.
// Two checks stay because the signal may come late or not at all: the
// signal follows a post save on the bus's workers, after the save
// answers, so an entry is found only while its row's digest is unchanged;
// and a view edited on disk outside the server raises nothing, so an entry
// a view spent is found only while the views' stamps are unchanged. A
// stale entry is dropped when it is found.
//
// Bound. The memory holds entries of at most `max_bytes` together; an
// entry counts its key, its error's message, the paths of its views'
// stamps with sizeof(tmpl::Loader::Stamp) each, and kEntryOverhead for
// the rest. An entry that does not fit drops the oldest until it does (one
// larger than the bound is not kept); remembering a page again replaces
// its entry and makes it the newest.
//
//   SpentRenders::Page page = spent.Begin(row, lang, "post.html", false, mgr);
//   if (std::optional<Error> err = spent.Find(page)) return RenderError(ctx, *err);
//   ... render; on failure: spent.Spent(page, err, /*in_view=*/true) ...
//
// Thread safety: every method may be called from any number of threads at
// once; the entries are guarded by a mutex held only to find, add or drop
// entries, never across a render or a file check.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/models/models.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/template/template.h"

namespace nabix::theme {
struct ActiveTheme;
class Manager;
}  // namespace nabix::theme

namespace nabix::front {

class SpentRenders {
 public:
  // What an entry takes besides its texts and stamps: its nodes in the
  // table and the order of adding, the entry and its error, as measured
  // with the allocator's headers, rounded up.
  static constexpr size_t kEntryOverhead = 384;
  // Room for about 125,000 entries of a content render's error (some 530
  // bytes each): every post and page of a large site, in its languages and
  // views.
  static constexpr size_t kMaxBytes = size_t{64} << 20;

  explicit SpentRenders(size_t max_bytes = kMaxBytes) : max_bytes_(max_bytes) {}
  SpentRenders(const SpentRenders&) = delete;
  SpentRenders& operator=(const SpentRenders&) = delete;

  // One render of a page about to begin, taken before it begins. `row`
  // must outlive it.
  struct Page {
    const models::Post* row = nullptr;
    std::string key;  // the row's id, the language, the view, the front flag
    // The theme active when it began; null: nothing is remembered.
    std::shared_ptr<const theme::ActiveTheme> theme;
    uint64_t forgets = 0;  // the Forget calls before it began
    int64_t began_ns = 0;  // wall clock, as file times are
  };
  // `themes` may be null.
  Page Begin(const models::Post& row, std::string_view lang, std::string_view view, bool front,
             const theme::Manager* themes) const;

  // The error a remembered spent render of `page` ended with, while its
  // row and views are unchanged; nullopt otherwise.
  std::optional<Error> Find(const Page& page);

  // Remembers `err` for `page` when it is a spent budget; `in_view` says
  // that a view of the theme spent it, not the content. A view that
  // changed since the render began is not remembered: it may be the mend.
  void Spent(const Page& page, const Error& err, bool in_view);

  // Drops every entry, and makes every render begun before it forgotten:
  // the site changed.
  void Forget();

 private:
  struct Entry {
    Error error;
    uint64_t digest = 0;
    std::optional<tmpl::Loader::StampSet> views;  // set when a view spent the budget
    size_t bytes = 0;                             // what it counts toward the bound
  };
  using Order = std::list<std::string>;
  struct Slot {
    std::shared_ptr<const Entry> entry;
    Order::iterator added;  // its key in order_
  };
  using Table = std::unordered_map<std::string_view, Slot>;

  // Drops the entry `key` if it is still `entry`.
  void Drop(const std::string& key, const std::shared_ptr<const Entry>& entry);
  void EraseLocked(Table::iterator it);

  const size_t max_bytes_;
  mutable std::mutex mu_;  // guards order_, entries_ and bytes_
  // The keys, oldest first; the table's keys view into them.
  Order order_;
  Table entries_;
  size_t bytes_ = 0;
  // Read without the lock: most pages find none; Begin reads forgets_.
  std::atomic<size_t> count_{0};
  std::atomic<uint64_t> forgets_{0};  // moved under mu_
};

}  // namespace nabix::front
