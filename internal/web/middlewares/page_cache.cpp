/*
 * Answers repeated page requests from memory, using a hash map of pages and a list of their keys
 * in order of use. HitWhen may run first and leave the page it found in the request. Serve takes
 * that page or asks Touch, and on a miss runs the rest of the chain and hands the buffered answer
 * to Store. Each Slot holds an iterator to its key in the list, so map, list and byte total must
 * change together under the mutex.
 */
#include "internal/web/middlewares/page_cache.h"

#include <utility>

#include "internal/i18n/middleware.h"
#include "internal/platform/log/log.h"

namespace nabix::middlewares {

namespace {

constexpr std::string_view kDefaultType = "text/html; charset=utf-8";

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

const ClientAddress PageCache::kNoProxy;

PageCache::PageCache(const ClientAddress& addresses, PageCacheLimits limits)
    : addresses_(addresses), limits_(limits) {}

PageCache::PageCache(PageCacheLimits limits) : PageCache(kNoProxy, limits) {}

bool PageCache::Cacheable(const http::Context& ctx) {
  if (ctx.method() != "GET") return false;
  const std::string& path = ctx.path();
  if (StartsWith(path, "/api") || StartsWith(path, "/uploads")) return false;
  if (ctx.has_header("Authorization")) return false;
  if (ctx.header("Accept").find("application/json") != std::string_view::npos) return false;
  if (ctx.query("format") == "json") return false;
  if (!ctx.query("_studio_preview").empty() || !ctx.query("_preview_token").empty()) return false;
  return true;
}

std::string PageCache::Key(http::Context& ctx) const {
  const std::string lang = i18n::GetLang(ctx);
  // The scheme as the pages derive their base URL from it, so a client that
  // forges X-Forwarded-Proto or Host only ever meets its own entry.
  const std::string_view scheme = ctx.header("X-Forwarded-Proto") == "https" ? "https" : "http";
  const std::string_view host = ctx.host();
  const std::string& uri = ctx.uri();
  std::string key;
  key.reserve(6 + scheme.size() + 3 + host.size() + 1 + lang.size() + 1 + uri.size());
  key.append("cache:").append(scheme).append("://");
  for (char c : host) key.push_back(c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c);
  key.append(":").append(lang).append(":").append(uri);
  return key;
}

http::Middleware PageCache::Handler() {
  return [this](http::Context& ctx, http::Next next) { Serve(ctx, next); };
}

void PageCache::Serve(http::Context& ctx, http::Next next) {
  if (!Cacheable(ctx)) {
    next();
    return;
  }
  std::string key = Key(ctx);
  std::shared_ptr<const CachedResponse> page;
  // The kept page counts only if its key equals the one built now; had the language come out
  // differently since HitWhen ran, the keys would differ and the normal lookup decides.
  if (const Found* found = ctx.value(kFoundKey); found != nullptr && found->key == key) {
    page = found->page;
  } else {
    page = Touch(key);
  }
  if (page) {
    hits_.fetch_add(1, std::memory_order_relaxed);
    ctx.set_header("X-Cache", "HIT");
    ctx.set_header("X-Cache-Time", timefmt::FormatRFC3339(page->created_at.UTC()));
    ctx.set_content_type(page->content_type);
    if (!page->cache_control.empty()) ctx.set_header("Cache-Control", page->cache_control);
    ctx.set_status(page->status_code);
    ctx.write(page->body);
    return;
  }

  misses_.fetch_add(1, std::memory_order_relaxed);
  // Must be read before next(): a Flush during rendering then makes this number stale and Store
  // drops the page.
  const uint64_t generation = generation_.load(std::memory_order_acquire);
  ctx.set_header("X-Cache", "MISS");
  ctx.set_content_type(kDefaultType);
  next();

  if (ctx.status() != 200 || ctx.committed() || ctx.streaming()) return;
  const std::string& body = ctx.response_body();
  // Tested before the body is copied, so an oversized page costs no allocation here.
  if (body.empty() || body.size() > limits_.max_entry_bytes) return;
  auto stored = std::make_shared<CachedResponse>();
  stored->status_code = 200;
  stored->content_type = ctx.content_type();
  if (stored->content_type.empty()) stored->content_type = kDefaultType;
  stored->cache_control = ctx.response_header("Cache-Control");
  stored->body = body;
  stored->created_at = timefmt::NowUTC();
  Store(key, std::move(stored), generation);
}

std::shared_ptr<const CachedResponse> PageCache::Touch(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = items_.find(key);
  if (it == items_.end()) return nullptr;
  // Splice moves the node without copying the key or invalidating iterators, so the slot's lru
  // stays correct.
  lru_.splice(lru_.begin(), lru_, it->second.lru);
  return it->second.page;
}

std::function<bool(http::Context&)> PageCache::HitWhen(i18n::LangResolver lang_of) {
  return [this, lang_of = std::move(lang_of)](http::Context& ctx) {
    if (!Cacheable(ctx)) return false;
    // The key as the middleware will build it once the language is set.
    ctx.set_value(i18n::kLangKey, lang_of(ctx));
    std::string key = Key(ctx);
    std::shared_ptr<const CachedResponse> page = Touch(key);
    if (!page) return false;
    // The request now shares ownership, so a Flush or eviction before Serve runs cannot turn this
    // hit into a miss.
    ctx.set_value(kFoundKey, Found{std::move(key), std::move(page)});
    return true;
  };
}

void PageCache::Store(const std::string& key, std::shared_ptr<const CachedResponse> page,
                      uint64_t generation) {
  const std::size_t size = page->body.size() + key.size();
  // A page larger than the whole budget, or a limit of zero entries, must stop here: the loop
  // below would empty the cache and the page would still be inserted.
  if (page->body.size() > limits_.max_entry_bytes || size > limits_.max_total_bytes ||
      limits_.max_entries == 0) {
    return;
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (generation_.load(std::memory_order_relaxed) != generation) return;
  // The old entry goes first, since emplace would leave an existing key unchanged and its bytes
  // would count twice.
  if (auto it = items_.find(key); it != items_.end()) EraseLocked(it);
  // Evicts from the back until the page fits: with a budget of 100 bytes, 90 in use and a size of
  // 30, it stops once at most 70 remain.
  while (!lru_.empty() &&
         (items_.size() >= limits_.max_entries || total_bytes_ + size > limits_.max_total_bytes)) {
    EraseLocked(items_.find(lru_.back()));
  }
  lru_.push_front(key);
  items_.emplace(key, Slot{std::move(page), lru_.begin()});
  total_bytes_ += size;
}

void PageCache::EraseLocked(std::unordered_map<std::string, Slot>::iterator it) {
  // The sizes and the list iterator are read through the map entry, so it is erased last.
  total_bytes_ -= it->second.page->body.size() + it->first.size();
  lru_.erase(it->second.lru);
  items_.erase(it);
}

std::shared_ptr<const CachedResponse> PageCache::Lookup(std::string_view key) {
  std::lock_guard<std::mutex> lock(mu_);
  // Leaves the order of use alone, unlike Touch.
  auto it = items_.find(std::string(key));
  return it == items_.end() ? nullptr : it->second.page;
}

void PageCache::Flush() {
  // The pages are freed after the lock is released.
  std::unordered_map<std::string, Slot> old_items;
  std::list<std::string> old_lru;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Bumped under the same lock as the swap: a Store that got in earlier has its page swapped
    // out, and a later one sees the new number.
    generation_.fetch_add(1, std::memory_order_release);
    old_items.swap(items_);
    old_lru.swap(lru_);
    total_bytes_ = 0;
  }
  log::Print("[PageCache] Cleared all in-memory page caches.");
}

PageCacheStats PageCache::Stats() const {
  PageCacheStats s;
  s.hits = hits_.load(std::memory_order_relaxed);
  s.misses = misses_.load(std::memory_order_relaxed);
  // Guards only the entry count; the counters are read before it, so the three numbers need not
  // belong to one instant.
  std::lock_guard<std::mutex> lock(mu_);
  s.total_pages = static_cast<int64_t>(items_.size());
  return s;
}

void PageCache::Subscribe(bus::SiteChanged& changed) {
  changed.Subscribe([this](const bus::SiteChange& change) {
    if (!change.event.empty()) {
      log::Printf("[PageCache] Invalidation triggered by event: {}\n", change.event);
    }
    Flush();
  });
}

}  // namespace nabix::middlewares
