// The full-text index of posts (the FTS5 table posts_fts with the unicode61
// tokenizer), the substring index beside it (posts_trigram) and the public
// search over both.
//
// posts_fts holds one row per post, keyed by rowid = the post's id (the
// post_id column holds the same id), so an update or delete touches one
// row. posts_trigram is an FTS5 trigram index over the posts' title,
// excerpt, content_html and slug, with the posts table as its content; the
// triggers on posts keep it in step with every insert, update and delete of
// a post, whoever writes it. It narrows the substring search to the posts
// that can match before the LIKE predicate runs.
//
// Index writes take the caller's transaction (or the write handle), so a post
// and its index row are saved together; searches take the read pool.
// Keywords and languages are always bound as parameters; the keyword is
// matched as one quoted phrase, so FTS operators in it have no effect.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/database/handle.h"
#include "internal/models/models.h"

namespace nabix::db {

// Creates posts_fts (post_id and lang unindexed, title and plain_content
// indexed) when it does not exist: "failed to create posts_fts virtual
// table: %w". Then makes sure posts_trigram and its triggers exist, and the
// index of the stored languages (built once on an older database, its time
// noted). A
// database without them comes from before the substring index: in one
// transaction its posts_fts rows are re-keyed by post id (the newest row of
// a post wins) and every post is indexed for substring search. That
// migration writes its progress and its time to `note`; a failure leaves
// the database as it was and reads "failed to migrate the search index: %w".
Error InitFTS5(WriteHandle& h, const std::function<void(std::string_view line)>& note = {});

// Replaces the index row of one post: "failed to delete existing FTS record
// for post %d: %w", "failed to insert FTS record for post %d: %w".
Error SyncPostFTS(Handle& h, int64_t post_id, std::string_view lang, std::string_view title,
                  std::string_view plain_content);

// Removes the index row of one post: "failed to delete FTS record for post
// %d: %w".
Error DeletePostFTS(Handle& h, int64_t post_id);

// The text made literal for "LIKE ? ESCAPE '\'": backslashes doubled, "%"
// and "_" preceded by a backslash, in one pass.
std::string EscapeLike(std::string_view s);

// The keyword to search for: trimmed, cut to `max_runes` characters when
// that is above 0, and empty when only "%", "_", backslashes and white space
// (space, tab, line feed, carriage return) remain.
std::string NormalizeSearchKeyword(std::string_view keyword, int max_runes);

// True when the posts that posts_trigram gives for the keyword are exactly
// those that "LIKE '%keyword%'" finds, so their text need not be read: the
// keyword is valid UTF-8 of at least three characters, each one whose
// trigram case folding matches what LIKE matches (ASCII other than NUL and
// the letters k and s, which U+212A and U+017F fold to; CJK characters,
// kana, Hangul and CJK and general punctuation, which have no case).
bool SubstringIndexIsExact(std::string_view keyword);

// The ids, in id order, of the posts of any type and status whose title or
// slug may hold the keyword, from posts_trigram_title: every post that
// "LIKE '%keyword%'" finds there, and maybe more (its case folding reaches
// past ASCII). None when the index cannot narrow the keyword (fewer than
// three characters, not valid UTF-8, or a NUL) or when more than `most`
// posts may hold it; the caller then reads every row.
Result<std::optional<std::vector<int64_t>>> TitleCandidates(Handle& h, std::string_view keyword,
                                                            size_t most);

struct SearchFTSResult {
  uint64_t PostID = 0;
  double Rank = 0;
};

struct FTSPage {
  std::vector<SearchFTSResult> results;  // best first
  int64_t total = 0;                     // every match, not only this page
};

// Searches the index for the keyword as a phrase in the given language
// ("zh…" matches rows stored as "zh", "zh-CN" or "zh-cn"; empty: every
// language). Only rows of published posts count and are paged, so `total`
// is the number of published matches. Limit 10 when 0 or less, at most 50;
// a negative offset is 0. A keyword holding a NUL matches nothing. One
// query ranks the matches once and gives both the page and the total.
// Errors: "counting FTS search results failed: %w", "scanning FTS search row
// failed: %w".
Result<FTSPage> SearchPostsFTS(Handle& h, std::string_view lang, std::string_view keyword,
                               int limit, int offset);

struct PostSearch {
  std::vector<models::Post> posts;
  int64_t total = 0;
  std::string keyword;  // normalised; set also when the search fails
};

// The matches of one search, before paging: the ids of every published
// match in order, and where they came from. Immutable once built.
struct SearchMatches {
  bool from_index = false;  // posts_fts; else the substring search
  std::vector<SearchFTSResult> matches;
};

// What ranking reads of every row of posts_fts (whether its post is
// published, its stored language, its length in tokens), copied for one
// state of the database, so that a search matching much of the index need
// not step through every post, stored language and length again. A copy is
// used only by a search reading the very state it holds; each commit the
// DB's write handle reports carries it to the next state, its changed rows
// marked to be read again, and any other change of the database retires
// it, so the next search reads everything again. Thread-safe.
class IndexedPosts {
 public:
  struct Row {
    int64_t id;
    int32_t length;        // tokens in the row
    uint32_t lang : 31;    // index into langs
    uint32_t published : 1;
  };
  struct Copy {
    Conn::LogHeader state;
    std::shared_ptr<const std::vector<Row>> rows;            // ascending id
    std::shared_ptr<const std::vector<std::string>> langs;  // lower-cased
    std::vector<int64_t> changed;  // ascending: ids whose row may differ from rows
  };

