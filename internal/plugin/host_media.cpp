#include "internal/plugin/host_media.h"

namespace nabix::plugin {

js::ObjectSpec MediaMembers(const HostContext*) { return {}; }

}  // namespace nabix::plugin
