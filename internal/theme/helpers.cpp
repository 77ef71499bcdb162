#include "internal/theme/helpers.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <variant>

#include <nlohmann/json.hpp>

#include "internal/database/mapper.h"
#include "internal/models/visibility.h"
#include "internal/permalink/engine.h"
#include "internal/platform/text/text.h"
#include "internal/theme/engine.h"
#include "internal/theme/render_scope.h"

namespace nabix::theme {

namespace {

using tmpl::Function;
using tmpl::Kind;
using tmpl::List;
using tmpl::Value;
using Args = std::span<const Value>;
using models::PostTypes;
using models::VisiblePosts;

constexpr int64_t kMaxLimit = 50;

struct ListOptions {
  std::optional<int64_t> limit;
  std::string lang;
};

// The options list from `args[from]` on (see the header).
ListOptions ParseOptions(Args args, size_t from, bool numbers_only) {
  ListOptions out;
  for (size_t i = from; i < args.size(); ++i) {
    const Value& a = args[i];
    if (a.kind() == Kind::kInt || a.kind() == Kind::kFloat) {
      out.limit = a.ToInteger();
    } else if (a.is_text() && !numbers_only) {
      out.lang = a.as_text();
    }
  }
  return out;
}

int64_t LimitOr(std::optional<int64_t> limit, int64_t fallback) {
  if (!limit || *limit < 1 || *limit > kMaxLimit) return fallback;
  return *limit;
}

// The first extra argument when it is a text.
std::string OptionalLang(Args args, size_t at) {
  if (at < args.size() && args[at].is_text()) return args[at].as_text();
  return "";
}

// The language filter of most queries: "(? = 0 OR LOWER(col) is one of the
// candidates)", bound as whether it applies and six candidate slots. It is
// written as pairs: an IN over three or more bound values makes SQLite build
// a temporary b-tree on every run, and a page runs this filter a dozen times.
constexpr size_t kLangSlots = 6;
std::string LangMatchOn(std::string_view column) {
  const std::string pair = "LOWER(" + std::string(column) + ") IN (?, ?)";
  std::string out = "(? = 0";
  for (size_t i = 0; i < kLangSlots; i += 2) out += " OR " + pair;
  return out + ")";
}
const std::string kLangMatch = LangMatchOn("lang");

struct LangFilter {
  int64_t on = 0;
  db::Spread candidates;
};
LangFilter FilterFor(std::string_view lang) {
  LangFilter f{0, {std::vector<db::Value>(kLangSlots, db::Value(""))}};
  if (lang.empty()) return f;
  f.on = 1;
  std::vector<std::string> candidates = ExpandThemeLangCandidates(lang);
  // Unused slots repeat the first candidate; without one (a blank language)
  // they hold NULL, which matches nothing.
  for (size_t i = 0; i < kLangSlots; ++i) {
    f.candidates.values[i] =
        candidates.empty() ? db::Value() : db::Value(candidates[i < candidates.size() ? i : 0]);
  }
  return f;
}

struct IDOrSlug {
  std::optional<int64_t> id;
  std::optional<std::string> slug;
  bool none() const { return !id && !slug; }
};
IDOrSlug ReadIDOrSlug(const Value& v) {
  if (v.kind() == Kind::kInt) return {v.as_int(), std::nullopt};
  if (!v.is_text()) return {};
  std::string s = text::TrimSpace(v.as_text());
  if (s.empty()) return {};
  if (std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    if (auto id = text::Atoi(s)) return {*id, std::nullopt};
    return {};
  }
  return {std::nullopt, s};
}

void AppendNumber(std::string& key, int64_t n) {
  char digits[24];
  key.append(digits, std::to_chars(digits, digits + sizeof(digits), n).ptr);
}

// A text in a key, with its length: no text ends early.
void AppendSized(std::string& key, std::string_view text) {
  AppendNumber(key, static_cast<int64_t>(text.size()));
  key += ':';
  key += text;
}

// Appends an argument that is not a record to a memo key; false for one
// it cannot name.
bool AppendPlain(std::string& key, const Value& a) {
  key += '\x1f';
  key += static_cast<char>('0' + static_cast<int>(a.kind()));
  switch (a.kind()) {
    case Kind::kNone:
      return true;
    case Kind::kBool:
      key += a.as_bool() ? '1' : '0';
      return true;
    case Kind::kInt:
      AppendNumber(key, a.as_int());
      return true;
    case Kind::kFloat:
      key += a.ToText();
      key += text::FormatFloat(a.as_float(), 'e');
      return true;
    case Kind::kText:
      AppendSized(key, a.as_text());
      return true;
    default:
      return false;
  }
}

// The memo key of a call in a render's scope, or nullopt for arguments it
// cannot name. A record is named by its address (the scope keeps the
// arguments, so the address names one record).
std::optional<std::string> MemoKey(const void* context, std::string_view name, Args args) {
  std::string key(reinterpret_cast<const char*>(&context), sizeof(context));
  key += name;
  for (const Value& a : args) {
    if (a.kind() != Kind::kRecord) {
      if (!AppendPlain(key, a)) return std::nullopt;
      continue;
    }
    key += '\x1f';
    key += static_cast<char>('0' + static_cast<int>(a.kind()));
    const void* rec = a.as_record();
    key.append(reinterpret_cast<const char*>(&rec), sizeof(rec));
  }
  return key;
}

std::string TermSlug(const Value& v);

// The functions whose answers follow the database and the options alone
// are kept across renders, in the memo of the render's read connection
// (db::ReadMemo), which empties whenever anything commits; their keys hold
// the options store's version. A record argument is named by what the
// function reads of it: a post by its id and language (its neighbours and
// related posts), a term by its slug (its URL). Any other record leaves
// the call unkept.
enum class Keep { kNo, kArgs, kPostFirst, kTermFirst };

std::optional<std::string> KeptKey(Keep keep, uint64_t version, std::string_view name, Args args) {
  std::string key = "theme.call:";
  key.reserve(64);
  AppendNumber(key, static_cast<int64_t>(version));
  key += ':';
  key += name;
  for (size_t i = 0; i < args.size(); ++i) {
    const Value& a = args[i];
    if (i == 0 && keep == Keep::kPostFirst) {
      key += "\x1fp";
      if (const models::Post* p = AsPostHead(a)) {
        AppendNumber(key, p->id);
        key += ':';
        AppendSized(key, p->lang);
      }
    } else if (i == 0 && keep == Keep::kTermFirst) {
      key += "\x1fs";
      AppendSized(key, TermSlug(a));
    } else if (!AppendPlain(key, a)) {
      return std::nullopt;
    }
  }
  return key;
}

// About the memory an answer holds, for the memo's bound.
size_t Footprint(const Value& v) {
  if (v.is_text()) return sizeof(Value) + v.as_text().size();
  if (v.kind() == Kind::kList) {
    size_t n = sizeof(Value);
    for (const Value& e : v.as_list()) n += Footprint(e);
    return n;
  }
  if (const models::Term* t = AsTerm(v)) return sizeof(Value) + 64 + models::Footprint(*t);
  size_t n = sizeof(Value) + 256;
  if (v.kind() == Kind::kRecord) {
    if (auto json = v.as_record()->ToJSON(); json.ok()) n += json->dump().size();
  }
  return n;
}

// Every post column but the large ones WrapPostHead leaves to be read.
constexpr std::string_view kHeadColumns =
    "id, uuid, translation_group_id, lang, type, status, title, slug, excerpt, author_id, "
    "parent_id, menu_order, published_at, created_at, updated_at";
constexpr std::string_view kJoinedHeadColumns =
    "posts.id, posts.uuid, posts.translation_group_id, posts.lang, posts.type, posts.status, "
    "posts.title, posts.slug, posts.excerpt, posts.author_id, posts.parent_id, posts.menu_order, "
    "posts.published_at, posts.created_at, posts.updated_at";

// What a listing function answers: post heads without their bodies, given
// as a list or as the first of them (none when there is none).
struct Listing {
  std::vector<std::shared_ptr<const models::Post>> heads;
  bool first = false;
};

size_t Footprint(const Listing& l) {
  size_t n = sizeof(l);
  for (const auto& p : l.heads) n += 32 + models::Footprint(*p);
  return n;
}

// What every function is bound to, and the scope of the render calling it.
struct Context {
  const ActiveTheme* theme;
  db::Handle* db;
  options::Store* store;
  const PluginBridge* bridge;
  RenderScope* scope = nullptr;  // null: a call outside a render's scope
  // Set when a query of this call failed: its answer is then not kept.
  mutable bool failed = false;

