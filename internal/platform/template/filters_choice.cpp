// Filters that choose between values by the input's truth: default,
// default_if_none and yesno.
#include "internal/platform/template/builtin_filters.h"

namespace nabix::tmpl::internal {

// Registers three filters that choose a result from the input's state. The default filter replaces
// an input that is not truthy, default_if_none only none; without a parameter both return the
// input.
void AddChoiceFilters(FilterMap& f) {
  f["default"] = [](const Value& in, const Value* p) {
    if (!in.Truthy() && p) return *p;
    return in;
  };
  f["default_if_none"] = [](const Value& in, const Value* p) {
    if (in.is_none() && p) return *p;
    return in;
  };
  f["yesno"] = [](const Value& in, const Value* p) {
    std::string spec = p ? p->ToText() : "yes,no,maybe";
    std::vector<std::string> bits;
    size_t start = 0;
    for (size_t i = 0; i <= spec.size(); ++i) {
      if (i == spec.size() || spec[i] == ',') {
        bits.push_back(spec.substr(start, i - start));
        start = i + 1;
      }
    }
    if (bits.size() < 2) return in;
    // None takes the third word, or the second when only two are given: "on,off" gives "off".
    if (in.is_none()) return Value(bits.size() > 2 ? bits[2] : bits[1]);
    return Value(in.Truthy() ? bits[0] : bits[1]);
  };
}

}  // namespace nabix::tmpl::internal
