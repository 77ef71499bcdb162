// The filter library and what the built-in filter families share.
#include "internal/platform/template/builtin_filters.h"
#include "internal/platform/text/text.h"

namespace nabix::tmpl {

namespace internal {

// Provides the text and size helpers that the filter families call, and the library that holds the
// filters by name. Builtins fills one map by passing it to each family in turn; Add then takes
// only new names and Replace only existing ones, so neither can overwrite or create a filter by
// mistake. Runes and Codepoints walk UTF-8 one decoded character at a time, which relies on
// DecodeRune reporting a size above zero for non-empty text.
std::vector<std::string> Runes(std::string_view s) {
  std::vector<std::string> out;
  while (!s.empty()) {
    text::DecodedRune r = text::DecodeRune(s);
    std::string ch;
    text::AppendRune(ch, r.rune);
    out.push_back(std::move(ch));
    s.remove_prefix(r.size);
  }
  return out;
}

std::vector<char32_t> Codepoints(std::string_view s) {
  std::vector<char32_t> out;
  while (!s.empty()) {
    text::DecodedRune r = text::DecodeRune(s);
    out.push_back(r.rune);
    s.remove_prefix(r.size);
  }
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Gives nullopt for no parameter, one that IntegerParam rejects, or one above kMaxOutput
// (33554432). There is no lower bound here, so callers must allow for zero and negative numbers.
std::optional<int64_t> SizeParam(const Value* p) {
  if (!p) return std::nullopt;
  auto n = p->IntegerParam();
  if (!n || *n > static_cast<int64_t>(internal::kMaxOutput)) return std::nullopt;
  return n;
}

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  // An empty pattern would match without advancing, and the loop below would not end.
  if (from.empty()) return s;
  std::string out;
  size_t i = 0;
  // The search resumes after each match in the source, so inserted text is not matched again:
  // replacing "a" with "aa" in "aaa" gives six letters.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, i)) {
    out.append(s, i, at - i);
    out += to;
    i = at + from.size();
  }
  out.append(s, i);
  return out;
}

bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

int64_t LengthOf(const Value& v) {
  switch (v.kind()) {
    case Kind::kText:
      return static_cast<int64_t>(text::RuneCount(v.as_text()));
    case Kind::kList:
      return static_cast<int64_t>(v.as_list().size());
    case Kind::kMap:
      return static_cast<int64_t>(v.as_map().size());
    default:
      return 0;
  }
}

}  // namespace internal

FilterLibrary FilterLibrary::Builtins() {
  FilterLibrary library;
  internal::AddStringFilters(library.filters_);
  internal::AddHTMLFilters(library.filters_);
  internal::AddURLFilters(library.filters_);
  internal::AddNumberFilters(library.filters_);
  internal::AddListFilters(library.filters_);
  internal::AddChoiceFilters(library.filters_);
  internal::AddDateFilters(library.filters_);
  return library;
}

Error FilterLibrary::Add(std::string name, Filter filter) {
  if (filters_.count(name)) return errors::Errorf("filter '{}' already exists", name);
  filters_.emplace(std::move(name), std::move(filter));
  return Error();
}

Error FilterLibrary::Replace(std::string_view name, Filter filter) {
  auto it = filters_.find(name);
  if (it == filters_.end()) return errors::Errorf("filter '{}' does not exist", name);
  it->second = std::move(filter);
  return Error();
}

bool FilterLibrary::Has(std::string_view name) const { return filters_.count(name) > 0; }

// The pointer leads into the map, so it stays valid while the library lives, and Replace changes
// the filter it points to.
const Filter* FilterLibrary::Find(std::string_view name) const {
  auto it = filters_.find(name);
  return it == filters_.end() ? nullptr : &it->second;
}

}  // namespace nabix::tmpl
