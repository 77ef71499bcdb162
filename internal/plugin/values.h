// Host values and JSON: the storage tables keep JSON text, the probe and
// the administration routes speak JSON.
#pragma once

#include "internal/platform/js/js.h"
#include "internal/platform/json/value_fwd.h"

namespace nabix::plugin {

// Numbers keep their kind (integers stay integers); objects become maps.
js::HostValue FromJSON(const json::Value& value);
// Times become RFC 3339 text; nesting is bounded by js::kMaxDepth (deeper
// parts become null).
json::Value ToJSON(const js::HostValue& value);

}  // namespace nabix::plugin
