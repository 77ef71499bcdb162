#include "internal/permalink/engine.h"

#include <array>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/database/mapper.h"
#include "internal/platform/text/text.h"
#include "internal/platform/timefmt/timefmt.h"

namespace nabix::permalink {
namespace {

constexpr std::string_view kFallbackLang = "zh";

// strings.Trim(s, "/ "): slashes and ASCII spaces at both ends.
std::string_view TrimSlashesAndSpaces(std::string_view s) {
  const size_t begin = s.find_first_not_of("/ ");
  if (begin == std::string_view::npos) return {};
  const size_t end = s.find_last_not_of("/ ");
  return s.substr(begin, end - begin + 1);
}

std::string_view TrimSlashes(std::string_view s) {
  const size_t begin = s.find_first_not_of('/');
  if (begin == std::string_view::npos) return {};
  const size_t end = s.find_last_not_of('/');
  return s.substr(begin, end - begin + 1);
}

bool StartsWithZh(std::string_view lower) { return lower.starts_with("zh"); }

std::string PrimarySubtag(std::string_view lang) {
  return std::string(lang.substr(0, lang.find('-')));
}

// Calendar fields of a post's date: 0..99.
std::string Pad2(int v) {
  if (v < 0 || v > 99) return fmt::format("{:02d}", v);
  return {static_cast<char>('0' + v / 10), static_cast<char>('0' + v % 10)};
}

std::string Year4(int64_t year) {
  if (year < 0 || year > 9999) return fmt::format("{:04d}", year);
  const int y = static_cast<int>(year);
  return {static_cast<char>('0' + y / 1000), static_cast<char>('0' + y / 100 % 10),
          static_cast<char>('0' + y / 10 % 10), static_cast<char>('0' + y % 10)};
}

// The page of an id with only the columns a chain or a lookup needs.
struct PageRef {
  int64_t id = 0;
  std::string slug;
  std::string lang;
  std::string translation_group_id;
  int64_t parent_id = 0;
};

// The pages read under this thread's PageMemo, by handle and id.
struct PageMemoMap {
  std::map<std::pair<const db::Handle*, int64_t>, std::optional<PageRef>> refs;
};
thread_local PageMemoMap* tls_pages = nullptr;

std::optional<PageRef> ReadPageRefNow(db::Handle& h, int64_t id);

std::optional<PageRef> ReadPageRef(db::Handle& h, int64_t id) {
  if (tls_pages == nullptr) return ReadPageRefNow(h, id);
  auto [it, added] = tls_pages->refs.try_emplace({&h, id});
  if (added) it->second = ReadPageRefNow(h, id);
  return it->second;
}

std::optional<PageRef> ReadPageRefNow(db::Handle& h, int64_t id) {
  auto row = h.QueryRow(
      "SELECT id, slug, lang, translation_group_id, parent_id FROM posts WHERE id = ?", id);
  if (!row.ok()) return std::nullopt;
  PageRef ref;
  ref.id = row->Int("id");
  ref.slug = row->Text("slug");
  ref.lang = row->Text("lang");
  ref.translation_group_id = row->Text("translation_group_id");
  ref.parent_id = row->Int("parent_id");
  return ref;
}

// The options this thread read at one store version. Options that are not
// autoloaded cost a database read each; a list of posts asks for the same
// few hundreds of times. Keyed on the version read before the option, so a
// write through the store is seen by the next call.
struct OptionMemo {
  uint64_t version = 0;
  std::unordered_map<std::string, std::string> texts;
  std::unordered_map<std::string, int64_t> ints;
  std::unordered_map<std::string, std::optional<nlohmann::json>> parsed;
};
thread_local OptionMemo option_memo;

OptionMemo& MemoFor(const options::Store& store) {
  const uint64_t version = store.Version();
  if (option_memo.version != version) {
    option_memo.texts.clear();
    option_memo.ints.clear();
    option_memo.parsed.clear();
    option_memo.version = version;
  }
  return option_memo;
}

std::string OptionString(const options::Store& store, std::string_view key) {
  OptionMemo& memo = MemoFor(store);
  auto it = memo.texts.find(std::string(key));
  if (it == memo.texts.end()) it = memo.texts.emplace(key, store.GetString(key)).first;
  return it->second;
}

int64_t OptionInt(const options::Store& store, std::string_view key) {
  OptionMemo& memo = MemoFor(store);
  auto it = memo.ints.find(std::string(key));
  if (it == memo.ints.end()) it = memo.ints.emplace(key, store.GetInt(key)).first;
  return it->second;
}

bool OptionParsed(const options::Store& store, std::string_view key, nlohmann::json& dest) {
  OptionMemo& memo = MemoFor(store);
  auto it = memo.parsed.find(std::string(key));
  if (it == memo.parsed.end()) {
    nlohmann::json value;
    std::optional<nlohmann::json> entry;
    if (store.GetParsed(key, value)) entry = std::move(value);
    it = memo.parsed.emplace(key, std::move(entry)).first;
  }
  if (!it->second) return false;
  dest = *it->second;
  return true;
}

}  // namespace

std::string Engine::GetStructure() const {
  if (opt_store == nullptr) return std::string(kDefaultStructure);
  return text::TrimSpace(OptionString(*opt_store, "permalink_structure"));
}

std::string Engine::DefaultLang() const {
  if (opt_store == nullptr) return std::string(kFallbackLang);
  std::string lang = text::TrimSpace(OptionString(*opt_store, "default_language"));
  if (lang.empty()) return std::string(kFallbackLang);
  return lang;
}

bool Engine::IsDefaultLang(std::string_view lang) const {
  const std::string trimmed = text::TrimSpace(lang);
  if (trimmed.empty()) return true;
  const std::string def = DefaultLang();
  if (text::EqualFold(trimmed, def)) return true;
  return StartsWithZh(text::ToLower(def)) && StartsWithZh(text::ToLower(trimmed));
}

namespace {

std::string WithPrefix(const Engine& engine, std::string_view lang, std::string url) {
  const std::string trimmed = text::TrimSpace(lang);
  if (engine.IsDefaultLang(trimmed)) return url;
  return "/" + text::ToLower(trimmed) + url;
}

std::string CategorySlug(const Engine& engine, const models::Post& post) {
  const std::vector<models::Term>* terms = post.terms ? &*post.terms : nullptr;
  models::Post loaded;
  if (terms == nullptr && engine.db != nullptr) {
    // Callers that list posts rarely load terms; a categorised post must
    // still not get "uncategorized".
    loaded.id = post.id;
    if (!db::LoadTerms(*engine.db, loaded) && loaded.terms) terms = &*loaded.terms;
  }
  if (terms != nullptr) {
    for (const models::Term& term : *terms) {
      if (term.taxonomy == "category" && !term.slug.empty()) return term.slug;
    }
  }
  return "uncategorized";
}

}  // namespace

std::string Engine::BuildPostURL(const models::Post* post, std::string_view lang) const {
  if (post == nullptr) return "/";
  const std::string structure = GetStructure();
  const std::string id = std::to_string(post->id);
  if (structure.empty() || structure == "?p=%post_id%" || structure == "/?p=%post_id%") {
    return WithPrefix(*this, lang, "/?p=" + id);
  }

  const timefmt::Civil when =
      (post->created_at.IsZero() ? timefmt::Now() : post->created_at.UTC()).ToCivil();
  static constexpr std::array<std::string_view, 10> kNames = {
      "%year%",   "%monthnum%", "%day%",      "%hour%",     "%minute%",
      "%second%", "%post_id%",  "%postname%", "%category%", "%author%"};
  // The value of each name above; the category only when the structure asks
  // for it, since it may read the terms.
  const std::array<std::string, kNames.size()> values = {
      Year4(when.year),
      Pad2(when.month),
      Pad2(when.day),
      Pad2(when.hour),
      Pad2(when.minute),
      Pad2(when.second),
      id,
      post->slug.empty() ? id : post->slug,
      structure.find("%category%") != std::string::npos ? CategorySlug(*this, *post) : "",
      "admin"};
  std::string url;
  url.reserve(structure.size() + post->slug.size());
  size_t i = 0;
  while (i < structure.size()) {
    if (structure[i] != '%') {
      const size_t next = structure.find('%', i);
      const size_t end = next == std::string::npos ? structure.size() : next;
      url.append(structure, i, end - i);
      i = end;
      continue;
    }
    const std::string_view rest = std::string_view(structure).substr(i);
    size_t which = kNames.size();
    for (size_t k = 0; k < kNames.size(); ++k) {
      if (rest.starts_with(kNames[k])) {
        which = k;
        break;
      }
    }
    if (which == kNames.size()) {
      url.push_back('%');
      ++i;
      continue;
    }
    url += values[which];
    i += kNames[which].size();
  }
  if (url.empty() || url.front() != '/') url.insert(url.begin(), '/');
  // A slug that begins with "/" ("/etc" from the title "/etc") must not make
  // "//etc", which browsers take for another host.
  const size_t path = url.find_first_not_of('/');
  if (path != std::string::npos && path > 1) url.erase(1, path - 1);
  return WithPrefix(*this, lang, std::move(url));
}

std::string Engine::BuildPageURL(const models::Post* page, std::string_view lang) const {
  if (page == nullptr) return "/";
  std::string page_lang = text::TrimSpace(lang);
  if (page_lang.empty()) page_lang = page->lang;
  if (IsFrontPage(page, page_lang)) {
    if (IsDefaultLang(page_lang)) return "/";
    return "/" + text::ToLower(text::TrimSpace(page_lang));
  }

  std::vector<std::string> segments;  // leaf first
  segments.emplace_back(TrimSlashes(page->slug));
  if (page->parent_id && *page->parent_id != 0 && db != nullptr) {
    std::unordered_set<int64_t> visited{page->id};
    int64_t parent = *page->parent_id;
    while (parent != 0 && visited.insert(parent).second) {
      std::optional<PageRef> ref = ReadPageRef(*db, parent);
      if (!ref) break;
      // Tested after trimming: a slug of slashes alone would give "//kid",
      // which browsers take for another host.
      const std::string_view slug = TrimSlashes(ref->slug);
      if (!slug.empty()) segments.emplace_back(slug);
      parent = ref->parent_id;
    }
  }
  std::string url;
  for (auto it = segments.rbegin(); it != segments.rend(); ++it) {
    url.push_back('/');
    url += *it;
  }
  return WithPrefix(*this, lang, std::move(url));
}

namespace {

std::string TermURL(const Engine& engine, std::string_view base_key, std::string_view fallback,
                    std::string_view slug, std::string_view lang) {
  std::string base;
  if (engine.opt_store != nullptr) {
    base = std::string(TrimSlashesAndSpaces(OptionString(*engine.opt_store, base_key)));
  }
  if (base.empty()) base = std::string(fallback);
  std::string url = "/" + base + "/" + std::string(TrimSlashesAndSpaces(slug));
  return WithPrefix(engine, lang, std::move(url));
}

}  // namespace

std::string Engine::BuildCategoryURL(std::string_view slug, std::string_view lang) const {
  return TermURL(*this, "category_base", "category", slug, lang);
}

std::string Engine::BuildTagURL(std::string_view slug, std::string_view lang) const {
  return TermURL(*this, "tag_base", "tag", slug, lang);
}

bool Engine::IsFrontPage(const models::Post* post, std::string_view lang) const {
  if (post == nullptr || opt_store == nullptr) return false;
  if (OptionString(*opt_store, "show_on_front") != "page") return false;
  std::string tested = text::TrimSpace(lang);
  if (tested.empty()) tested = post->lang;
  const int64_t id = ResolveStaticPageID("page_on_front_by_lang", "page_on_front", tested);
  if (id != 0 && id == post->id) return true;
  if (!post->lang.empty() && !text::EqualFold(post->lang, tested)) {
    const int64_t own = ResolveStaticPageID("page_on_front_by_lang", "page_on_front", post->lang);
    if (own != 0 && own == post->id) return true;
  }
  return false;
}

int64_t Engine::ResolveStaticPageID(std::string_view map_key, std::string_view id_key,
                                    std::string_view lang) const {
  if (opt_store == nullptr) return 0;
  std::string wanted = text::ToLower(text::TrimSpace(lang));
  if (wanted.empty()) wanted = std::string(kFallbackLang);
  const std::string primary = PrimarySubtag(wanted);

  nlohmann::json by_lang;
  if (OptionParsed(*opt_store, map_key, by_lang) && by_lang.is_object() && !by_lang.empty()) {
    // One value that is not a non-negative integer makes the whole map
    // unreadable, as a typed decode would.
    bool valid = true;
    for (const auto& [key, value] : by_lang.items()) {
      if (!value.is_number_integer() ||
          (value.is_number_integer() && !value.is_number_unsigned() && value.get<int64_t>() < 0)) {
        valid = false;
        break;
      }
    }
    if (valid) {
      auto find = [&](const std::string& key) -> int64_t {
        auto it = by_lang.find(key);
        if (it == by_lang.end()) return 0;
        return static_cast<int64_t>(it->get<uint64_t>());
      };
      if (int64_t id = find(wanted); id != 0) return id;
      if (!primary.empty()) {
        if (int64_t id = find(primary); id != 0) return id;
      }
    }
  }

  const int64_t page_id = OptionInt(*opt_store, id_key);
  if (page_id == 0 || db == nullptr) return page_id;
  std::optional<PageRef> page = ReadPageRef(*db, page_id);
  if (!page) return page_id;
  if (!page->translation_group_id.empty() && !text::EqualFold(page->lang, wanted)) {
    const std::string second = primary.empty() ? wanted : primary;
    // `+type`, `+status`: their indexes would walk every published post.
    auto found = db->QueryInt(
        "SELECT id FROM posts WHERE +type = 'page' AND +status = 'published' AND "
        "translation_group_id = ? AND lower(lang) IN (?, ?) ORDER BY id LIMIT 1",
        page->translation_group_id, wanted, second);
    if (found.ok() && *found != 0) return *found;
  }
  return page_id;
}

PageMemo::PageMemo() {
  if (tls_pages != nullptr) return;
  tls_pages = new PageMemoMap();
  owner_ = true;
}

PageMemo::~PageMemo() {
  if (!owner_) return;
  delete tls_pages;
  tls_pages = nullptr;
}

}  // namespace nabix::permalink