  // The read pool; null without a database. Each query takes a connection
  // only for its own length: a render holding one while the options store
  // asks the pool for another could starve the pool.
  db::Handle* H() const { return db; }
  permalink::Engine Links() const {
    return {store, H(), scope != nullptr ? &scope->links() : nullptr};
  }

  std::string DefaultLang() const {
    if (store == nullptr) return "zh-CN";
    std::string lang = text::TrimSpace(store->GetCachedString("default_language"));
    return lang.empty() ? "zh-CN" : lang;
  }

  void Link(models::Post& p) const {
    permalink::Engine l = Links();
    p.permalink = p.type == "page" ? l.BuildPageURL(&p, p.lang) : l.BuildPostURL(&p, p.lang);
  }

  template <typename... A>
  std::vector<models::Post> Posts(bool with_terms, std::string_view sql, const A&... args) const {
    if (db == nullptr) return {};
    auto rows = db::Raw<models::Post>(*db, sql, args...);
    if (!rows.ok()) return Failed<std::vector<models::Post>>();
    if (with_terms && db::LoadTerms(*db, *rows)) failed = true;
    for (auto& p : *rows) Link(p);
    return std::move(*rows);
  }

  // Posts read without their bodies, as a listing.
  Listing Listed(std::vector<models::Post> rows, bool first = false) const {
    Listing out{.first = first};
    out.heads.reserve(rows.size());
    for (auto& p : rows) out.heads.push_back(std::make_shared<const models::Post>(std::move(p)));
    return out;
  }

  // A listing as views see it: each head is completed when a view reads
  // its body, by the render reading it.
  Value Shown(const Listing& listing) const {
    db::Handle* h = db;
    auto wrap = [h](const std::shared_ptr<const models::Post>& p) {
      return WrapPostHead(p, [h](const models::Post& head) {
        models::Post full = head;
        auto body = db::Raw<models::Post>(
            *h, "SELECT content_json, content_html, meta FROM posts WHERE id = ?", head.id);
        // A row deleted since the listing keeps the head alone.
        if (body.ok() && !body->empty()) {
          full.content_json = std::move(body->front().content_json);
          full.content_html = std::move(body->front().content_html);
          full.meta = std::move(body->front().meta);
        }
        if (!full.terms) (void)db::LoadTerms(*h, full);
        return full;
      });
    };
    if (listing.first) return listing.heads.empty() ? Value() : wrap(listing.heads.front());
    List out;
    out.reserve(listing.heads.size());
    for (const auto& p : listing.heads) out.push_back(wrap(p));
    return Value(std::move(out));
  }

  // Where this call's answer is kept for other renders: only in a render's
  // read transaction, with an options store, for arguments its key names.
  struct Slot {
    db::ReadMemo* memo = nullptr;
    std::string key;
  };
  Slot KeptSlot(Keep keep, std::string_view name, Args a) const {
    if (keep == Keep::kNo || scope == nullptr || db == nullptr || store == nullptr) return {};
    db::ReadMemo* memo = db->SharedMemo();
    if (memo == nullptr) return {};
    auto key = KeptKey(keep, store->Version(), name, a);
    if (!key) return {};
    return {memo, std::move(*key)};
  }

  // What a failed query gives: nothing, and the call's answer is not kept.
  template <typename T>
  T Failed() const {
    failed = true;
    return T();
  }

  template <typename T, typename... A>
  std::vector<T> Rows(std::string_view sql, const A&... args) const {
    if (db == nullptr) return {};
    auto rows = db::Raw<T>(*db, sql, args...);
    if (!rows.ok()) return Failed<std::vector<T>>();
    return std::move(*rows);
  }

