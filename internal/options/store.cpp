/*
 * Keeps the options table and an in-memory copy of its autoload rows in step, and lets readers use
 * that copy without a lock. A writer takes write_mu_, goes to the database first, then has Update
 * change a copy of the current Cache and hand it to Publish. Publish swaps the pointer, sets a new
 * version number and waits until no ReaderSlot names the replaced Cache. Lookups open a Reading,
 * which fills the thread's slot, and close it before any database query.
 */
#include "internal/options/store.h"

#include <thread>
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

// Versions come from one counter for every store, so a number read from a
// store that is gone never matches a newer store's.
std::atomic<uint64_t> next_version{1};

uint64_t NewVersion() { return next_version.fetch_add(1, std::memory_order_relaxed); }

Error CheckKey(std::string_view key) {
  if (key.size() > kMaxKeyBytes) {
    return errors::Errorf(errors::Kind::kInvalid, "option key longer than {} bytes", kMaxKeyBytes);
  }
  if (HasControlCharacter(key)) {
    return errors::New(errors::Kind::kInvalid, "option key holds a control character");
  }
  return {};
}

// Where a thread says which version of a cache it is reading: one slot per
// thread that has read, on a cache line of its own, handed to another thread
// once its thread ends. A writer frees a replaced version only once no slot
// names it. Slots are never freed; there are as many as threads ever read at
// once.
struct alignas(64) ReaderSlot {
  std::atomic<const void*> inside{nullptr};
  std::atomic<bool> taken{false};
  ReaderSlot* next = nullptr;  // fixed before the slot is listed
};

// Every slot, newest first; the list only grows.
std::atomic<ReaderSlot*> reader_slots{nullptr};

ReaderSlot* TakeSlot() {
  for (ReaderSlot* s = reader_slots.load(std::memory_order_seq_cst); s != nullptr; s = s->next) {
    // Set anew for each slot, because a failed exchange overwrites it with true, and the next
    // exchange would then match a slot in use.
    bool free = false;
    if (s->taken.compare_exchange_strong(free, true, std::memory_order_acquire)) return s;
  }
  auto* slot = new ReaderSlot;  // lives as long as the process
  slot->taken.store(true, std::memory_order_relaxed);
  ReaderSlot* head = reader_slots.load(std::memory_order_seq_cst);
  do {
    // A failed exchange puts the list's new head into `head`, so the link is set again before each
    // try; otherwise slots added meanwhile would drop out of the list.
    slot->next = head;
  } while (!reader_slots.compare_exchange_weak(head, slot, std::memory_order_seq_cst));
  return slot;
}

struct ThreadSlot {
  ReaderSlot* slot = TakeSlot();
  ThreadSlot() = default;
  ThreadSlot(const ThreadSlot&) = delete;
  ThreadSlot& operator=(const ThreadSlot&) = delete;
  ~ThreadSlot() {
    // Cleared before the slot is given up. In the other order a new owner could name a version and
    // have this store wipe the name, letting a writer free what it reads.
    slot->inside.store(nullptr, std::memory_order_release);
    slot->taken.store(false, std::memory_order_release);
  }
};

ReaderSlot& ThisThreadsSlot() {
  thread_local ThreadSlot mine;
  return *mine.slot;
}

// Returns once no reader is inside `version`. Readers never wait while
// inside one, so this ends as soon as the reads under way end.
void WaitForReaders(const void* version) {
  // An idle slot holds null, so waiting for null would spin for as long as any listed slot is
  // idle.
  if (version == nullptr) return;
  // A slot listed after this load needs no wait: its thread checks current_ after naming a
  // version, and by then finds the new one.
  for (ReaderSlot* s = reader_slots.load(std::memory_order_seq_cst); s != nullptr; s = s->next) {
    while (s->inside.load(std::memory_order_seq_cst) == version) std::this_thread::yield();
  }
}

}  // namespace

const Error ErrTableFull = errors::Errorf(
    errors::Kind::kInvalid, "options table full: at most {} options of {} bytes in all",
    kMaxOptions, kMaxOptionBytes);

