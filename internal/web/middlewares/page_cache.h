// The full-page cache of the public site: finished pages kept in memory so
// that anonymous visitors are answered without rendering. One PageCache per
// process, made at start-up and handed to the route table, whose front group
// puts Handler() first (after the language middleware).
//
// What is cached. A request is cacheable only when all of these hold;
// otherwise it passes on untouched (no header, no counter):
//   - the method is exactly "GET" (HEAD is not cached);
//   - the path begins neither with "/api" nor with "/uploads" (plain prefix
//     tests, so "/apiary" is never cached either);
//   - there is no "Authorization" header at all;
//   - "Accept" does not contain "application/json" and the query parameter
//     "format" is not "json";
//   - the query parameters "_studio_preview" and "_preview_token" are absent
//     or empty.
// The key is "cache:<scheme>://<host>:<lang>:<uri>": the scheme the pages
// write their base URL with ("https" only when X-Forwarded-Proto is exactly
// "https"), the Host header in lower case, the request language
// (i18n::GetLang) and the request URI as received, query included. So a
// request naming another host or scheme ("Host: evil.example") can neither
// fill nor read the entry of the real one.
//
// A hit counts in `hits` and answers "X-Cache: HIT", "X-Cache-Time" (the
// entry's time, RFC 3339 UTC, whole seconds), the stored content type and
// Cache-Control, status 200 and the stored body; nothing after it runs. A
// miss counts in `misses`, sets "X-Cache: MISS" and "Content-Type: text/html;
// charset=utf-8" (the handler may replace it) and runs the rest of the
// chain. Afterwards a buffered answer with status 200 and a non-empty body is
// stored (content type as sent, "text/html; charset=utf-8" when none, and
// the Cache-Control it sent, so caches in front of the site get the same
// hint from a hit as from the miss), replacing an entry of the same key.
// Other answers (errors, redirects, streams) are never stored.
//
// Hits on the reading thread. HitWhen() gives the front routes an
// inline_when predicate (router.h): on the I/O thread, before any filter,
// it looks the request up and, when its page is stored, keeps that page in
// the request, so the chain runs there and the middleware answers the kept
// page without a second lookup. A miss goes to a worker as usual. The
// predicate needs the request language before the language middleware has
// run: give it the resolver made from the same LocaleConfig.
//
// Bounds. The cache holds at most `max_entries` pages of at most
// `max_total_bytes` together; a body above `max_entry_bytes` is not stored.
// When a new page does not fit, the least recently used pages go first.
// Entries do not expire otherwise; the change signal empties the cache
// (Subscribe), and so does the flush endpoint (Flush).
//
// Flushes win over requests in flight: a page whose rendering began before a
// Flush is not stored when it finishes after it, so a flush after a post
// update never leaves the old page behind.
//
// Thread safety: every member may be called from any thread at any time
// (request threads, bus workers, administration handlers). The table is
// guarded by one mutex held only for the lookup or the insertion, never
// while a page is rendered or written; the counters are atomic. The cache
// must outlive the middleware it hands out and the signal it subscribes to.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/bus/events.h"
#include "internal/i18n/middleware.h"
#include "internal/platform/http/context.h"
#include "internal/platform/timefmt/timefmt.h"
#include "internal/web/middlewares/real_ip.h"

namespace nabix::middlewares {

// One stored page. Immutable once stored; readers share it.
struct CachedResponse {
  int status_code = 200;  // always 200
  std::string content_type;
  std::string cache_control;  // as the rendered answer sent it; empty: none
  std::string body;
  timefmt::Time created_at;  // UTC
};

struct PageCacheLimits {
  std::size_t max_entries = 2000;
  std::size_t max_total_bytes = 64u << 20;
  std::size_t max_entry_bytes = 2u << 20;
};

struct PageCacheStats {
  int64_t hits = 0;
  int64_t misses = 0;
  int64_t total_pages = 0;  // entries stored now
};

class PageCache {
 public:
  // `addresses` must outlive the cache.
  explicit PageCache(const ClientAddress& addresses, PageCacheLimits limits = {});
  // Without a client address. For tests and sites without a proxy in front.
  explicit PageCache(PageCacheLimits limits = {});
  PageCache(const PageCache&) = delete;
  PageCache& operator=(const PageCache&) = delete;

  // The request middleware described above. The cache must outlive it.
  http::Middleware Handler();

  // The inline_when predicate described above. `lang_of` must choose the
  // language exactly as the language middleware does (i18n::NewLangResolver
  // over the same configuration) and never block. The cache must outlive
  // it.
  std::function<bool(http::Context&)> HitWhen(i18n::LangResolver lang_of);

  // Removes every entry and logs "[PageCache] Cleared all in-memory page
  // caches.". The counters keep their values. Only the flush endpoint
  // calls it; every other write raises the change signal instead.
  void Flush();

  // The hit and miss counters and the current number of entries.
  PageCacheStats Stats() const;

  // Empties the cache on every raise of `changed` (bus/events.h), first
  // logging "[PageCache] Invalidation triggered by event: <name>" for a
  // raise that a bus event made. Call once; the cache must outlive the
  // signal's raisers.
  void Subscribe(bus::SiteChanged& changed);

  // The cache key of a request, and whether the request may be cached.
  std::string Key(http::Context& ctx) const;
  static bool Cacheable(const http::Context& ctx);

  // The stored page of `key`, or null. Counts nothing. For tests and tools.
  std::shared_ptr<const CachedResponse> Lookup(std::string_view key);

 private:
  struct Slot {
    std::shared_ptr<const CachedResponse> page;
    std::list<std::string>::iterator lru;  // position in lru_
  };

  // A page HitWhen found, kept for the middleware.
  struct Found {
    std::string key;
    std::shared_ptr<const CachedResponse> page;
  };
  static constexpr http::Key<Found> kFoundKey{"page_cache_hit"};

  void Serve(http::Context& ctx, http::Next next);
  // The page of `key`, made the most recent; null when absent.
  std::shared_ptr<const CachedResponse> Touch(const std::string& key);
  // Stores `page` under `key` unless a Flush happened since `generation` was
  // read or the page is too big.
  void Store(const std::string& key, std::shared_ptr<const CachedResponse> page,
             uint64_t generation);
  void EraseLocked(std::unordered_map<std::string, Slot>::iterator it);

  static const ClientAddress kNoProxy;

  const ClientAddress& addresses_;
  const PageCacheLimits limits_;
  std::atomic<int64_t> hits_{0};
  std::atomic<int64_t> misses_{0};

  mutable std::mutex mu_;
  std::unordered_map<std::string, Slot> items_;  // guarded by mu_
  std::list<std::string> lru_;                   // guarded by mu_; most recent first
  std::size_t total_bytes_ = 0;                  // guarded by mu_; bodies and keys
  // Bumped by Flush under mu_; read without it when a page starts.
  std::atomic<uint64_t> generation_{0};
};

}  // namespace nabix::middlewares
