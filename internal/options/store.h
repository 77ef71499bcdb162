// The options store: site settings as key and JSON-encoded value in the
// `options` table. Options with autoload on are served from an in-memory
// cache filled by Reload; any other key is read from the database when asked
// for.
//
// Thread-safety: every method may be called from any thread. Reads take no
// lock: the cache is an immutable map replaced as a whole by writers. Set,
// Delete, Reload and Refresh are serialised by one writer mutex held across
// the database write and the cache update, so the cache never ends older
// than the database. Never call the writers while holding the write
// connection (inside a transaction): they need it themselves.
//
// Reads never report errors: a failing database read counts as a missing
// option. Code that writes the options table directly bypasses the cache;
// it calls Refresh(key) after its commit.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "internal/database/handle.h"
#include "internal/platform/errors/errors.h"

namespace nabix::options {

class Store;

// Builds the store over the write and read handles (which must outlive it)
// and loads the autoload options: "failed to load autoload options: %w".
Result<std::unique_ptr<Store>> NewStore(db::Handle& write_db, db::Handle& read_db);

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
  // nlohmann does.
  bool GetParsed(std::string_view key, nlohmann::json& dest) const;
  template <typename T>
  bool GetParsed(std::string_view key, T& dest) const {
    nlohmann::json value;
    if (!GetParsed(key, value)) return false;
    try {
      dest = value.get<T>();
      return true;
    } catch (const nlohmann::json::exception&) {
      return false;
    }
  }

  // The decoded text when the stored JSON is a string; otherwise the stored
  // JSON text itself ("42", "true", an object); empty when missing.
  std::string GetString(std::string_view key) const;

  // The stored integer; else the stored text with leading and trailing
  // double quotes and spaces removed, read as a decimal integer; 0 when that
  // fails or the option is missing.
  int64_t GetInt(std::string_view key) const;

  // Every cached (autoload) option: its decoded value (numbers as doubles),
  // or the stored text as a JSON string when it does not decode.
  nlohmann::json GetAll() const;

  // Encodes `value` as compact JSON (sorted keys for json, field order for
  // ordered_json; "<", ">", "&", U+2028 and U+2029 escaped) and writes the
  // row with `autoload` as given, replacing an existing one. Then the cache
  // holds the text (autoload on) or drops the key (autoload off). Errors:
  // "failed to marshal option value: %w" (NaN, infinity), "failed to save
  // option to db: %w"; the cache is untouched on failure.
  Error Set(std::string_view key, const nlohmann::json& value, bool autoload);
  Error SetOrdered(std::string_view key, const nlohmann::ordered_json& value, bool autoload);

  // Deletes the row, then drops the key from the cache. A missing key is no
  // error. Failure: "failed to delete option '%s': %w", cache untouched.
  Error Delete(std::string_view key);

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  using Map = std::unordered_map<std::string, std::string, Hash, std::equal_to<>>;

  friend Result<std::unique_ptr<Store>> NewStore(db::Handle& write_db, db::Handle& read_db);
  Store(db::Handle& write_db, db::Handle& read_db) : write_db_(write_db), read_db_(read_db) {}

  Error SaveText(std::string_view key, std::string text, bool autoload);
  // Copies the cache, applies `change`, publishes the copy. Caller holds
  // write_mu_.
  template <typename F>
  void Update(F&& change);

  db::Handle& write_db_;
  db::Handle& read_db_;
  std::mutex write_mu_;  // serialises writers across db write and cache swap
  std::atomic<std::shared_ptr<const Map>> cache_{std::make_shared<const Map>()};
};

}  // namespace nabix::options
