#include "internal/plugin/indexnow.h"

namespace nabix::plugin {

js::ObjectSpec IndexNowMembers(const HostContext*) { return {}; }

}  // namespace nabix::plugin
