// The names of our JSON value types without the full JSON header: for
// headers that only pass values along. Code that reads or builds values
// includes json.h.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace nabix::json {

using Value = nlohmann::json;                 // objects sorted by key
using OrderedValue = nlohmann::ordered_json;  // objects in insertion order

}  // namespace nabix::json
