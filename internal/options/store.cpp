#include "internal/options/store.h"

#include <array>
#include <utility>
#include <vector>

#include "internal/database/mapper.h"
#include "internal/models/models.h"
#include "internal/platform/json/json.h"
#include "internal/platform/text/text.h"

namespace nabix::options {
namespace {

constexpr std::string_view kUpsert =
    "INSERT INTO options (key, value_json, autoload) VALUES (?, ?, ?) ON CONFLICT(key) DO "
    "UPDATE SET value_json=excluded.value_json, autoload=excluded.autoload";

// Versions come from one counter for every store, so a thread's view of a
// store that is gone never matches a newer store at the same address.
std::atomic<uint64_t> next_version{1};

uint64_t NewVersion() { return next_version.fetch_add(1, std::memory_order_relaxed); }

Error CheckKey(std::string_view key) {
  if (key.size() <= kMaxKeyBytes) return {};
  return errors::Errorf(errors::Kind::kInvalid, "option key longer than {} bytes", kMaxKeyBytes);
}

// A thread's last snapshots: a few slots, so a thread that reads several
// stores (tests) keeps each one's.
struct ThreadView {
  const void* store = nullptr;
  uint64_t version = 0;
  std::shared_ptr<const void> map;
};
constexpr std::size_t kThreadViews = 4;
thread_local std::array<ThreadView, kThreadViews> thread_views;
thread_local std::size_t thread_views_next = 0;

}  // namespace

Result<std::unique_ptr<Store>> NewStore(db::WriteHandle& write_db, db::Handle& read_db) {
  std::unique_ptr<Store> store(new Store(write_db, read_db));
  if (Error err = store->Reload(); err) {
    return errors::Wrap("failed to load autoload options: %w", err);
  }
  return store;
}

Store::Store(db::WriteHandle& write_db, db::Handle& read_db)
    : write_db_(write_db),
      read_db_(read_db),
      published_(std::make_shared<const Map>()),
      version_(NewVersion()) {}

Store::Entry Store::MakeEntry(std::string text) {
  Entry e;
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first != std::string::npos && text[first] == '"') {
    auto value = json::Parse(text);
    if (value.ok() && value->is_string()) e.decoded = value->get<std::string>();
  }
  e.text = std::move(text);
  return e;
}

const Store::Map& Store::Snapshot() const {
  const uint64_t version = version_.load(std::memory_order_acquire);
  // No reference count is touched on this path: the slot keeps the map.
  for (const ThreadView& view : thread_views) {
    if (view.store == this && view.version == version) {
      return *static_cast<const Map*>(view.map.get());
    }
  }
  std::shared_ptr<const Map> map;
  uint64_t current = 0;
  {
    std::lock_guard lock(publish_mu_);
    map = published_;
    current = version_.load(std::memory_order_relaxed);
  }
  ThreadView* slot = nullptr;
  for (ThreadView& view : thread_views) {
    if (view.store == this) slot = &view;
  }
  if (slot == nullptr) {
    slot = &thread_views[thread_views_next];
    thread_views_next = (thread_views_next + 1) % kThreadViews;
  }
  // The old snapshot is released here, outside the lock.
  slot->store = this;
  slot->version = current;
  slot->map = std::move(map);
  return *static_cast<const Map*>(slot->map.get());
}

template <typename F>
void Store::Update(F&& change) {
  std::shared_ptr<const Map> current;
  {
    std::lock_guard lock(publish_mu_);
    current = published_;
  }
  auto next = std::make_shared<Map>(*current);
  change(*next);
  {
    // `current` keeps the old map alive, so it is freed after the lock.
    std::lock_guard lock(publish_mu_);
    published_ = std::move(next);
    version_.store(NewVersion(), std::memory_order_release);
  }
}

Error Store::Reload() {
  std::lock_guard lock(write_mu_);
  auto rows = db::From<models::Option>(read_db_).Where("autoload = ?", true).Find();
  if (!rows.ok()) return rows.error();
  Update([&](Map& m) {
    for (models::Option& o : *rows) {
      m.insert_or_assign(std::move(o.key), MakeEntry(std::move(o.value_json.raw)));
    }
  });
  return {};
}

Error Store::Refresh(std::string_view key) {
  std::lock_guard lock(write_mu_);
  auto row = db::FindByID<models::Option>(read_db_, key);
  if (!row.ok() && !errors::Is(row.error(), db::ErrRecordNotFound)) return row.error();
  Update([&](Map& m) {
    if (row.ok() && row->autoload) {
      m.insert_or_assign(std::string(key), MakeEntry(std::move(row->value_json.raw)));
    } else if (auto it = m.find(key); it != m.end()) {
      m.erase(it);
    }
  });
  return {};
}

std::optional<std::string> Store::Get(std::string_view key) const {
  {
    const Map& cache = Snapshot();
    if (auto it = cache.find(key); it != cache.end()) return it->second.text;
  }
  auto row = db::FindByID<models::Option>(read_db_, key);
  if (!row.ok()) return std::nullopt;
  return std::move(row->value_json.raw);
}

bool Store::GetParsed(std::string_view key, nlohmann::json& dest) const {
  auto text = Get(key);
  if (!text) return false;
  auto value = json::Parse(*text);
  if (!value.ok()) return false;
  dest = std::move(value).value();
  return true;
}

