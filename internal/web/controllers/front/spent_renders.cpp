/*
 * Remembers renders that ran out of budget and replays their error until the page changes. A
 * caller takes a Page from Begin before rendering, asks Find for a remembered error, and hands a
 * failed render to Spent. The Page carries the Forget count and start time from before the render,
 * which lets Spent reject a result the site has since overtaken. The table and the age list
 * describe the same entries and change together under the mutex, while row digests and file stamps
 * are compared outside it.
 */
#include "internal/web/controllers/front/spent_renders.h"

#include <chrono>
#include <functional>
#include <initializer_list>
#include <iterator>

#include <fmt/format.h>

#include "internal/theme/engine.h"

namespace nabix::front {

namespace {

// What a page shows of its row, as one number: a save moves it (its time),
// and so does a write to any column a page shows.
uint64_t RowDigest(const models::Post& p) {
  uint64_t h = 0;
  // Each step folds in the running value, so the order of the fields matters: swapping the title
  // and the slug moves the digest.
  auto mix = [&h](uint64_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  for (std::string_view s :
       {std::string_view(p.uuid), std::string_view(p.translation_group_id),
        std::string_view(p.lang), std::string_view(p.type), std::string_view(p.status),
        std::string_view(p.title), std::string_view(p.slug), std::string_view(p.excerpt),
        std::string_view(p.content_html), std::string_view(p.meta.raw)}) {
    mix(std::hash<std::string_view>{}(s));
    mix(s.size());
  }
  mix(static_cast<uint64_t>(p.author_id));
  mix(static_cast<uint64_t>(p.parent_id.value_or(-1)));
  mix(static_cast<uint64_t>(p.menu_order));
  mix(static_cast<uint64_t>(p.published_at ? p.published_at->UnixNano() : -1));
  mix(static_cast<uint64_t>(p.created_at.UnixNano()));
  mix(static_cast<uint64_t>(p.updated_at.UnixNano()));
  return h;
}

int64_t WallClockNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// File times come from a clock that lags the wall clock by up to a tick:
// a file written just after a render began may read as written before it.
constexpr int64_t kFileClockSlackNs = 1'000'000'000;

// What an entry counts toward the bound.
size_t EntryBytes(std::string_view key, const Error& error,
                  const std::optional<tmpl::Loader::StampSet>& views) {
  // A 22-byte key and a 100-byte message without views count 384 + 22 + 100 = 506 bytes.
  size_t bytes = SpentRenders::kEntryOverhead + key.size() + error.message().size();
  if (views) {
    for (const tmpl::Loader::Stamp& s : views->entries) {
      bytes += sizeof(tmpl::Loader::Stamp) + s.path.size();
    }
  }
  return bytes;
}

}  // namespace

SpentRenders::Page SpentRenders::Begin(const models::Post& row, std::string_view lang,
                                       std::string_view view, bool front,
                                       const theme::Manager* themes) const {
  // The language's length goes before it so that a ':' inside it cannot blur where the view
  // begins. Row 7 in "en" through post.html gives "7:2:en:post.html:false".
  return {.row = &row,
          .key = fmt::format("{}:{}:{}:{}:{}", row.id, lang.size(), lang, view, front),
          .theme = themes != nullptr ? themes->GetActiveTheme() : nullptr,
          .forgets = forgets_.load(std::memory_order_acquire),
          .began_ns = WallClockNs()};
}

std::optional<Error> SpentRenders::Find(const Page& page) {
  // With nothing remembered, a visit costs one atomic read and no lock.
  if (count_.load(std::memory_order_acquire) == 0 || page.theme == nullptr) return std::nullopt;
  std::shared_ptr<const Entry> entry;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(page.key);
    if (it == entries_.end()) return std::nullopt;
    // The shared pointer keeps the entry alive for the checks below even if another thread erases
    // it meanwhile.
    entry = it->second.entry;
  }
  const bool current =
      entry->digest == RowDigest(*page.row) &&
      (!entry->views || (page.theme->views && page.theme->views->Unchanged(*entry->views)));
  if (!current) {
    Drop(page.key, entry);
    return std::nullopt;
  }
  return entry->error;
}

void SpentRenders::Spent(const Page& page, const Error& err, bool in_view) {
  if (!errors::Is(err, tmpl::ErrRenderBudgetSpent) || page.theme == nullptr) return;
  auto entry = std::make_shared<Entry>(Entry{.error = err, .digest = RowDigest(*page.row)});
  if (in_view) {
    if (page.theme->views == nullptr) return;
    entry->views = page.theme->views->Stamps();
    if (!entry->views) return;
    for (const tmpl::Loader::Stamp& s : entry->views->entries) {
      // The stamps are taken after the render, so a recent file may differ from what was rendered.
      // With a start at 10.0 s, a view stamped 9.2 s stops the entry and one stamped 8.9 s does
      // not. The change time counts too, since a modification time can be set back.
      if (s.mtime_ns >= page.began_ns - kFileClockSlackNs ||
          s.ctime_ns >= page.began_ns - kFileClockSlackNs) {
        return;
      }
    }
  }
  entry->bytes = EntryBytes(page.key, entry->error, entry->views);
  // Checked before anything is evicted; it also ensures the eviction loop ends, since an emptied
  // table has room for this entry.
  if (entry->bytes > max_bytes_) return;
  std::lock_guard lock(mu_);
  // The site changed while it rendered: what it read may be gone.
  if (forgets_.load(std::memory_order_relaxed) != page.forgets) return;
  if (auto it = entries_.find(page.key); it != entries_.end()) EraseLocked(it);
  while (bytes_ + entry->bytes > max_bytes_) EraseLocked(entries_.find(order_.front()));
  bytes_ += entry->bytes;
  // The list owns the key and the table only views it, so the key is stored first. List nodes do
  // not move, so the view stays valid.
  order_.push_back(page.key);
  entries_.emplace(order_.back(),
                   Slot{.entry = std::move(entry), .added = std::prev(order_.end())});
  count_.store(entries_.size(), std::memory_order_release);
}

void SpentRenders::Forget() {
  // The entries are freed after the lock is released.
  Order old_order;
  Table old_entries;  // views into old_order: destroyed first
  {
    std::lock_guard lock(mu_);
    // Raised under the lock, so a concurrent Spent either adds its entry before the swap and loses
    // it here, or sees the new count and adds nothing.
    forgets_.fetch_add(1, std::memory_order_release);
    old_entries.swap(entries_);
    old_order.swap(order_);
    bytes_ = 0;
    count_.store(0, std::memory_order_release);
  }
}

void SpentRenders::Drop(const std::string& key, const std::shared_ptr<const Entry>& entry) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  // Comparing pointers spares a newer entry that another thread stored under the same key since
  // Find looked.
  if (it != entries_.end() && it->second.entry == entry) EraseLocked(it);
  count_.store(entries_.size(), std::memory_order_release);
}

// The caller holds mu_ and updates count_ afterwards. The table node goes first, because its key
// views the string that the list node owns.
void SpentRenders::EraseLocked(Table::iterator it) {
  const Order::iterator key = it->second.added;
  bytes_ -= it->second.entry->bytes;
  entries_.erase(it);
  order_.erase(key);
}

}  // namespace nabix::front
