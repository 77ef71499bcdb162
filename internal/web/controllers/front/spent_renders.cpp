#include "internal/web/controllers/front/spent_renders.h"

#include <chrono>
#include <functional>
#include <initializer_list>

#include <fmt/format.h>

#include "internal/theme/engine.h"

namespace nabix::front {

namespace {

// What a page shows of its row, as one number: a save moves it (its time),
// and so does a write to any column a page shows.
uint64_t RowDigest(const models::Post& p) {
  uint64_t h = 0;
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

}  // namespace

SpentRenders::Page SpentRenders::Begin(const models::Post& row, std::string_view lang,
                                       std::string_view view, bool front,
                                       const options::Store* store, const theme::Manager* themes) {
  return {.row = &row,
          .key = fmt::format("{}:{}:{}:{}:{}", row.id, lang.size(), lang, view, front),
          .options_version = store != nullptr ? store->Version() : 0,
          .theme = themes != nullptr ? themes->GetActiveTheme() : nullptr,
          .began_ns = WallClockNs()};
}

std::optional<Error> SpentRenders::Find(const Page& page) {
  if (count_.load(std::memory_order_acquire) == 0 || page.theme == nullptr) return std::nullopt;
  std::shared_ptr<const Entry> entry;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(page.key);
    if (it == entries_.end()) return std::nullopt;
    entry = it->second;
  }
  const bool current =
      entry->options_version == page.options_version && entry->theme_serial == page.theme->serial &&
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
  auto entry = std::make_shared<Entry>(Entry{.error = err,
                                             .digest = RowDigest(*page.row),
                                             .options_version = page.options_version,
                                             .theme_serial = page.theme->serial});
  if (in_view) {
    if (page.theme->views == nullptr) return;
    entry->views = page.theme->views->Stamps();
    if (!entry->views) return;
    for (const tmpl::Loader::Stamp& s : entry->views->entries) {
      if (s.mtime_ns >= page.began_ns - kFileClockSlackNs ||
          s.ctime_ns >= page.began_ns - kFileClockSlackNs) {
        return;
      }
    }
  }
  std::lock_guard lock(mu_);
  // Versions and activations only grow: entries of older ones are never
  // current again.
  std::erase_if(entries_, [&](const auto& kept) {
    return kept.second->options_version < entry->options_version ||
           kept.second->theme_serial < entry->theme_serial;
  });
  if (!entries_.contains(page.key) && entries_.size() >= kEntries) {
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second->added < oldest->second->added) oldest = it;
    }
    entries_.erase(oldest);
  }
  entry->added = ++added_;
  entries_.insert_or_assign(page.key, std::move(entry));
  count_.store(entries_.size(), std::memory_order_release);
}

void SpentRenders::Drop(const std::string& key, const std::shared_ptr<const Entry>& entry) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it != entries_.end() && it->second == entry) entries_.erase(it);
  count_.store(entries_.size(), std::memory_order_release);
}

}  // namespace nabix::front