std::string Store::GetString(std::string_view key) const {
  {
    const Map& cache = Snapshot();
    if (auto it = cache.find(key); it != cache.end()) {
      return it->second.decoded ? *it->second.decoded : it->second.text;
    }
  }
  auto text = Get(key);
  if (!text) return {};
  const size_t first = text->find_first_not_of(" \t\r\n");
  if (first != std::string::npos && (*text)[first] == '"') {
    auto value = json::Parse(*text);
    if (value.ok() && value->is_string()) return value->get<std::string>();
  }
  return std::move(*text);
}

std::string Store::GetCachedString(std::string_view key) const {
  const Map& cache = Snapshot();
  auto it = cache.find(key);
  if (it == cache.end()) return {};
  return it->second.decoded ? *it->second.decoded : it->second.text;
}

int64_t Store::GetInt(std::string_view key) const {
  auto text = Get(key);
  if (!text) return 0;
  // A JSON integer: digits with an optional minus, nothing else.
  auto value = json::Parse(*text);
  if (value.ok() && value->is_number_integer()) {
    if (!value->is_number_unsigned() || value->get<uint64_t>() <= INT64_MAX) {
      return value->get<int64_t>();
    }
  }
  std::string_view s = *text;
  while (!s.empty() && (s.front() == '"' || s.front() == ' ')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == ' ')) s.remove_suffix(1);
  return text::Atoi(s).value_or(0);
}

nlohmann::json Store::GetAll() const {
  const Map& cache = Snapshot();
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [key, entry] : cache) {
    if (entry.decoded) {
      out[key] = *entry.decoded;
      continue;
    }
    auto value = json::Parse(entry.text, json::Numbers::kFloat64);
    out[key] = value.ok() ? std::move(value).value() : nlohmann::json(entry.text);
  }
  return out;
}

Error Store::SaveText(std::string_view key, std::string text, bool autoload) {
  std::lock_guard lock(write_mu_);
  auto res = write_db_.Exec(kUpsert, key, text, autoload);
  if (!res.ok()) return errors::Wrap("failed to save option to db: %w", res.error());
  Update([&](Map& m) {
    if (autoload) {
      m.insert_or_assign(std::string(key), MakeEntry(std::move(text)));
    } else if (auto it = m.find(key); it != m.end()) {
      m.erase(it);
    }
  });
  return {};
}

Error Store::Set(std::string_view key, const nlohmann::json& value, bool autoload) {
  if (Error err = CheckKey(key)) return err;
  auto text = json::MarshalStrict(value);
  if (!text.ok()) return errors::Wrap("failed to marshal option value: %w", text.error());
  return SaveText(key, std::move(text).value(), autoload);
}

Error Store::SetOrdered(std::string_view key, const nlohmann::ordered_json& value, bool autoload) {
  if (Error err = CheckKey(key)) return err;
  auto text = json::MarshalOrderedStrict(value);
  if (!text.ok()) return errors::Wrap("failed to marshal option value: %w", text.error());
  return SaveText(key, std::move(text).value(), autoload);
}

Error Store::SetMany(const nlohmann::json& values, bool autoload, std::string* failed_key) {
  const auto fail = [&](std::string_view key, Error err) {
    if (failed_key != nullptr) *failed_key = std::string(key);
    return err;
  };
  if (!values.is_object()) {
    return fail("", errors::New(errors::Kind::kInvalid, "options must be a JSON object"));
  }
  if (values.empty()) return {};
  // Everything that can be refused is refused before the transaction.
  std::vector<std::pair<std::string_view, std::string>> rows;
  rows.reserve(values.size());
  for (const auto& [key, value] : values.items()) {
    if (Error err = CheckKey(key)) return fail(key, err);
    auto text = json::MarshalStrict(value);
    if (!text.ok()) {
      return fail(key, errors::Wrap("failed to marshal option value: %w", text.error()));
    }
    rows.emplace_back(key, std::move(text).value());
  }

  std::lock_guard lock(write_mu_);
  std::string_view current = rows.front().first;
  Error err = write_db_.Transaction([&](db::Tx& tx) -> Error {
    for (const auto& [key, text] : rows) {
      current = key;
      if (auto res = tx.Exec(kUpsert, key, text, autoload); !res.ok()) return res.error();
    }
    return {};
  });
  if (err) return fail(current, errors::Wrap("failed to save option to db: %w", err));
  Update([&](Map& m) {
    for (auto& [key, text] : rows) {
      if (autoload) {
        m.insert_or_assign(std::string(key), MakeEntry(std::move(text)));
      } else if (auto it = m.find(key); it != m.end()) {
        m.erase(it);
      }
    }
  });
  return {};
}

Error Store::Delete(std::string_view key) {
  std::lock_guard lock(write_mu_);
  auto res = write_db_.Exec("DELETE FROM options WHERE key = ?", key);
  if (!res.ok()) {
    return errors::Wrap(fmt::format("failed to delete option '{}': %w", key), res.error());
  }
  Update([&](Map& m) {
    if (auto it = m.find(key); it != m.end()) m.erase(it);
  });
  return {};
}

}  // namespace nabix::options
