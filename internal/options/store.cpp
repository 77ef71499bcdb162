#include "internal/options/store.h"

#include "internal/database/mapper.h"
#include "internal/models/models.h"
#include "internal/platform/json/json.h"
#include "internal/platform/text/text.h"

namespace nabix::options {

Result<std::unique_ptr<Store>> NewStore(db::Handle& write_db, db::Handle& read_db) {
  std::unique_ptr<Store> store(new Store(write_db, read_db));
  if (Error err = store->Reload(); err) {
    return errors::Wrap("failed to load autoload options: %w", err);
  }
  return store;
}

template <typename F>
void Store::Update(F&& change) {
  auto next = std::make_shared<Map>(*cache_.load(std::memory_order_acquire));
  change(*next);
  cache_.store(std::move(next), std::memory_order_release);
}

Error Store::Reload() {
  std::lock_guard lock(write_mu_);
  auto rows = db::From<models::Option>(read_db_).Where("autoload = ?", true).Find();
  if (!rows.ok()) return rows.error();
  Update([&](Map& m) {
    for (models::Option& o : *rows)
      m.insert_or_assign(std::move(o.key), std::move(o.value_json.raw));
  });
  return {};
}

Error Store::Refresh(std::string_view key) {
  std::lock_guard lock(write_mu_);
  auto row = db::FindByID<models::Option>(read_db_, key);
  if (!row.ok() && !errors::Is(row.error(), db::ErrRecordNotFound)) return row.error();
  Update([&](Map& m) {
    if (row.ok() && row->autoload) {
      m.insert_or_assign(std::string(key), std::move(row->value_json.raw));
    } else if (auto it = m.find(key); it != m.end()) {
      m.erase(it);
    }
  });
  return {};
}

std::optional<std::string> Store::Get(std::string_view key) const {
  {
    const std::shared_ptr<const Map> cache = cache_.load(std::memory_order_acquire);
    if (auto it = cache->find(key); it != cache->end()) return it->second;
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
  auto text = Get(key);
  if (!text) return {};
  const size_t first = text->find_first_not_of(" \t\r\n");
  if (first != std::string::npos && (*text)[first] == '"') {
    auto value = json::Parse(*text);
    if (value.ok() && value->is_string()) return value->get<std::string>();
  }
  return std::move(*text);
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
  const std::shared_ptr<const Map> cache = cache_.load(std::memory_order_acquire);
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [key, text] : *cache) {
    auto value = json::Parse(text, json::Numbers::kFloat64);
    out[key] = value.ok() ? std::move(value).value() : nlohmann::json(text);
  }
  return out;
}

Error Store::SaveText(std::string_view key, std::string text, bool autoload) {
  std::lock_guard lock(write_mu_);
  auto res = write_db_.Exec(
      "INSERT INTO options (key, value_json, autoload) VALUES (?, ?, ?) ON CONFLICT(key) DO "
      "UPDATE SET value_json=excluded.value_json, autoload=excluded.autoload",
      key, text, autoload);
  if (!res.ok()) return errors::Wrap("failed to save option to db: %w", res.error());
  Update([&](Map& m) {
    if (autoload) {
      m.insert_or_assign(std::string(key), std::move(text));
    } else if (auto it = m.find(key); it != m.end()) {
      m.erase(it);
    }
  });
  return {};
}

Error Store::Set(std::string_view key, const nlohmann::json& value, bool autoload) {
  auto text = json::MarshalStrict(value);
  if (!text.ok()) return errors::Wrap("failed to marshal option value: %w", text.error());
  return SaveText(key, std::move(text).value(), autoload);
}

Error Store::SetOrdered(std::string_view key, const nlohmann::ordered_json& value, bool autoload) {
  auto text = json::MarshalOrderedStrict(value);
  if (!text.ok()) return errors::Wrap("failed to marshal option value: %w", text.error());
  return SaveText(key, std::move(text).value(), autoload);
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
