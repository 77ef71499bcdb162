#include "internal/permalink/engine.h"

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include "internal/database/mapper.h"
#include "internal/models/visibility.h"
#include "internal/platform/executor/published.h"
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

// `text` with each piece between its slashes encoded as a path segment; the
// slashes stay.
void AppendEscapedPath(std::string& out, std::string_view text) {
  while (true) {
    const size_t slash = text.find('/');
    out += text::PathEscape(text.substr(0, slash));
    if (slash == std::string_view::npos) return;
    out.push_back('/');
    text.remove_prefix(slash + 1);
  }
}

// The pieces of a post structure, read left to right in one pass: a known
// placeholder, or text (which keeps a "%" that opens no known name, so
// "%x%postname%" is the text "%x" and the placeholder "%postname%").
enum class Piece {
  kText,
  kYear,
  kMonth,
  kDay,
  kHour,
  kMinute,
  kSecond,
  kPostID,
  kPostname,
  kCategory,
  kAuthor
};
constexpr std::array<std::pair<std::string_view, Piece>, 10> kPlaceholders = {{
    {"%year%", Piece::kYear},
    {"%monthnum%", Piece::kMonth},
    {"%day%", Piece::kDay},
    {"%hour%", Piece::kHour},
    {"%minute%", Piece::kMinute},
    {"%second%", Piece::kSecond},
    {"%post_id%", Piece::kPostID},
    {"%postname%", Piece::kPostname},
    {"%category%", Piece::kCategory},
    {"%author%", Piece::kAuthor},
}};

struct Token {
  Piece piece = Piece::kText;
  std::string text;  // for kText
};

std::vector<Token> Tokenize(std::string_view structure) {
  std::vector<Token> out;
  auto text = [&out]() -> std::string& {
    if (out.empty() || out.back().piece != Piece::kText) out.push_back({});
    return out.back().text;
  };
  size_t i = 0;
  while (i < structure.size()) {
    if (structure[i] != '%') {
      const size_t next = std::min(structure.find('%', i), structure.size());
      text().append(structure.substr(i, next - i));
      i = next;
      continue;
    }
    const std::string_view rest = structure.substr(i);
    bool known = false;
    for (const auto& [name, piece] : kPlaceholders) {
      if (rest.starts_with(name)) {
        out.push_back({piece, {}});
        i += name.size();
        known = true;
        break;
      }
    }
    if (!known) {
      text().push_back('%');
      ++i;
    }
  }
  // The URL begins with exactly one "/" whatever the structure begins with.
  while (!out.empty() && out.front().piece == Piece::kText) {
    std::string& head = out.front().text;
    head.erase(0, std::min(head.find_first_not_of('/'), head.size()));
    if (!head.empty()) break;
    out.erase(out.begin());
  }
  return out;
}

// The pieces of the structure last written on this thread: a page of post
// links reads the same structure for every link.
const std::vector<Token>& TokensFor(const std::string& structure) {
  thread_local std::string read;  // "" has no pieces
  thread_local std::vector<Token> tokens;
  if (read != structure) {
    tokens = Tokenize(structure);
    read = structure;
  }
  return tokens;
}

bool IsQueryStructure(std::string_view structure) {
  return structure.empty() || structure == "?p=%post_id%" || structure == "/?p=%post_id%";
}

// One segment of a structure as a pattern over the decoded request segment,
// with the piece each capture group reads.
struct SegmentPattern {
  std::unique_ptr<RE2> re;
  std::vector<Piece> groups;
};

// The patterns of one structure, segment by segment (trailing empty
// segments dropped, as SplitPath drops them); empty when the structure
// cannot name a post.
struct StructurePatterns {
  std::string structure;
  std::vector<SegmentPattern> segments;
  bool names_post = false;
};

