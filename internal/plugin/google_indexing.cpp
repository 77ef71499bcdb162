#include "internal/plugin/google_indexing.h"

namespace nabix::plugin {

js::ObjectSpec GoogleIndexingMembers(const HostContext*) { return {}; }

}  // namespace nabix::plugin
