/*
 * Reads members of a parsed JSON object into typed C++ variables through chained get() calls. The
 * typed overloads share one path: find() locates the member, an absent or null one returns early,
 * and the kind is checked before the value is converted, so a wrong type ends in mismatch() and
 * not in an exception. mismatch() keeps the first error for error() and raises a flag that tells
 * the optional overload its inner get() refused the value.
 */
#include "internal/platform/http/bind.h"

#include <limits>

#include "internal/platform/text/text.h"

namespace nabix::http {

namespace {

// Names the kind for error messages. Integers and floating-point values are both "number"; what
// matches no test is reported as "null".
std::string_view JsonKind(const nlohmann::json& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

// An integer literal that fits in int64; nullopt for fractions, exponents
// (parsed as doubles) and larger values.
std::optional<int64_t> AsInt64(const nlohmann::json& v) {
  // Must come first: is_number_integer() is also true for unsigned values, and converting
  // 9223372036854775808 straight to int64_t would turn it negative. Here it gives nullopt.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

}  // namespace

const nlohmann::json* JsonFields::find(std::string_view key) const {
  if (!object_.is_object()) return nullptr;
  auto it = object_.find(key);
  if (it != object_.end()) return &*it;
  // Reached only when no key matches exactly, so "id" wins over "ID" wherever it stands. Among
  // several folded matches the first in the object's iteration order is taken.
  for (auto m = object_.begin(); m != object_.end(); ++m) {
    if (text::EqualFold(m.key(), key)) return &*m;
  }
  return nullptr;
}

void JsonFields::mismatch(std::string_view key, const nlohmann::json& v, std::string_view type) {
  // Set on every mismatch, even when an earlier error is the one kept.
  mismatch_ = true;
  if (error_.ok()) {
    error_ = errors::Errorf("json: cannot unmarshal {} into field {} of type {}", JsonKind(v), key,
                            type);
  }
}

JsonFields& JsonFields::get(std::string_view key, std::string& out) {
  const nlohmann::json* v = find(key);
  if (v == nullptr || v->is_null()) return *this;
  if (!v->is_string()) {
    mismatch(key, *v, "string");
  } else {
    out = v->get<std::string>();
  }
  return *this;
}

JsonFields& JsonFields::get(std::string_view key, bool& out) {
  const nlohmann::json* v = find(key);
  if (v == nullptr || v->is_null()) return *this;
  if (!v->is_boolean()) {
    mismatch(key, *v, "bool");
  } else {
    out = v->get<bool>();
  }
  return *this;
}

JsonFields& JsonFields::get(std::string_view key, int64_t& out) {
  const nlohmann::json* v = find(key);
  if (v == nullptr || v->is_null()) return *this;
  if (std::optional<int64_t> n = AsInt64(*v)) {
    out = *n;
  } else {
    mismatch(key, *v, "int64");
  }
  return *this;
}

JsonFields& JsonFields::get(std::string_view key, int& out) {
  const nlohmann::json* v = find(key);
  if (v == nullptr || v->is_null()) return *this;
  std::optional<int64_t> n = AsInt64(*v);
  // The range is checked in 64 bits before narrowing; with a 32-bit int, 2147483648 is refused and
  // does not wrap.
  if (n && *n >= std::numeric_limits<int>::min() && *n <= std::numeric_limits<int>::max()) {
    out = static_cast<int>(*n);
  } else {
    mismatch(key, *v, "int");
  }
  return *this;
}

JsonFields& JsonFields::get(std::string_view key, uint64_t& out) {
  const nlohmann::json* v = find(key);
  if (v == nullptr || v->is_null()) return *this;
  // Does not go through AsInt64, which would refuse the upper half of the range, such as
  // 18446744073709551615. Signed values are accepted from 0 up, so -1 is a mismatch.
  if (v->is_number_unsigned()) {
    out = v->get<uint64_t>();
  } else if (v->is_number_integer() && v->get<int64_t>() >= 0) {
    out = static_cast<uint64_t>(v->get<int64_t>());
  } else {
    mismatch(key, *v, "uint64");
  }
  return *this;
}

JsonFields& JsonFields::get(std::string_view key, double& out) {
  const nlohmann::json* v = find(key);
  if (v == nullptr || v->is_null()) return *this;
  // Integers are accepted too, and large ones are rounded: 9007199254740993 is read as
  // 9007199254740992.
  if (!v->is_number()) {
    mismatch(key, *v, "float64");
  } else {
    out = v->get<double>();
  }
  return *this;
}

JsonFields& JsonFields::get(std::string_view key, std::vector<std::string>& out) {
  const nlohmann::json* v = find(key);
  if (v == nullptr || v->is_null()) return *this;
  if (!v->is_array()) {
    mismatch(key, *v, "[]string");
    return *this;
  }
  // Collected aside, so that a bad item leaves `out` untouched: ["a", null] gives "a" and "",
  // while ["a", 1] changes nothing and records an error. An empty array empties `out`.
  std::vector<std::string> items;
  for (const nlohmann::json& item : *v) {
    if (item.is_null()) {
      items.emplace_back();
    } else if (item.is_string()) {
      items.push_back(item.get<std::string>());
    } else {
      mismatch(key, item, "string");
      return *this;
    }
  }
  out = std::move(items);
  return *this;
}

JsonFields& JsonFields::get(std::string_view key, nlohmann::json& out) {
  const nlohmann::json* v = find(key);
  if (v != nullptr && !v->is_null()) out = *v;
  return *this;
}

}  // namespace nabix::http