bool HasControlCharacter(std::string_view key) {
  for (size_t i = 0; i < key.size(); ++i) {
    // Plain char may be signed; without the cast a byte from 0x80 up would be negative there,
    // count as below 0x20 and get a non-ASCII key refused.
    const auto c = static_cast<unsigned char>(key[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // U+0080 to U+009F: 0xC2 then 0x80 to 0x9F.
    if (c == 0xc2 && i + 1 < key.size()) {
      const auto next = static_cast<unsigned char>(key[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

// Invariant: bytes_ is the sum of key and text sizes over entries_, so CheckRoom needs no walk of
// the map. Decoded strings are not counted. Only a copy that is not yet published may be changed.
class Store::Cache {
 public:
  const Entry* Find(std::string_view key) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : it->second.get();
  }
  void Put(std::string_view key, std::shared_ptr<const Entry> entry) {
    auto it = entries_.find(key);
    if (it == entries_.end()) {
      bytes_ += key.size() + entry->text.size();
      entries_.emplace(std::string(key), std::move(entry));
      return;
    }
    // The old text is part of bytes_, so taking it off first cannot go below zero. Replacing a
    // 10-byte text with a 4-byte one lowers the sum by 6; the key stays counted.
    bytes_ = bytes_ - it->second->text.size() + entry->text.size();
    it->second = std::move(entry);
  }
  void Erase(std::string_view key) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return;
    bytes_ -= it->first.size() + it->second->text.size();
    entries_.erase(it);
  }
  const Map& entries() const { return entries_; }
  size_t count() const { return entries_.size(); }
  // Keys and stored texts, as the bounds count them.
  size_t bytes() const { return bytes_; }

 private:
  Map entries_;
  size_t bytes_ = 0;
};

// Names the current version in this thread's slot for as long as it lives.
// Reads must not nest, and must not wait for anything while they last.
class Store::Reading {
 public:
  explicit Reading(const Store& store) : slot_(ThisThreadsSlot()) {
    const Cache* seen = store.current_.load(std::memory_order_acquire);
    // Named first, then checked: a writer that replaced it in between either
    // sees the name and waits, or is seen here, and the read starts over.
    for (;;) {
      slot_.inside.store(seen, std::memory_order_seq_cst);
      const Cache* now = store.current_.load(std::memory_order_seq_cst);
      // Say A is loaded, then a writer publishes B, finds no slot naming A and frees it. The slot
      // now names A, but `now` is B, so the round repeats with B and A is never read. Sequentially
      // consistent order on both sides keeps the writer from missing the name while this check
      // misses B.
      if (now == seen) break;
      seen = now;
    }
    cache_ = seen;
  }
  // Release order keeps the reads of the cache before the clearing, so a writer that sees null can
  // free the version.
  ~Reading() { slot_.inside.store(nullptr, std::memory_order_release); }
  Reading(const Reading&) = delete;
  Reading& operator=(const Reading&) = delete;

  const Cache& cache() const { return *cache_; }

 private:
  ReaderSlot& slot_;
  const Cache* cache_ = nullptr;
};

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
      owned_(std::make_shared<const Cache>()),
      current_(owned_.get()),
      version_(NewVersion()) {}

std::shared_ptr<const Store::Entry> Store::MakeEntry(std::string text) {
  auto e = std::make_shared<Entry>();
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first != std::string::npos && text[first] == '"') {
    auto value = json::Parse(text);
    if (value.ok() && value->is_string()) e->decoded = value->get<std::string>();
  }
  e->text = std::move(text);
  return e;
}

std::shared_ptr<const Store::Cache> Store::CurrentCache() const {
  std::lock_guard lock(publish_mu_);
  return owned_;
}

// Copies the whole map each time, so callers put all changes of one write into a single call, and
// readers see them all at once or not at all.
template <typename F>
void Store::Update(F&& change) {
  auto next = std::make_shared<Cache>(*owned_);
  change(*next);
  Publish(std::move(next));
}

void Store::Publish(std::shared_ptr<const Cache> next) {
  std::shared_ptr<const Cache> replaced;
  {
    std::lock_guard lock(publish_mu_);
    replaced = std::exchange(owned_, next);
    current_.store(next.get(), std::memory_order_seq_cst);
    // Stored after current_: a thread that reads this number also sees the cache it stands for. In
    // the other order it could stamp old options with the new number.
    version_.store(NewVersion(), std::memory_order_release);
  }
  // Runs without publish_mu_, so CurrentCache is not held up, but with write_mu_ still held. A
  // writer called from inside a Reading would wait on its own thread's slot for ever.
  WaitForReaders(replaced.get());
}  // `replaced` is freed here, unless CurrentCache handed it out

Error Store::CheckRoom(const Rows& rows) const {
  const Cache& now = *owned_;
  size_t count = now.count();
  size_t bytes = now.bytes();
  for (const auto& [key, text] : rows) {
    if (const Entry* old = now.Find(key)) {
      bytes = bytes - old->text.size() + text.size();
    } else {
      ++count;
      bytes += key.size() + text.size();
    }
  }
  // A table that Reload filled with 5000 options, past the limit of 4096, can still be edited:
  // replacing one leaves 5000 and passes this test, adding one makes 5001 and is refused.
  const bool too_many = count > kMaxOptions && count > now.count();
  const bool too_big = bytes > kMaxOptionBytes && bytes > now.bytes();
  return too_many || too_big ? ErrTableFull : Error();
}

Error Store::Reload() {
  // Held from the read to the publishing; otherwise a Set in between could be overwritten in the
  // cache by the older row.
  std::lock_guard lock(write_mu_);
  auto rows = db::From<models::Option>(read_db_).Where("autoload = ?", true).Find();
  if (!rows.ok()) return rows.error();
  Update([&](Cache& c) {
    for (models::Option& o : *rows) c.Put(o.key, MakeEntry(std::move(o.value_json.raw)));
  });
  return {};
}

Error Store::Refresh(std::string_view key) {
  std::lock_guard lock(write_mu_);
  auto row = db::FindByID<models::Option>(read_db_, key);
  if (!row.ok() && !errors::Is(row.error(), db::ErrRecordNotFound)) return row.error();
  Update([&](Cache& c) {
    if (row.ok() && row->autoload) {
      c.Put(key, MakeEntry(std::move(row->value_json.raw)));
    } else {
      c.Erase(key);
    }
  });
  return {};
}

std::optional<std::string> Store::Get(std::string_view key) const {
  {
    Reading reading(*this);
    if (const Entry* e = reading.cache().Find(key)) return e->text;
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
    Reading reading(*this);
    if (const Entry* e = reading.cache().Find(key)) return e->decoded ? *e->decoded : e->text;
  }
  // Reached after the block has closed its Reading. Get opens another in the same slot, and if
  // they nested, the inner one would clear the outer's name.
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
  Reading reading(*this);
  const Entry* e = reading.cache().Find(key);
  if (e == nullptr) return {};
  return e->decoded ? *e->decoded : e->text;
}

int64_t Store::GetInt(std::string_view key) const {
  auto text = Get(key);
  if (!text) return 0;
  // A JSON integer: digits with an optional minus, nothing else.
  auto value = json::Parse(*text);
  if (value.ok() && value->is_number_integer()) {
    // is_number_integer also holds for unsigned values; 9223372036854775808 is one past INT64_MAX
    // and would turn negative in the conversion, so it goes to the text path.
    if (!value->is_number_unsigned() || value->get<uint64_t>() <= INT64_MAX) {
      return value->get<int64_t>();
    }
  }
  // Numbers stored as JSON strings come here: "10" with its quotes becomes 10.
  std::string_view s = *text;
  while (!s.empty() && (s.front() == '"' || s.front() == ' ')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == ' ')) s.remove_suffix(1);
  return text::Atoi(s).value_or(0);
}

nlohmann::json Store::GetAll() const {
  Reading reading(*this);
  nlohmann::json out = nlohmann::json::object();
  // One version serves the whole loop, so the result never mixes options from before and after a
  // write. A writer replacing that version waits until the parsing is done.
  for (const auto& [key, entry] : reading.cache().entries()) {
    if (entry->decoded) {
      out[key] = *entry->decoded;
      continue;
    }
    auto value = json::Parse(entry->text, json::Numbers::kFloat64);
    out[key] = value.ok() ? std::move(value).value() : nlohmann::json(entry->text);
  }
  return out;
}

Error Store::SaveText(std::string_view key, std::string text, bool autoload) {
  std::lock_guard lock(write_mu_);
  if (autoload) {
    Rows rows;
    rows.emplace_back(key, text);
    if (Error err = CheckRoom(rows)) return err;
  }
  auto res = write_db_.Exec(kUpsert, key, text, autoload);
  if (!res.ok()) return errors::Wrap("failed to save option to db: %w", res.error());
  Update([&](Cache& c) {
    if (autoload) {
      c.Put(key, MakeEntry(std::move(text)));
    } else {
      // An option switched to autoload off must leave the cache, or Get would go on serving the
      // old text instead of the row.
      c.Erase(key);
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
  Rows rows;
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
  if (autoload) {
    if (Error err = CheckRoom(rows)) return fail("", err);
  }
  std::string_view current = rows.front().first;
  Error err = write_db_.Transaction([&](db::Tx& tx) -> Error {
    for (const auto& [key, text] : rows) {
      current = key;
      if (auto res = tx.Exec(kUpsert, key, text, autoload); !res.ok()) return res.error();
    }
    return {};
  });
  if (err) return fail(current, errors::Wrap("failed to save option to db: %w", err));
  // Runs only after the commit, and as one Update: one copy of the map and one new version however
  // many keys.
  Update([&](Cache& c) {
    for (auto& [key, text] : rows) {
      if (autoload) {
        c.Put(key, MakeEntry(std::move(text)));
      } else {
        c.Erase(key);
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
  // Publishes a new version even when the key was not cached, since callers may have kept a value
  // that Get read from the row.
  Update([&](Cache& c) { c.Erase(key); });
  return {};
}

}  // namespace nabix::options