StructurePatterns CompilePatterns(const std::string& structure) {
  StructurePatterns out;
  out.structure = structure;
  if (IsQueryStructure(structure)) return out;
  // Segments of pattern text, split at the slashes of the structure's text.
  std::vector<std::pair<std::string, std::vector<Piece>>> segments(1);
  for (const Token& token : Tokenize(structure)) {
    auto& [pattern, groups] = segments.back();
    switch (token.piece) {
      case Piece::kText: {
        std::string_view text = token.text;
        while (true) {
          const size_t slash = text.find('/');
          segments.back().first += RE2::QuoteMeta(text.substr(0, slash));
          if (slash == std::string_view::npos) break;
          segments.emplace_back();
          text.remove_prefix(slash + 1);
        }
        continue;
      }
      case Piece::kYear:
        pattern += "([0-9]{4})";
        break;
      case Piece::kMonth:
      case Piece::kDay:
      case Piece::kHour:
      case Piece::kMinute:
      case Piece::kSecond:
        pattern += "([0-9]{2})";
        break;
      case Piece::kPostID:
        pattern += "([0-9]+)";
        out.names_post = true;
        break;
      case Piece::kPostname:
        pattern += "(.+)";
        out.names_post = true;
        break;
      case Piece::kCategory:
        pattern += "(.+)";
        break;
      case Piece::kAuthor:
        pattern += "(admin)";
        break;
    }
    groups.push_back(token.piece);
  }
  while (!segments.empty() && segments.back().first.empty() && segments.back().second.empty()) {
    segments.pop_back();
  }
  RE2::Options options;
  // Decoded segments are bytes, not always UTF-8.
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_dot_nl(true);
  options.set_log_errors(false);
  for (auto& [pattern, groups] : segments) {
    SegmentPattern seg{std::make_unique<RE2>(pattern, options), std::move(groups)};
    if (!seg.re->ok()) {
      out.names_post = false;
      out.segments.clear();
      return out;
    }
    out.segments.push_back(std::move(seg));
  }
  return out;
}

// The patterns of the structure last read on this thread.
const StructurePatterns& PatternsFor(const std::string& structure) {
  thread_local StructurePatterns patterns = CompilePatterns("");
  if (patterns.structure != structure) patterns = CompilePatterns(structure);
  return patterns;
}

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

std::optional<PageRef> ReadPageRefNow(db::Handle& h, int64_t id);

// Options read at one store version. Looked up by the caller's key without
// a copy of it.
struct Hash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};
template <typename T>
using ByKey = std::unordered_map<std::string, T, Hash, std::equal_to<>>;

struct OptionTable {
  uint64_t version = 0;
  ByKey<std::string> texts;
  ByKey<int64_t> ints;
  ByKey<std::optional<nlohmann::json>> parsed;

  void Reset(uint64_t v) {
    texts.clear();
    ints.clear();
    parsed.clear();
    version = v;
  }
  // Adds the entries of `other` this table lacks; true when it added one.
  bool Take(const OptionTable& other) {
    const size_t before = texts.size() + ints.size() + parsed.size();
    texts.insert(other.texts.begin(), other.texts.end());
    ints.insert(other.ints.begin(), other.ints.end());
    parsed.insert(other.parsed.begin(), other.parsed.end());
    return texts.size() + ints.size() + parsed.size() != before;
  }
};

}  // namespace

struct SharedOptions::Impl {
  std::mutex mu;  // serialises additions
  executor::Published<OptionTable> table;
};

SharedOptions::SharedOptions() : impl_(std::make_unique<Impl>()) {}
SharedOptions::~SharedOptions() = default;

// What a Memo holds: the pages read, by handle and id, and the options read
// at one store version. Options that are not autoloaded cost a database read
// each; a list of posts asks for the same few hundreds of times. Keyed on
// the version read before the option, so a write through the store is seen
// by the next call.
struct Memo::State {
  std::map<std::pair<const db::Handle*, int64_t>, std::optional<PageRef>> pages;
  OptionTable own;
  // Sharing: the store's version before the work began, and the shared
  // table of that version once looked at.
  SharedOptions* shared = nullptr;
  uint64_t start_version = 0;
  bool looked = false;
  std::shared_ptr<const OptionTable> theirs;
  bool learned = false;  // read an option the shared table lacked

  // The shared options of `version`, when the work may use them: only at
  // its starting version, whose options its reads are at least as new as.
  const OptionTable* Shared(uint64_t version) {
    if (shared == nullptr || version != start_version) return nullptr;
    if (!looked) {
      theirs = shared->impl().table.Load();
      looked = true;
    }
    return theirs && theirs->version == version ? theirs.get() : nullptr;
  }
};

Memo::Memo() = default;

Memo::Memo(const options::Store& store, SharedOptions& shared)
    : shared_(&shared), start_version_(store.Version()) {}

Memo::State& Memo::state() {
  if (!state_) {
    state_ = std::make_unique<State>();
    state_->shared = shared_;
    state_->start_version = start_version_;
  }
  return *state_;
}

