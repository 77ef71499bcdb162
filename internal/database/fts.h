// The full-text index of posts (the FTS5 table posts_fts with the unicode61
// tokenizer) and the public search over it.
//
// Index writes take the caller's transaction (or the write handle), so a post
// and its index row are saved together; searches take the read pool.
// Keywords and languages are always bound as parameters; the keyword is
// matched as one quoted phrase, so FTS operators in it have no effect.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/database/handle.h"
#include "internal/models/models.h"

namespace nabix::db {

// Creates posts_fts (post_id and lang unindexed, title and plain_content
// indexed) when it does not exist: "failed to create posts_fts virtual
// table: %w".
Error InitFTS5(Handle& h);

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
// a negative offset is 0. Errors: "counting FTS search results failed: %w",
// "executing FTS search query failed: %w", "scanning FTS search row failed:
// %w".
Result<FTSPage> SearchPostsFTS(Handle& h, std::string_view lang, std::string_view keyword,
                               int limit, int offset);

struct PostSearch {
  std::vector<models::Post> posts;
  int64_t total = 0;
  std::string keyword;  // normalised; set also when the search fails
};

// The published posts and pages matching the keyword, in rank order. When
// the index has no published match at all, a substring search over title,
// excerpt, HTML and slug of the published posts of the language takes its
// place, newest first. Fills `out` and returns the database error, if any.
Error SearchPublishedPosts(Handle& h, std::string_view lang, std::string_view keyword, int limit,
                           int offset, PostSearch& out);

}  // namespace nabix::db
