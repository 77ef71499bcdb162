/*
 * Converts values between the script host and JSON by walking the tree recursively and building a
 * new one, so later changes to the source containers do not reach the result. A time does not
 * survive the round trip, since it comes back as a string.
 */
#include "internal/plugin/values.h"

#include "internal/platform/json/json.h"

namespace nabix::plugin {
namespace {

json::Value ToJSONAt(const js::HostValue& value, int depth) {
  // The outermost value has depth 0, so a container at exactly kMaxDepth is still written, with
  // null for each element. The bound also ends the walk when a list or map contains itself.
  if (depth > js::kMaxDepth) return nullptr;
  struct Visitor {
    int depth;
    json::Value operator()(std::monostate) { return nullptr; }
    json::Value operator()(bool b) { return b; }
    json::Value operator()(int64_t i) { return i; }
    json::Value operator()(double d) { return d; }
    json::Value operator()(const std::string& s) { return s; }
    json::Value operator()(const timefmt::Time& t) { return timefmt::FormatRFC3339Nano(t); }
    json::Value operator()(const js::ListPtr& l) {
      json::Value out = json::Value::array();
      // A null list pointer gives an empty array, not null; maps likewise give an empty object.
      if (l) {
        for (const js::HostValue& v : *l) out.push_back(ToJSONAt(v, depth + 1));
      }
      return out;
    }
    json::Value operator()(const js::MapPtr& m) {
      json::Value out = json::Value::object();
      if (m) {
        for (const auto& [k, v] : *m) out[k] = ToJSONAt(v, depth + 1);
      }
      return out;
    }
  };
  return std::visit(Visitor{depth}, value.value);
}

}  // namespace

js::HostValue FromJSON(const json::Value& value) {
  switch (value.type()) {
    case json::Value::value_t::boolean:
      return value.get<bool>();
    case json::Value::value_t::number_integer:
      return value.get<int64_t>();
    case json::Value::value_t::number_unsigned: {
      const auto u = value.get<uint64_t>();
      // 9223372036854775807 still fits and stays an integer; 9223372036854775808 becomes a double,
      // and larger values may be rounded.
      if (u <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(u);
      return static_cast<double>(u);
    }
    case json::Value::value_t::number_float:
      return value.get<double>();
    case json::Value::value_t::string:
      return value.get<std::string>();
    case json::Value::value_t::array: {
      auto list = js::NewList();
      for (const json::Value& e : value) list->push_back(FromJSON(e));
      return list;
    }
    case json::Value::value_t::object: {
      auto map = js::NewMap();
      // Iterators are used because a range-for would yield the values without their keys.
      for (auto it = value.begin(); it != value.end(); ++it) (*map)[it.key()] = FromJSON(*it);
      return map;
    }
    default:
      return {};
  }
}

json::Value ToJSON(const js::HostValue& value) { return ToJSONAt(value, 0); }

}  // namespace nabix::plugin
