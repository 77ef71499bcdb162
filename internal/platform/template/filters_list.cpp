// List filters: length, ends, joining, slicing and picking; texts count as
// lists of characters.
#include <random>

#include "internal/platform/template/builtin_filters.h"
#include "internal/platform/text/text.h"

namespace nabix::tmpl::internal {

namespace {

// The indexes a slice "start:stop" or "start:stop:step" picks from `n`
// items. A missing bound is the end in the step's direction, a negative one
// counts from the end, bounds are clamped to the items; a bare index and a
// step of 0 are refused. Of [a b c d], "1:-1" picks [b c] and "::-1" all four
// reversed. Note: these are Python's slice rules.
std::optional<std::vector<size_t>> SliceIndexes(std::string_view spec, size_t n) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t i = 0; i <= spec.size(); ++i) {
    if (i == spec.size() || spec[i] == ':') {
      parts.emplace_back(text::TrimSpace(spec.substr(start, i - start)));
      start = i + 1;
    }
  }
  if (parts.empty() || parts.size() > 3) return std::nullopt;
  if (parts.size() == 1) parts.insert(parts.begin(), "");  // one bound is the end: "2" is [:2]
  auto num = [](const std::string& s) -> std::optional<std::optional<int64_t>> {
    if (s.empty()) return std::optional<int64_t>();
    auto v = text::Atoi(s);
    if (!v) return std::nullopt;
    return std::optional<int64_t>(*v);
  };
  auto a = num(parts[0]), b = num(parts[1]);
  auto c = parts.size() == 3 ? num(parts[2])
                             : std::optional<std::optional<int64_t>>(std::optional<int64_t>());
  if (!a || !b || !c) return std::nullopt;
  int64_t step = c->value_or(1);
  if (step == 0) return std::nullopt;
  int64_t len = static_cast<int64_t>(n);
  auto clamp = [&](std::optional<int64_t> v, int64_t dflt) {
    if (!v) return dflt;
    int64_t x = *v;
    if (x < 0) x += len;
    if (step > 0) return std::clamp<int64_t>(x, 0, len);
    return std::clamp<int64_t>(x, -1, len - 1);
  };
  int64_t from = clamp(*a, step > 0 ? 0 : len - 1);
  int64_t to = clamp(*b, step > 0 ? len : -1);
  std::vector<size_t> out;
  for (int64_t i = from; step > 0 ? i < to : i > to; i += step)
    out.push_back(static_cast<size_t>(i));
  return out;
}

}  // namespace

void AddListFilters(FilterMap& f) {
  f["length"] = [](const Value& in, const Value*) { return Value(LengthOf(in)); };
  f["length_is"] = [](const Value& in, const Value* p) {
    if (!p || !p->IntegerParam()) return in;
    return Value(LengthOf(in) == *p->IntegerParam());
  };
  f["first"] = [](const Value& in, const Value*) {
    if (in.kind() == Kind::kList) return in.as_list().empty() ? Value("") : in.as_list().front();
    if (in.is_text()) {
      auto r = Runes(in.as_text());
      return r.empty() ? Value("") : Value(r.front());
    }
    return Value("");
  };
  f["last"] = [](const Value& in, const Value*) {
    if (in.kind() == Kind::kList) return in.as_list().empty() ? Value("") : in.as_list().back();
    if (in.is_text()) {
      auto r = Runes(in.as_text());
      return r.empty() ? Value("") : Value(r.back());
    }
    return Value("");
  };
  // The joined text is safe: with auto-escaping on, every item and the
  // joiner are escaped unless they are safe text themselves (the characters
  // of a text never are).
  f["join"] = [](const Value& in, const Value* p, bool autoescape) {
    if (!p) return in;
    auto escaped = [autoescape](const Value& v) {
      return autoescape && !v.safe() ? EscapeHTML(v.ToText()) : v.ToText();
    };
    std::vector<std::string> parts;
    if (in.kind() == Kind::kList) {
      for (const Value& v : in.as_list()) parts.push_back(escaped(v));
    } else if (in.is_text()) {
      parts = Runes(in.as_text());
      if (autoescape) {
        for (std::string& s : parts) s = EscapeHTML(s);
      }
    } else {
      return in;
    }
    std::string sep = escaped(*p);
    size_t total = 0;
    for (const auto& s : parts) total += s.size() + sep.size();
    if (total > internal::kMaxOutput) return in;
    return Value::Safe(Join(parts, sep));
  };
  f["slice"] = [](const Value& in, const Value* p) {
    if (!p) return in;
    std::string spec = p->ToText();
    if (in.kind() == Kind::kList) {
      auto idx = SliceIndexes(spec, in.as_list().size());
      if (!idx) return in;
      List out;
      for (size_t i : *idx) out.push_back(in.as_list()[i]);
      return Value(std::move(out));
    }
    if (in.is_text()) {
      auto runes = Runes(in.as_text());
      auto idx = SliceIndexes(spec, runes.size());
      if (!idx) return in;
      std::string out;
      for (size_t i : *idx) out += runes[i];
      return Value(std::move(out));
    }
    return in;
  };
  f["make_list"] = [](const Value& in, const Value*) {
    if (in.kind() == Kind::kList) return in;
    List out;
    for (auto& r : Runes(in.ToText())) out.push_back(Value(r));
    return Value(std::move(out));
  };
  f["random"] = [](const Value& in, const Value*) {
    thread_local std::mt19937_64 rng(std::random_device{}());
    if (in.kind() == Kind::kList) {
      if (in.as_list().empty()) return Value("");
      return in.as_list()[std::uniform_int_distribution<size_t>(0, in.as_list().size() - 1)(rng)];
    }
    if (in.is_text()) {
      auto r = Runes(in.as_text());
      if (r.empty()) return Value("");
      return Value(r[std::uniform_int_distribution<size_t>(0, r.size() - 1)(rng)]);
    }
    return in;
  };
}

}  // namespace nabix::tmpl::internal