  // Renders read only the options cache: the options API saves with
  // autoload on, and a missing key would otherwise cost a query per call.
  std::string Option(std::string_view key) const {
    return store == nullptr ? std::string() : store->GetCachedString(key);
  }
};

Value FirstPost(std::vector<models::Post> rows) {
  if (rows.empty()) return Value();
  return WrapPost(std::move(rows.front()));
}

// get_post and get_page.
Value FindOne(const Context& c, PostTypes types, Args args) {
  if (args.empty()) return Value();
  IDOrSlug key = ReadIDOrSlug(args[0]);
  if (key.none()) return Value();
  LangFilter f = FilterFor(text::TrimSpace(OptionalLang(args, 1)));
  if (key.id) {
    return FirstPost(c.Posts(true,
                             "SELECT * FROM posts WHERE " + VisiblePosts{.types = types}.Where() +
                                 " AND id = ? AND " + kLangMatch + " ORDER BY id LIMIT 1",
                             *key.id, f.on, f.candidates));
  }
  // `+status`, `+type`: their indexes would walk every published post.
  return FirstPost(c.Posts(true,
                           "SELECT * FROM posts WHERE " +
                               VisiblePosts{.types = types, .unindexed = true}.Where() +
                               " AND slug = ? AND " + std::string(db::kAnyPostLang) + " AND " +
                               kLangMatch + " ORDER BY id LIMIT 1",
                           *key.slug, f.on, f.candidates));
}

// get_posts_by_category and get_posts_by_tag.
Listing PostsOfTerm(const Context& c, std::string_view taxonomy, std::string slug,
                    const ListOptions& o) {
  std::vector<models::Term> found;
  if (!o.lang.empty()) {
    found = c.Rows<models::Term>(
        "SELECT * FROM terms WHERE slug = ? AND taxonomy = ? AND LOWER(lang) IN ? ORDER BY id "
        "LIMIT 1",
        slug, taxonomy, ExpandThemeLangCandidates(o.lang));
  }
  if (found.empty()) {
    found = c.Rows<models::Term>(
        "SELECT * FROM terms WHERE slug = ? AND taxonomy = ? ORDER BY id LIMIT 1", slug, taxonomy);
  }
  if (found.empty()) return {};
  const models::Term& term = found.front();
  std::vector<int64_t> ids;
  if (!term.translation_group_id.empty() && c.H() != nullptr) {
    auto rows = c.H()->Query("SELECT id FROM terms WHERE taxonomy = ? AND translation_group_id = ?",
                             taxonomy, term.translation_group_id);
    if (!rows.ok()) return c.Failed<Listing>();
    for (const auto& r : *rows) ids.push_back(r[0].AsInt());
  }
  if (ids.empty()) ids.push_back(term.id);
  LangFilter f = FilterFor(o.lang);
  // Newest first along idx_posts_list_order, stopping at the limit; `+id`
  // keeps the terms' posts a set to test, so a large term is not read and
  // sorted whole.
  return c.Listed(
      c.Posts(true,
              "SELECT " + std::string(kHeadColumns) + " FROM posts WHERE " +
                  VisiblePosts{.types = PostTypes::kPosts}.Where() +
                  " AND +id IN (SELECT post_id FROM post_terms WHERE term_id IN ?) AND " +
                  kLangMatch + " ORDER BY created_at DESC, id LIMIT ?",
              ids, f.on, f.candidates, LimitOr(o.limit, 10)));
}

// get_prev_post and get_next_post.
Listing Neighbour(const Context& c, const Value& arg, bool previous) {
  const models::Post* post = AsPostHead(arg);
  if (post == nullptr || post->id == 0 || c.H() == nullptr) return {.first = true};
  LangFilter f = FilterFor(post->lang);
  // The post's own date is read from the search order index: in its row it
  // lies past the long text. A database without that index reads the row.
  auto statement = [](std::string_view own_date, std::string_view order) {
    return "SELECT " + std::string(kHeadColumns) + " FROM posts WHERE " +
           VisiblePosts{.types = PostTypes::kPosts}.Where() + " AND id <> ? AND created_at " +
           std::string(order == "DESC" ? "<" : ">") + " (SELECT created_at FROM " +
           std::string(own_date) + " WHERE id = ?) AND " + kLangMatch + " ORDER BY created_at " +
           std::string(order) + ", id ASC LIMIT 1";
  };
  static const std::string kPrevious[] = {statement(models::kPostsBySearchOrder, "DESC"),
                                          statement("posts", "DESC")};
  static const std::string kNext[] = {statement(models::kPostsBySearchOrder, "ASC"),
                                      statement("posts", "ASC")};
  const std::string* sql = previous ? kPrevious : kNext;
  auto rows = db::Raw<models::Post>(*c.H(), sql[0], post->id, post->id, f.on, f.candidates);
  if (!rows.ok())
    rows = db::Raw<models::Post>(*c.H(), sql[1], post->id, post->id, f.on, f.candidates);
  if (!rows.ok()) {
    c.failed = true;
    return {.first = true};
  }
  for (auto& p : *rows) c.Link(p);
  // Terms are read only if a view asks for them.
  return c.Listed(std::move(*rows), true);
}

// The ids as a JSON array, bound once for "IN (SELECT value FROM json_each(?))":
// one statement text for any number of ids, where a bound list would give
// a statement per length.
std::string IdsJSON(std::span<const int64_t> ids) {
  std::string out = "[";
  for (int64_t id : ids) {
    if (out.size() > 1) out += ',';
    out += std::to_string(id);
  }
  return out + ']';
}

// Below this many posts, reading each row costs less than any way around
// the rows.
constexpr size_t kFewIds = 64;

// The posts of `ids` that are published posts, read without their bodies,
// in the order of `ids`. `+`: the ids are the index to seek.
std::vector<models::Post> HeadsInOrder(const Context& c, std::span<const int64_t> ids) {
  static const std::string kHeads =
      "SELECT " + std::string(kHeadColumns) +
      " FROM posts WHERE id IN (SELECT value FROM json_each(?)) AND " +
      VisiblePosts{.types = PostTypes::kPosts, .unindexed = true}.Where();
  std::vector<models::Post> heads = c.Posts(false, kHeads, IdsJSON(ids));
  std::vector<models::Post> out;
  out.reserve(heads.size());
  for (int64_t id : ids) {
    for (auto& p : heads) {
      if (p.id == id) out.push_back(std::move(p));
    }
  }
  return out;
}

// What the language filter's SQL says of one stored language: LOWER folds
// ASCII letters only.
bool LangPasses(const LangFilter& f, std::string_view lang) {
  if (f.on == 0) return true;
  std::string lower(lang);
  for (char& ch : lower) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  for (const db::Value& v : f.candidates.values) {
    if (v.kind() == db::Kind::kText && v.AsText() == lower) return true;
  }
  return false;
}

// Up to `limit` of `ids` (sorted), newest first (ties by id), from a walk
// down idx_posts_list_order of published posts: when the ids are a large
// share of the posts, the first few rows hold them. Nothing when `budget`
// rows did not settle the answer.
std::optional<std::vector<int64_t>> WalkNewest(const Context& c, std::span<const int64_t> ids,
                                               const LangFilter& f, size_t limit, size_t budget) {
  struct Hit {
    int64_t id;
    std::optional<std::string> created;  // NULL sorts last
  };
  std::vector<Hit> hits;
  size_t walked = 0;
  bool settled = false;
  static const std::string kWalk = "SELECT id, created_at, lang FROM posts WHERE " +
                                   VisiblePosts{.types = PostTypes::kPosts}.Where() +
                                   " ORDER BY created_at DESC";
  Error err = c.H()->Each(kWalk, {}, [&](const db::Cursor& row) -> Error {
    std::optional<std::string_view> created;
    if (!row.is_null(1)) created = row.Text(1);
    // Rows come newest first: once past the date of the last post
    // wanted, no later row ranks higher.
    if (hits.size() >= limit && created != hits[limit - 1].created) {
      settled = true;
      return errors::Errorf("settled");
    }
    if (++walked > budget) return errors::Errorf("over budget");
    const int64_t id = row.Int(0);
    if (std::binary_search(ids.begin(), ids.end(), id) && LangPasses(f, row.Text(2))) {
      hits.push_back({id, created ? std::optional<std::string>(*created) : std::nullopt});
    }
    return Error();
  });
  if (err && !settled) return std::nullopt;
  // Within one date the walk gave the highest id first.
  std::stable_sort(hits.begin(), hits.end(), [](const Hit& x, const Hit& y) {
    if (x.created != y.created) return x.created > y.created;
    return x.id < y.id;
  });
  std::vector<int64_t> out;
  for (size_t i = 0; i < hits.size() && out.size() < limit; ++i) out.push_back(hits[i].id);
  return out;
}

// Up to `limit` published posts among `ids` (sorted), newest first (ties by
// id), with the language filter.
std::vector<models::Post> NewestOf(const Context& c, std::span<const int64_t> ids,
                                   const LangFilter& f, size_t limit) {
  // A few ids: their rows are read and sorted in one statement.
  if (ids.size() < kFewIds) {
    static const std::string kFew = "SELECT " + std::string(kHeadColumns) +
                                    " FROM posts WHERE id IN ? AND " +
                                    VisiblePosts{.types = PostTypes::kPosts}.Where() + " AND " +
                                    kLangMatch + " ORDER BY created_at DESC, id LIMIT ?";
    return c.Posts(false, kFew, std::vector<int64_t>(ids.begin(), ids.end()), f.on, f.candidates,
                   limit);
  }
  // A walk costs rows in date order, the reads below one row per id: the
  // walk is tried first, for at most half as many rows.
  if (auto walked = WalkNewest(c, ids, f, limit, ids.size() / 2)) {
    return HeadsInOrder(c, *walked);
  }
  // Dates lie past each post's long text: they are read from the search
  // order index, which holds id, status, language and dates. A database
  // without that index sorts through the rows.
  static const std::string kByDate = " WHERE id IN (SELECT value FROM json_each(?)) AND " +
                                     VisiblePosts{}.Where() + " AND " + kLangMatch +
                                     " ORDER BY created_at DESC, id LIMIT ? OFFSET ?";
  static const std::string kIndexed =
      "SELECT id FROM " + std::string(models::kPostsBySearchOrder) + kByDate;
  static const std::string kPlain = "SELECT id FROM posts" + kByDate;
  const std::string json = IdsJSON(ids);
  std::vector<models::Post> out;
  // Pages carry terms too: read on past them until enough are posts.
  for (size_t seen = 0; out.size() < limit;) {
    const size_t want = limit - out.size();
    auto sorted = c.H()->Query(kIndexed, json, f.on, f.candidates, want, seen);
    if (!sorted.ok()) sorted = c.H()->Query(kPlain, json, f.on, f.candidates, want, seen);
    if (!sorted.ok()) return c.Failed<std::vector<models::Post>>();
    if (sorted->empty()) break;
    std::vector<int64_t> slice;
    slice.reserve(sorted->size());
    for (const auto& r : *sorted) slice.push_back(r[0].AsInt());
    for (auto& p : HeadsInOrder(c, slice)) out.push_back(std::move(p));
    if (sorted->size() < want) break;
    seen += sorted->size();
  }
  return out;
}

// Other published posts of the language sharing the most terms with `post`,
// newest first among equals (ties by id). The shared terms are counted
// here from the terms' post lists, and only the best-ranked posts are then
// looked for, so a term on most posts costs a list read, not a row read
// and a sort per post.
std::vector<models::Post> ByTerms(const Context& c, const models::Post& post, const LangFilter& f,
                                  size_t limit) {
  if (c.H() == nullptr) return {};
  std::vector<int64_t> hits;
  Error err = c.H()->Each(
      "SELECT theirs.post_id FROM post_terms AS mine CROSS JOIN post_terms AS theirs "
      "ON theirs.term_id = mine.term_id WHERE mine.post_id = ? AND theirs.post_id <> ?",
      {post.id, post.id}, [&](const db::Cursor& row) {
        hits.push_back(row.Int(0));
        return Error();
      });
  if (err) return c.Failed<std::vector<models::Post>>();
  // Each term's list comes sorted by post: merging the runs is cheaper
  // than sorting them whole.
  std::vector<size_t> runs{0};
  for (size_t i = 1; i < hits.size(); ++i) {
    if (hits[i] < hits[i - 1]) runs.push_back(i);
  }
  runs.push_back(hits.size());
  while (runs.size() > 2) {
    std::vector<size_t> merged{0};
    for (size_t r = 0; r + 1 < runs.size(); r += 2) {
      const size_t end = r + 2 < runs.size() ? runs[r + 2] : runs[r + 1];
      std::inplace_merge(hits.begin() + runs[r], hits.begin() + runs[r + 1], hits.begin() + end);
      merged.push_back(end);
    }
    runs = std::move(merged);
  }
  // Ids by the number of terms they share, most first.
  std::map<int64_t, std::vector<int64_t>, std::greater<>> by_count;
  for (size_t i = 0; i < hits.size();) {
    size_t j = i;
    while (j < hits.size() && hits[j] == hits[i]) ++j;
    by_count[static_cast<int64_t>(j - i)].push_back(hits[i]);
    i = j;
  }
  size_t candidates = 0;
  for (const auto& [count, ids] : by_count) candidates += ids.size();
  if (candidates < kFewIds) {
    // A few posts: one statement counts and ranks them. CROSS JOIN keeps
    // the count on post_terms first, where the status index would walk
    // every published post.
    static const std::string kRanked =
        "SELECT " + std::string(kJoinedHeadColumns) +
        " FROM (SELECT theirs.post_id AS id, COUNT(*) AS shared FROM post_terms AS mine "
        "CROSS JOIN post_terms AS theirs ON theirs.term_id = mine.term_id "
        "WHERE mine.post_id = ? AND theirs.post_id <> ? GROUP BY theirs.post_id) AS hits "
        "CROSS JOIN posts ON posts.id = hits.id WHERE " +
        VisiblePosts{.types = PostTypes::kPosts, .qualified = true}.Where() + " AND " +
        LangMatchOn("posts.lang") +
        " ORDER BY hits.shared DESC, posts.created_at DESC, posts.id LIMIT ?";
    return c.Posts(false, kRanked, post.id, post.id, f.on, f.candidates, limit);
  }
  std::vector<models::Post> out;
  for (const auto& [count, ids] : by_count) {
    if (out.size() >= limit) break;
    for (auto& p : NewestOf(c, ids, f, limit - out.size())) out.push_back(std::move(p));
  }
  return out;
}

Listing Related(const Context& c, Args args) {
  if (args.empty()) return {};
  const models::Post* post = AsPostHead(args[0]);
  if (post == nullptr || post->id == 0) return {};
  int64_t limit = LimitOr(ParseOptions(args, 1, true).limit, 4);
  LangFilter f = FilterFor(post->lang);
  static const std::string kLatest = "SELECT " + std::string(kHeadColumns) + " FROM posts WHERE " +
                                     VisiblePosts{.types = PostTypes::kPosts}.Where() +
                                     " AND id <> ? AND " + kLangMatch +
                                     " ORDER BY created_at DESC, id LIMIT ?";
  // Terms are read only if a view asks for them.
  std::vector<models::Post> out = ByTerms(c, *post, f, static_cast<size_t>(limit));
  if (out.empty()) out = c.Posts(false, kLatest, post->id, f.on, f.candidates, limit);
  return c.Listed(std::move(out));
}

Listing ChildPages(const Context& c, Args args) {
  if (args.empty()) return {};
  std::optional<int64_t> parent;
  const Value& a = args[0];
  if (a.kind() == Kind::kInt) {
    if (a.as_int() >= 1) parent = a.as_int();
  } else if (a.is_text()) {
    IDOrSlug key = ReadIDOrSlug(a);
    if (key.id) {
      parent = *key.id;
    } else if (key.slug) {
      Value page = FindOne(c, PostTypes::kPages, args);
      if (const models::Post* p = AsPost(page)) parent = p->id;
    }
  }
  if (!parent || *parent < 1) return {};
  LangFilter f = FilterFor(OptionalLang(args, 1));
  // `+status`, `+type`: idx_posts_parent_id finds the children, where the
  // list order index would walk every published page.
  return c.Listed(c.Posts(false,
                          "SELECT " + std::string(kHeadColumns) + " FROM posts WHERE " +
                              VisiblePosts{.types = PostTypes::kPages, .unindexed = true}.Where() +
                              " AND parent_id = ? AND " + kLangMatch +
                              " ORDER BY menu_order ASC, title ASC, id",
                          *parent, f.on, f.candidates));
}

Value Terms(const Context& c, std::string_view taxonomy, const std::string& lang, int64_t limit) {
  LangFilter f = FilterFor(lang);
  auto rows = c.Rows<models::Term>(
      "SELECT * FROM terms WHERE taxonomy = ? AND " + kLangMatch + " ORDER BY id LIMIT ?", taxonomy,
      f.on, f.candidates, limit);
  if (rows.empty()) {
    rows = c.Rows<models::Term>("SELECT * FROM terms WHERE taxonomy = ? ORDER BY id LIMIT ?",
                                taxonomy, limit);
  }
  return WrapTerms(std::move(rows));
}

std::string TermSlug(const Value& v) {
  if (const models::Term* t = AsTerm(v)) return t->slug;
  if (v.is_text()) return v.as_text();
  return "";
}

// True when `count` takes the singular form in the locale's language: 0
// and 1 in French, 1 elsewhere. Languages without a singular (Chinese,
// Japanese, Korean) give both forms the same text in their locale files.
bool SingularCount(std::string_view locale, int64_t count) {
  const std::string language = text::ToLower(locale.substr(0, locale.find_first_of("-_")));
  if (language == "fr") return count == 0 || count == 1;
  return count == 1;
}

// With a count, a locale's "<key>_one" text, when it has one, serves the
// counts its language writes in the singular ("1 post" beside "%d posts").
std::string Translate(const ActiveTheme* theme, const std::string& lang, const std::string& key,
                      std::optional<int64_t> count = std::nullopt) {
  if (theme == nullptr || theme->locales.empty()) return key;
  auto hit = [&](std::string_view locale) -> const std::string* {
    auto it = theme->locales.find(locale);
    if (it == theme->locales.end()) return nullptr;
    auto e = it->second.find(key);
    if (e == it->second.end() || e->second.empty()) return nullptr;
    if (count && SingularCount(locale, *count)) {
      auto one = it->second.find(key + "_one");
      if (one != it->second.end() && !one->second.empty()) return &one->second;
    }
    return &e->second;
  };
  if (const std::string* s = hit(lang)) return *s;
  if (text::ToLower(lang).starts_with("zh")) {
    for (std::string_view l : {"zh", "zh-CN"}) {
      if (const std::string* s = hit(l)) return *s;
    }
  }
  for (std::string_view l : {"zh", "zh-CN", "en"}) {
    if (const std::string* s = hit(l)) return *s;
  }
  return key;
}

// hook_head and hook_footer.
Value HookHTML(const Context& c, bool head) {
  std::string html = c.Option(head ? "hook_head_scripts" : "hook_footer_scripts");
  if (html.empty()) html = c.Option(head ? "custom_head_html" : "custom_footer_html");
  if (c.bridge) {
    for (const std::string& url : c.bridge->Scripts(head ? "head" : "footer")) {
      if (html.find(url) != std::string::npos) continue;
      html += "\n<script defer src=\"" + url + "\"></script>";
    }
    json::Value result = c.bridge->InvokeHook(head ? "theme.head_render" : "theme.footer_render",
                                              json::Value{{"html", html}});
    if (result.is_object()) {
      auto it = result.find("append_html");
      if (it != result.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
        html += "\n" + it->get<std::string>();
      }
    }
  }
  return Value::Safe(std::move(html));
}

Value VerificationMeta(const Context& c) {
  if (!c.bridge) return Value::Safe("");
  std::string head = c.Option("hook_head_scripts");
  if (head.empty()) head = c.Option("custom_head_html");
  json::Value result =
      c.bridge->InvokeHook("seo.verification_meta", json::Value{{"head_scripts", head}});
  if (result.is_object()) {
    auto it = result.find("html");
    if (it != result.end() && it->is_string()) return Value::Safe(it->get<std::string>());
  }
  return Value::Safe("");
}

Value ThemeAsset(const ActiveTheme* theme, const Value& arg) {
  std::string folder;
  if (theme != nullptr) {
    std::string dir = theme->dir;
    while (!dir.empty() && (dir.back() == '/' || dir.back() == '\\')) dir.pop_back();
    size_t slash = dir.find_last_of("/\\");
    folder = slash == std::string::npos ? dir : dir.substr(slash + 1);
  }
  if (folder.empty()) folder = "default";
  std::string version;
  if (theme != nullptr && theme->config) {
    auto it = theme->config->find("version");
    if (it != theme->config->end() && it->second.is_text()) version = it->second.as_text();
  }
  std::string path = text::TrimSpace(arg.ToText());
  std::replace(path.begin(), path.end(), '\\', '/');
  path.erase(0, path.find_first_not_of('/') == std::string::npos ? path.size()
                                                                 : path.find_first_not_of('/'));
  std::string out = "/themes/" + folder + "/assets/" + path;
  if (!version.empty()) out += "?v=" + version;
  return Value(std::move(out));
}

// One call of a template function bound to `bound`. In a render's scope, a
// remembered function answers a repeated call from the scope, and a kept
// one from the read connection's memo (see Keep).
template <typename A, typename Compute, typename Show>
Result<Value> Answer(const Context& bound, const void* id, const std::string& name, bool remembered,
                     Keep keep, const tmpl::CallContext& call, Args a, const Compute& compute,
                     const Show& shown) {
  Context c = bound;
  c.scope = call.Get(kRenderScopeKey);
  Context::Slot slot = c.KeptSlot(keep, name, a);
  // A kept answer serves the render's repeated calls as well.
  std::optional<std::string> key;
  if (remembered && slot.memo == nullptr && c.scope != nullptr) key = MemoKey(id, name, a);
  if (key) {
    auto& calls = c.scope->calls();
    if (auto it = calls.find(*key); it != calls.end()) return it->second.result;
  }
  std::shared_ptr<const A> found;
  if (slot.memo != nullptr) found = slot.memo->Find<A>(slot.key);
  if (!found) {
    Result<std::shared_ptr<const A>> made = compute(&c, a);
    if (!made.ok()) return made.error();
    found = std::move(*made);
    if (slot.memo != nullptr && !c.failed) {
      const size_t bytes = slot.key.size() + Footprint(*found);
      slot.memo->Put<A>(std::move(slot.key), found, bytes);
    }
  }
  Value out = shown(c, *found);
  if (key) c.scope->calls().emplace(*key, RenderScope::Call{out, {a.begin(), a.end()}});
  return out;
}

}  // namespace

std::vector<std::string> ExpandThemeLangCandidates(std::string_view lang) {
  std::string l = text::ToLower(text::TrimSpace(lang));
  if (l.empty()) return {};
  // At most six: the queries' language filter has six slots.
  if (l.starts_with("zh")) return {"zh", "zh-cn", "zh-tw", "zh-hk", "zh-hans", "zh-hant"};
  return {l};
}

std::string HomeURLFor(std::string_view lang, std::string_view default_lang) {
  std::string l = text::TrimSpace(lang);
  if (l.empty() || text::EqualFold(l, default_lang)) return "/";
  std::string lower = text::ToLower(l);
  if (lower.starts_with("zh") && text::ToLower(default_lang).starts_with("zh")) return "/";
  return "/" + lower;
}

std::vector<LangOption> LanguageOptions(std::string_view site_languages,
                                        std::string_view default_lang) {
  std::vector<std::string> codes;
  std::string configured = text::TrimSpace(site_languages);
  if (!configured.empty()) {
    auto doc = nlohmann::json::parse(configured, nullptr, false);
    if (!doc.is_discarded() && doc.is_array() &&
        std::all_of(doc.begin(), doc.end(), [](const auto& e) { return e.is_string(); })) {
      for (const auto& e : doc) codes.push_back(e.template get<std::string>());
    } else {
      size_t start = 0;
      while (start <= configured.size()) {
        size_t comma = configured.find(',', start);
        if (comma == std::string::npos) comma = configured.size();
        std::string piece =
            text::TrimSpace(std::string_view(configured).substr(start, comma - start));
        if (!piece.empty()) codes.push_back(piece);
        start = comma + 1;
      }
    }
  }
  if (codes.empty()) {
    codes = {std::string(default_lang), "zh", "en", "ja", "ko", "de", "fr", "es"};
  }
  static const std::map<std::string, std::string, std::less<>> kNames = {
      {"zh-cn", "简体中文"}, {"zh", "简体中文"}, {"zh-tw", "繁體中文"},
      {"en", "English"},     {"ja", "日本語"},   {"ko", "한국어"},
      {"fr", "Français"},    {"de", "Deutsch"},  {"es", "Español"}};
  std::vector<LangOption> out;
  std::vector<std::string> families;
  for (const std::string& code : codes) {
    std::string c = text::ToLower(text::TrimSpace(code));
    if (c.empty()) continue;
    std::string family = c.starts_with("zh") && c != "zh-tw" && c != "zh-hk" ? "zh" : c;
    if (std::find(families.begin(), families.end(), family) != families.end()) continue;
    families.push_back(family);
    auto name = kNames.find(c);
    out.push_back({.code = code,
                   .name = name == kNames.end() ? code : name->second,
                   .is_default = text::EqualFold(code, default_lang),
                   .home_url = HomeURLFor(code, default_lang)});
  }
  return out;
}

void RegisterHelpers(const HelperSink& sink, const ActiveTheme* theme, db::Handle* read_db,
                     options::Store* store, std::shared_ptr<const PluginBridge> bridge) {
  auto bound = std::make_shared<const Context>(Context{theme, read_db, store, bridge.get()});
  static const std::set<std::string, std::less<>> kRemembered = {
      "get_pages",     "get_child_pages", "get_categories", "get_tags", "get_translations",
      "get_languages", "permalink",       "category_url",   "tag_url",  "home_url"};
  const void* id = bound.get();
  using Body = Result<Value> (*)(const Context* c, Args a);
  using ListingBody = Listing (*)(const Context* c, Args a);
  auto add = [&](std::string name, int min_args, Body body, Keep keep = Keep::kNo) {
    const bool remembered = kRemembered.contains(name);
    Function::ContextBody run = [bound, id, name, remembered, keep, body](
                                    const tmpl::CallContext& call, Args a) -> Result<Value> {
      return Answer<Value>(
          *bound, id, name, remembered, keep, call, a,
          [body](const Context* c, Args args) -> Result<std::shared_ptr<const Value>> {
            Result<Value> v = body(c, args);
            if (!v.ok()) return v.error();
            return std::make_shared<const Value>(std::move(*v));
          },
          [](const Context&, const Value& v) { return v; });
    };
    sink(name, Function(name, std::move(run), min_args, Function::kVariadic));
  };
  // A listing is kept as its post heads; each render wraps them afresh, so
  // a body a view reads is read by that render and never kept.
  auto add_listing = [&](std::string name, int min_args, ListingBody body, Keep keep) {
    const bool remembered = kRemembered.contains(name);
    Function::ContextBody run = [bound, id, name, remembered, keep, body](
                                    const tmpl::CallContext& call, Args a) -> Result<Value> {
      return Answer<Listing>(
          *bound, id, name, remembered, keep, call, a,
          [body](const Context* c, Args args) -> Result<std::shared_ptr<const Listing>> {
            return std::make_shared<const Listing>(body(c, args));
          },
          [](const Context& c, const Listing& l) { return c.Shown(l); });
    };
    sink(name, Function(name, std::move(run), min_args, Function::kVariadic));
  };
  add("t", 2, [](const Context* c, Args a) -> Result<Value> {
    std::optional<int64_t> count;
    if (a.size() > 2 && a[2].kind() == tmpl::Kind::kInt) count = a[2].as_int();
    std::string s = Translate(c->theme, a[0].ToText(), a[1].ToText(), count);
    if (a.size() > 2) return Value(tmpl::Sprintf(s, a.subspan(2)));
    return Value(std::move(s));
  });
  add_listing(
      "get_recent_posts", 0,
      [](const Context* c, Args a) {
        ListOptions o = ParseOptions(a, 0, false);
        LangFilter f = FilterFor(o.lang);
        return c->Listed(c->Posts(true,
                                  "SELECT " + std::string(kHeadColumns) + " FROM posts WHERE " +
                                      VisiblePosts{.types = PostTypes::kPosts}.Where() + " AND " +
                                      kLangMatch + " ORDER BY created_at DESC, id LIMIT ?",
                                  f.on, f.candidates, LimitOr(o.limit, 10)));
      },
      Keep::kArgs);
  add_listing(
      "get_posts_by_category", 1,
      [](const Context* c, Args a) {
        return PostsOfTerm(*c, "category", a[0].ToText(), ParseOptions(a, 1, false));
      },
      Keep::kArgs);
  add_listing(
      "get_pages", 0,
      [](const Context* c, Args a) {
        LangFilter f = FilterFor(OptionalLang(a, 0));
        return c->Listed(c->Posts(false,
                                  "SELECT " + std::string(kHeadColumns) + " FROM posts WHERE " +
                                      VisiblePosts{.types = PostTypes::kPages}.Where() + " AND " +
                                      kLangMatch + " ORDER BY menu_order ASC, title ASC, id",
                                  f.on, f.candidates));
      },
      Keep::kArgs);
  add(
      "get_categories", 0,
      [](const Context* c, Args a) -> Result<Value> {
        return Terms(*c, "category", OptionalLang(a, 0), -1);
      },
      Keep::kArgs);
  add(
      "get_tags", 0,
      [](const Context* c, Args a) -> Result<Value> {
        ListOptions o = ParseOptions(a, 0, false);
        return Terms(*c, "tag", o.lang, LimitOr(o.limit, 20));
      },
      Keep::kArgs);
  add(
      "get_translations", 1,
      [](const Context* c, Args a) -> Result<Value> {
        std::string group = a[0].ToText();
        List out;
        if (group.empty()) return Value(std::move(out));
        // Only links are shown: no bodies, and terms only if the structure
        // asks for them (the permalink engine then reads them).
        // `+status`: the status index would walk every published post.
        static const std::string kTranslations = "SELECT " + std::string(kHeadColumns) +
                                                 " FROM posts WHERE translation_group_id = ? AND " +
                                                 VisiblePosts{.unindexed = true}.Where() +
                                                 " ORDER BY id";
        for (const models::Post& p : c->Posts(false, kTranslations, group)) {
          out.push_back(WrapTranslationLink(
              {.lang = p.lang, .title = p.title, .slug = p.slug, .url = p.permalink}));
        }
        return Value(std::move(out));
      },
      Keep::kArgs);
  add("permalink", 1, [](const Context* c, Args a) -> Result<Value> {
    const models::Post* p = AsPostHead(a[0]);
    if (p == nullptr) return Value("/");
    std::string lang = OptionalLang(a, 1);
    if (lang.empty()) lang = p->lang;
    return Value(p->type == "page" ? c->Links().BuildPageURL(p, lang)
                                   : c->Links().BuildPostURL(p, lang));
  });
  add(
      "category_url", 1,
      [](const Context* c, Args a) -> Result<Value> {
        return Value(c->Links().BuildCategoryURL(TermSlug(a[0]), OptionalLang(a, 1)));
      },
      Keep::kTermFirst);
  add("hook_head", 0, [](const Context* c, Args) -> Result<Value> { return HookHTML(*c, true); });
  add("hook_footer", 0,
      [](const Context* c, Args) -> Result<Value> { return HookHTML(*c, false); });
  add("site_verification_meta", 0,
      [](const Context* c, Args) -> Result<Value> { return VerificationMeta(*c); });
  add("home_url", 0, [](const Context* c, Args a) -> Result<Value> {
    return Value(HomeURLFor(OptionalLang(a, 0), c->DefaultLang()));
  });
  add("get_languages", 0, [](const Context* c, Args) -> Result<Value> {
    // The list follows the options alone: each thread keeps the one it built
    // until the store's version moves (versions are unique across stores).
    struct Built {
      uint64_t version = 0;
      Value list;
    };
    thread_local Built built;
    const uint64_t version = c->store != nullptr ? c->store->Version() : 0;
    if (version != 0 && built.version == version) return built.list;
    List out;
    for (auto& o : LanguageOptions(c->Option("site_languages"), c->DefaultLang())) {
      out.push_back(WrapLangOption(std::move(o)));
    }
    Value list(std::move(out));
    if (version != 0) built = {version, list};
    return list;
  });
  add("theme_asset", 1,
      [](const Context* c, Args a) -> Result<Value> { return ThemeAsset(c->theme, a[0]); });
  add(
      "tag_url", 1,
      [](const Context* c, Args a) -> Result<Value> {
        return Value(c->Links().BuildTagURL(TermSlug(a[0]), OptionalLang(a, 1)));
      },
      Keep::kTermFirst);
  add_listing(
      "get_posts_by_tag", 1,
      [](const Context* c, Args a) {
        std::string slug = text::TrimSpace(a[0].ToText());
        if (slug.empty()) return Listing{};
        return PostsOfTerm(*c, "tag", slug, ParseOptions(a, 1, false));
      },
      Keep::kArgs);
  add_listing(
      "get_prev_post", 1, [](const Context* c, Args a) { return Neighbour(*c, a[0], true); },
      Keep::kPostFirst);
  add_listing(
      "get_next_post", 1, [](const Context* c, Args a) { return Neighbour(*c, a[0], false); },
      Keep::kPostFirst);
  add_listing(
      "get_related_posts", 1, [](const Context* c, Args a) { return Related(*c, a); },
      Keep::kPostFirst);
  add("get_post", 1,
      [](const Context* c, Args a) -> Result<Value> { return FindOne(*c, PostTypes::kPosts, a); });
  add("get_page", 1,
      [](const Context* c, Args a) -> Result<Value> { return FindOne(*c, PostTypes::kPages, a); });
  add_listing(
      "get_child_pages", 1, [](const Context* c, Args a) { return ChildPages(*c, a); },
      Keep::kArgs);
  add(
      "get_repo_files", 0,
      [](const Context* c, Args a) -> Result<Value> {
        int64_t limit = LimitOr(ParseOptions(a, 0, true).limit, 10);
        List out;
        for (auto& f : c->Rows<models::RepoFile>(
                 "SELECT * FROM repo_files ORDER BY created_at DESC, id LIMIT ?", limit)) {
          out.push_back(WrapRepoFile(std::move(f)));
        }
        return Value(std::move(out));
      },
      Keep::kArgs);
  add(
      "get_repo_file", 1,
      [](const Context* c, Args a) -> Result<Value> {
        IDOrSlug key = ReadIDOrSlug(a[0]);
        if (key.none()) return Value();
        auto rows =
            key.id ? c->Rows<models::RepoFile>(
                         "SELECT * FROM repo_files WHERE id = ? ORDER BY id LIMIT 1", *key.id)
                   : c->Rows<models::RepoFile>(
                         "SELECT * FROM repo_files WHERE slug = ? ORDER BY id LIMIT 1", *key.slug);
        if (rows.empty()) return Value();
        return WrapRepoFile(std::move(rows.front()));
      },
      Keep::kArgs);
}

}  // namespace nabix::theme
