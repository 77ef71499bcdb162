// The system's own template filters, for theme views and content templates:
//
//   clean_excerpt[:N]  plain-text excerpt of at most N characters (default
//                      140) plus "..."; Markdown images and heading markers
//                      removed, HTML tags replaced by a blank, each run of
//                      white space one blank, entities kept
//   date[:"layout"]    a time (or RFC 3339 / "2006-01-02 15:04:05" text) in a
//                      reference-moment layout, default "2006-01-02"; replaces
//                      the engine's built-in date
//   format_bytes       "512 B", "1.5 KB", ... up to TB
//   word_count         words of a text or HTML: each Han, Hiragana, Katakana
//                      and Hangul character is one word, and so is each run
//                      of letters and digits
//   reading_time       minutes at 300 words a minute, at least 1
//   json_encode        JSON text (records by their JSON keys), marked safe,
//                      with < > & U+2028 U+2029 escaped so it may sit inside
//                      a <script> element
//
// None of them fails; a missing value gives "", "0 B", 0, 1 or "null".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/errors/errors.h"
#include "internal/platform/template/template.h"

namespace nabix::theme {

// Adds the filters above to `library`, `date` replacing the one there.
// Fails, leaving `library` as it was, when one of the five new names is taken
// or there is no `date` to replace.
Error AddSystemFilters(tmpl::FilterLibrary& library);

// The library of theme views and content templates: the built-in filters
// plus the filters above. Each call builds a new one.
std::shared_ptr<const tmpl::FilterLibrary> SystemFilterLibrary();

// The word count of `word_count`: tags become blanks, character references
// are decoded, then CJK characters and runs of letters and digits are
// counted. Invalid UTF-8 bytes count as U+FFFD.
int64_t CountMixedWords(std::string_view html);

// UnescapeHTML (character references decoded) is declared in
// internal/platform/template/template.h.

}  // namespace nabix::theme
