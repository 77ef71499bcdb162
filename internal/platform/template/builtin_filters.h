// The built-in filters, one file per family, and the helpers the families
// share (internal to the engine).
//
// Filters never fail: a missing or ill-typed parameter gives the input back.
// A filter that hands back its input unchanged keeps the input's safe flag;
// every filter that builds new text returns unsafe text, except the few
// that produce HTML on purpose (safe, escape, join, linenumbers, linebreaks,
// urlize, ...).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/template/ast.h"
#include "internal/platform/template/template.h"

namespace nabix::tmpl::internal {

using FilterMap = std::map<std::string, Filter, std::less<>>;

// Each adds one family of built-in filters to `f`.
void AddStringFilters(FilterMap& f);  // case, truncation, padding, wrapping, splitting
void AddHTMLFilters(FilterMap& f);    // escaping, tags, HTML truncation, line breaks
void AddURLFilters(FilterMap& f);     // percent-encoding, urlize
void AddNumberFilters(FilterMap& f);  // add, floatformat, digits, pluralize
void AddListFilters(FilterMap& f);    // length, first, last, join, slice, random
void AddChoiceFilters(FilterMap& f);  // default, default_if_none, yesno
void AddDateFilters(FilterMap& f);    // date, time

// ---- shared helpers ----

// The characters of `s`, each as its own UTF-8 text; an invalid byte is
// U+FFFD.
std::vector<std::string> Runes(std::string_view s);
std::vector<char32_t> Codepoints(std::string_view s);

std::string Join(const std::vector<std::string>& parts, std::string_view sep);

// A width or count parameter within what a render may produce.
std::optional<int64_t> SizeParam(const Value* p);

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to);

bool IsAsciiSpace(char c);

// Characters of a text, items of a list, entries of a map; 0 otherwise.
int64_t LengthOf(const Value& v);

}  // namespace nabix::tmpl::internal