  // The copy of this state, or null.
  std::shared_ptr<const Copy> For(const Conn::LogHeader& state);
  // Keeps `copy` when it holds the latest state, as `reader` sees it now.
  void Offer(std::shared_ptr<const Copy> copy, Conn& reader);
  // Carries the copy over a commit of the write handle, or retires it.
  void Committed(const Conn::Commit& commit);
  // The copy kept now, of whatever state; null when none is.
  std::shared_ptr<const Copy> Current();

  // Changed ids a copy is carried with at most; past it the copy retires.
  static constexpr size_t kMaxChanged = 4096;

 private:
  std::mutex mu_;
  std::shared_ptr<const Copy> current_;  // guarded by mu_
};

// Recent search answers, so a page of a common word is not ranked again for
// every visitor. An entry lives `ttl` at most and every entry is dropped by
// Invalidate. The DB calls Invalidate after every committed change to posts
// or posts_fts made through its write handle; subscribe it to the post
// events as well, for writes from elsewhere. Thread-safe (mu_ guards the
// entries; a search runs its queries without holding it).
class SearchCache {
 public:
  struct Limits {
    std::chrono::milliseconds ttl = std::chrono::seconds(5);
    size_t max_entries = 256;
    size_t max_matches = 1 << 20;  // ids held by all entries together
  };
  SearchCache() : SearchCache(Limits{}) {}
  explicit SearchCache(Limits limits) : limits_(limits) {}
  SearchCache(const SearchCache&) = delete;
  SearchCache& operator=(const SearchCache&) = delete;

  // Drops every entry, and the answers of searches running now.
  void Invalidate();

  // The entry for a language and normalised keyword; null when there is
  // none or it is older than the time to live. `generation` receives the
  // value to pass to Put.
  std::shared_ptr<const SearchMatches> Get(const std::string& key, uint64_t* generation);
  // Keeps `m` unless Invalidate ran since the Get that gave `generation`.
  void Put(const std::string& key, uint64_t generation, std::shared_ptr<const SearchMatches> m);

  size_t size();

  // Kept beside the answers, for the searches that rank again.
  IndexedPosts& indexed() { return indexed_; }

 private:
  struct Entry {
    std::shared_ptr<const SearchMatches> matches;
    std::chrono::steady_clock::time_point expires;
  };
  void EvictLocked(std::chrono::steady_clock::time_point now);

  const Limits limits_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;  // guarded by mu_
  size_t held_ = 0;                                 // guarded by mu_: ids in entries_
  uint64_t generation_ = 0;                         // guarded by mu_
  IndexedPosts indexed_;
};

// The published posts and pages matching the keyword, in rank order. When
// the index has no published match at all, a substring search over title,
// excerpt, HTML and slug of the published posts of the language takes its
// place, newest first (published_at, then created_at, then id). Fills `out`
// and returns the database error, if any. With a cache, the matches of a
// recent equal search are reused. A keyword holding a NUL matches nothing.
Error SearchPublishedPosts(Handle& h, std::string_view lang, std::string_view keyword, int limit,
                           int offset, PostSearch& out, SearchCache* cache = nullptr);

}  // namespace nabix::db
