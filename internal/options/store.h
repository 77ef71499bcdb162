// The options store: site settings as key and JSON-encoded value in the
// `options` table. Options with autoload on are served from an in-memory
// cache filled by Reload; any other key is read from the database when asked
// for.
//
// Thread-safety: every method may be called from any thread. The cache is
// one immutable version at a time, shared by every reader: a write builds
// the next version (copying keys and pointers to the unchanged entries, not
// their texts), publishes it under a new Version(), and returns once no
// reader is still inside the version it replaced, which is then freed. A
// read takes no lock and writes no shared memory: the reading thread names
// the version it is inside in a slot of its own, and holds nothing once the
// read returns. So memory holds the current version, plus the one being
// replaced while a write runs, plus any version a CurrentCache() caller
// still holds.
//
// Set, SetOrdered, SetMany, Delete, Reload and Refresh are serialised by one
// writer mutex held across the database write and the cache update, so the
// cache never ends older than the database. Never call the writers while
// holding the write connection (inside a transaction): they need it
// themselves.
//
// Bounds: the cache holds at most kMaxOptions options of at most
// kMaxOptionBytes in all (keys and stored JSON texts); a write that would
// take it past either, and grow it, is refused with ErrTableFull and writes
// nothing. Options with autoload off are not held in memory and not counted.
// Reload and Refresh load what the table holds, whatever its size.
//
// Reads never report errors: a failing database read counts as a missing
// option. Code that writes the options table directly bypasses the cache;
// it calls Refresh(key) after its commit.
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
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/database/handle.h"
#include "internal/platform/errors/errors.h"

namespace nabix::options {

class Store;

// The longest key a writer accepts, in bytes.
inline constexpr std::size_t kMaxKeyBytes = 191;

// The most options the cache holds, and the most bytes of their keys and
// stored JSON texts together. A site keeps a few hundred options of a few
// kilobytes; these leave room for plugins and themes many times over, and
// for one large value (custom code) of several megabytes, while the cache,
// with its decoded strings, stays below about twice kMaxOptionBytes.
inline constexpr std::size_t kMaxOptions = 4096;
inline constexpr std::size_t kMaxOptionBytes = std::size_t{8} << 20;

// A write that would take the cache past kMaxOptions or kMaxOptionBytes;
// kind invalid. Compared by identity.
extern const Error ErrTableFull;

// True when `key` holds a control character (U+0000 to U+001F, U+007F to
// U+009F); writers refuse such keys.
bool HasControlCharacter(std::string_view key);

// Builds the store over the write and read handles (which must outlive it)
// and loads the autoload options: "failed to load autoload options: %w".
Result<std::unique_ptr<Store>> NewStore(db::WriteHandle& write_db, db::Handle& read_db);

class Store {
 public:
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Puts every autoload row into the cache, replacing cached texts; cached
  // keys no longer in the table stay. Returns the database error as it is.
  Error Reload();

  // Re-reads one key after a direct write: cached when its row has autoload
  // on, dropped from the cache otherwise (also when the row is gone).
  // Returns the database error; the cache is then left as it was.
  Error Refresh(std::string_view key);

  // The stored JSON text, or nullopt when the option does not exist.
  std::optional<std::string> Get(std::string_view key) const;

  // Decodes the stored JSON into `dest`; false when the option is missing or
  // does not decode (`dest` may then be partly filled). Numbers convert as
  // nlohmann does. The form for other types is in store_parsed.h.
  bool GetParsed(std::string_view key, nlohmann::json& dest) const;
  template <typename T>
  bool GetParsed(std::string_view key, T& dest) const;

  // The decoded text when the stored JSON is a string; otherwise the stored
  // JSON text itself ("42", "true", an object); empty when missing. Cached
  // strings are decoded once, when they enter the cache.
  std::string GetString(std::string_view key) const;

  // GetString for a cached (autoload) option only; "" for any other key.
  // Never reads the database, so it never waits: for code on an I/O thread
  // (the default language of a page-cache lookup).
  std::string GetCachedString(std::string_view key) const;

  // The stored integer; else the stored text with leading and trailing
  // double quotes and spaces removed, read as a decimal integer; 0 when that
  // fails or the option is missing.
  int64_t GetInt(std::string_view key) const;