Memo::~Memo() {
  if (!state_) return;
  State& s = *state_;
  if (s.shared == nullptr || !s.learned || s.own.version != s.start_version) return;
  SharedOptions::Impl& impl = s.shared->impl();
  std::lock_guard lock(impl.mu);
  std::shared_ptr<const OptionTable> now = impl.table.Load();
  // A store's versions only grow: a table of a later one stays.
  if (now && now->version > s.own.version) return;
  auto next = now && now->version == s.own.version ? std::make_shared<OptionTable>(*now)
                                                   : std::make_shared<OptionTable>();
  next->version = s.own.version;
  if (next->Take(s.own)) impl.table.Store(std::move(next));
}

namespace {

std::optional<PageRef> ReadPageRef(const Engine& engine, int64_t id) {
  db::Handle& h = *engine.db;
  if (engine.memo == nullptr) return ReadPageRefNow(h, id);
  auto [it, added] = engine.memo->state().pages.try_emplace({&h, id});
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

// An option as `engine` reads it: through its memo when it has one (the
// memo's own reads, then those shared at its starting version), else
// straight from the store. `read` asks the store.
template <typename T, typename Read>
T Remembered(const Engine& engine, std::string_view key, ByKey<T> OptionTable::*table,
             const Read& read) {
  if (engine.memo == nullptr) return read();
  Memo::State& s = engine.memo->state();
  const uint64_t version = engine.opt_store->Version();
  if (s.own.version != version) s.own.Reset(version);
  ByKey<T>& mine = s.own.*table;
  if (auto it = mine.find(key); it != mine.end()) return it->second;
  if (const OptionTable* shared = s.Shared(version)) {
    const ByKey<T>& theirs = shared->*table;
    if (auto it = theirs.find(key); it != theirs.end()) {
      return mine.emplace(key, it->second).first->second;
    }
  }
  s.learned = true;
  return mine.emplace(key, read()).first->second;
}

std::string OptionString(const Engine& engine, std::string_view key) {
  return Remembered(engine, key, &OptionTable::texts,
                    [&] { return engine.opt_store->GetString(key); });
}

int64_t OptionInt(const Engine& engine, std::string_view key) {
  return Remembered(engine, key, &OptionTable::ints, [&] { return engine.opt_store->GetInt(key); });
}

bool OptionParsed(const Engine& engine, std::string_view key, nlohmann::json& dest) {
  std::optional<nlohmann::json> found =
      Remembered(engine, key, &OptionTable::parsed, [&]() -> std::optional<nlohmann::json> {
        nlohmann::json value;
        if (!engine.opt_store->GetParsed(key, value)) return std::nullopt;
        return value;
      });
  if (!found) return false;
  dest = std::move(*found);
  return true;
}

}  // namespace

std::string Engine::GetStructure() const {
  if (opt_store == nullptr) return std::string(kDefaultStructure);
  return text::TrimSpace(OptionString(*this, "permalink_structure"));
}

std::string Engine::Option(std::string_view key) const {
  if (opt_store == nullptr) return {};
  return OptionString(*this, key);
}

std::string Engine::DefaultLang() const {
  if (opt_store == nullptr) return std::string(kFallbackLang);
  std::string lang = text::TrimSpace(OptionString(*this, "default_language"));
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
  return engine.LangPrefix(lang) + url;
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

namespace {

// The URL of a post without its language prefix.
std::string PathOfPost(const Engine& engine, const models::Post& post) {
  const std::string structure = engine.GetStructure();
  const std::string id = std::to_string(post.id);
  if (IsQueryStructure(structure)) return "/?p=" + id;

  const timefmt::Civil when =
      (post.created_at.IsZero() ? timefmt::Now() : post.created_at.UTC()).ToCivil();
  std::string url = "/";
  url.reserve(structure.size() + post.slug.size() + 1);
  for (const Token& token : TokensFor(structure)) {
    switch (token.piece) {
      case Piece::kText:
        AppendEscapedPath(url, token.text);
        break;
      case Piece::kYear:
        url += Year4(when.year);
        break;
      case Piece::kMonth:
        url += Pad2(when.month);
        break;
      case Piece::kDay:
        url += Pad2(when.day);
        break;
      case Piece::kHour:
        url += Pad2(when.hour);
        break;
      case Piece::kMinute:
        url += Pad2(when.minute);
        break;
      case Piece::kSecond:
        url += Pad2(when.second);
        break;
      case Piece::kPostID:
        url += id;
        break;
      case Piece::kPostname:
        url += post.slug.empty() ? id : text::PathEscape(post.slug);
        break;
      case Piece::kCategory:
        url += text::PathEscape(CategorySlug(engine, post));
        break;
      case Piece::kAuthor:
        url += "admin";
        break;
    }
  }
  return url;
}

}  // namespace

std::string Engine::BuildPostURL(const models::Post* post, std::string_view lang) const {
  if (post == nullptr) return "/";
  return WithPrefix(*this, lang, PathOfPost(*this, *post));
}

std::optional<Engine::PostPath> Engine::ReadPostPath(
    const std::vector<std::string>& segments) const {
  const StructurePatterns& patterns = PatternsFor(GetStructure());
  if (!patterns.names_post || patterns.segments.size() != segments.size()) return std::nullopt;
  PostPath found;
  for (size_t i = 0; i < segments.size(); ++i) {
    const SegmentPattern& seg = patterns.segments[i];
    std::vector<std::string> values(seg.groups.size());
    std::vector<RE2::Arg> args(values.size());
    std::vector<const RE2::Arg*> arg_ptrs(values.size());
    for (size_t k = 0; k < values.size(); ++k) {
      args[k] = RE2::Arg(&values[k]);
      arg_ptrs[k] = &args[k];
    }
    if (!RE2::FullMatchN(segments[i], *seg.re, arg_ptrs.data(),
                         static_cast<int>(arg_ptrs.size()))) {
      return std::nullopt;
    }
    for (size_t k = 0; k < values.size(); ++k) {
      if (seg.groups[k] == Piece::kPostname && found.postname.empty()) found.postname = values[k];
      if (seg.groups[k] == Piece::kPostID && !found.post_id) {
        found.post_id = text::Atoi(values[k]);
        if (!found.post_id) return std::nullopt;  // beyond int64
      }
    }
  }
  return found;
}

bool Engine::HasPostPath(const models::Post& post, const std::vector<std::string>& segments) const {
  if (IsQueryStructure(GetStructure())) return false;
  std::optional<std::vector<std::string>> built = SplitPath(PathOfPost(*this, post));
  return built && *built == segments;
}

std::string Engine::LangPrefix(std::string_view lang) const {
  const std::string trimmed = text::TrimSpace(lang);
  if (IsDefaultLang(trimmed)) return "";
  return "/" + text::ToLower(trimmed);
}

std::optional<std::vector<std::string>> SplitPath(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  std::vector<std::string> out;
  while (true) {
    const size_t slash = path.find('/');
    std::optional<std::string> segment = text::PathUnescape(path.substr(0, slash));
    if (!segment) return std::nullopt;
    out.push_back(std::move(*segment));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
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
      std::optional<PageRef> ref = ReadPageRef(*this, parent);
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
    url += text::PathEscape(*it);
  }
  return WithPrefix(*this, lang, std::move(url));
}

namespace {

std::string TermURL(const Engine& engine, std::string_view base_key, std::string_view fallback,
                    std::string_view slug, std::string_view lang) {
  std::string base;
  if (engine.opt_store != nullptr) {
    base = std::string(TrimSlashesAndSpaces(OptionString(engine, base_key)));
  }
  if (base.empty()) base = std::string(fallback);
  std::string url = "/";
  AppendEscapedPath(url, base);
  url.push_back('/');
  url += text::PathEscape(TrimSlashesAndSpaces(slug));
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
  if (OptionString(*this, "show_on_front") != "page") return false;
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
  if (OptionParsed(*this, map_key, by_lang) && by_lang.is_object() && !by_lang.empty()) {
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

  const int64_t page_id = OptionInt(*this, id_key);
  if (page_id == 0 || db == nullptr) return page_id;
  std::optional<PageRef> page = ReadPageRef(*this, page_id);
  if (!page) return page_id;
  if (!page->translation_group_id.empty() && !text::EqualFold(page->lang, wanted)) {
    const std::string second = primary.empty() ? wanted : primary;
    // `+status`, `+type`: their indexes would walk every published post.
    static const std::string kTranslation =
        "SELECT id FROM posts WHERE " +
        models::VisiblePosts{.types = models::PostTypes::kPages, .unindexed = true}.Where() +
        " AND translation_group_id = ? AND lower(lang) IN (?, ?) ORDER BY id LIMIT 1";
    auto found = db->QueryInt(kTranslation, page->translation_group_id, wanted, second);
    if (found.ok() && *found != 0) return *found;
  }
  return page_id;
}

}  // namespace nabix::permalink