  // One version of the cache: immutable once published.
  class Cache;
  // The version readers see now; every call gets the same object until a
  // write replaces it. Holding the pointer keeps that version in memory.
  std::shared_ptr<const Cache> CurrentCache() const;

  // A number that changes with every write through this store (Set,
  // SetOrdered, SetMany, Delete, Reload, Refresh), unique across every store
  // of the process. Read it before the options it stamps: a value read after
  // it is at least that new, so a cache keyed on it never serves a stale one.
  uint64_t Version() const { return version_.load(std::memory_order_acquire); }

  // Every cached (autoload) option: its decoded value (numbers as doubles),
  // or the stored text as a JSON string when it does not decode.
  nlohmann::json GetAll() const;

  // Encodes `value` as compact JSON (sorted keys for json, field order for
  // ordered_json; "<", ">", "&", U+2028 and U+2029 escaped) and writes the
  // row with `autoload` as given, replacing an existing one. Then the cache
  // holds the text (autoload on) or drops the key (autoload off). Errors: a
  // key longer than kMaxKeyBytes (kind invalid), "failed to marshal option
  // value: %w" (NaN, infinity), "failed to save option to db: %w"; a key
  // with a control character (kind invalid); ErrTableFull. The cache is
  // untouched on failure.
  Error Set(std::string_view key, const nlohmann::json& value, bool autoload);
  Error SetOrdered(std::string_view key, const nlohmann::ordered_json& value, bool autoload);

  // Set for every member of the object `values`, in one transaction and one
  // cache update: either every key is written or none is. Errors, with the
  // cache untouched and nothing written:
  //   - `values` not an object, a key longer than kMaxKeyBytes or with a
  //     control character, or (with autoload on) ErrTableFull: kind
  //     invalid, found before anything is written;
  //   - "failed to marshal option value: %w";
  //   - "failed to save option to db: %w" (the transaction could not begin,
  //     a row could not be written, or the commit failed).
  // When `failed_key` is given it receives the key the error concerns: the
  // key refused or being written, the first key when the transaction could
  // not begin, the last when it could not commit; "" for a non-object
  // or a full table.
  // An empty object writes nothing and succeeds.
  Error SetMany(const nlohmann::json& values, bool autoload, std::string* failed_key = nullptr);

  // Deletes the row, then drops the key from the cache. A missing key is no
  // error. Failure: "failed to delete option '%s': %w", cache untouched.
  Error Delete(std::string_view key);

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  // A cached option: its JSON text and, when that is a JSON string, the
  // decoded text. Shared by every version that holds it.
  struct Entry {
    std::string text;
    std::optional<std::string> decoded;
  };
  using Map = std::unordered_map<std::string, std::shared_ptr<const Entry>, Hash, std::equal_to<>>;
  // A read of the current version (store.cpp).
  class Reading;
  // The rows of one write, key and JSON text.
  using Rows = std::vector<std::pair<std::string_view, std::string>>;

  friend Result<std::unique_ptr<Store>> NewStore(db::WriteHandle& write_db, db::Handle& read_db);
  Store(db::WriteHandle& write_db, db::Handle& read_db);

  static std::shared_ptr<const Entry> MakeEntry(std::string text);
  Error SaveText(std::string_view key, std::string text, bool autoload);
  // ErrTableFull when writing `rows` with autoload on would take the cache
  // past a bound and grow it. Caller holds write_mu_.
  Error CheckRoom(const Rows& rows) const;
  // Copies the current version, applies `change`, publishes the copy.
  // Caller holds write_mu_.
  template <typename F>
  void Update(F&& change);
  // Makes `next` current and returns once no reader is inside the version
  // it replaced. Caller holds write_mu_.
  void Publish(std::shared_ptr<const Cache> next);

  db::WriteHandle& write_db_;
  db::Handle& read_db_;
  std::mutex write_mu_;  // serialises writers across db write and cache update

  // The current version. Written under write_mu_ and publish_mu_, so a
  // writer reads it under write_mu_ alone; CurrentCache takes publish_mu_.
  mutable std::mutex publish_mu_;
  std::shared_ptr<const Cache> owned_;
  // owned_.get(), for readers, who take no lock.
  std::atomic<const Cache*> current_;
  // The version of owned_, unique across every store of the process;
  // written under publish_mu_ after current_, read without it.
  std::atomic<uint64_t> version_;
};

}  // namespace nabix::options
