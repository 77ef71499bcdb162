// CMS.Media of the host interface.
#pragma once

#include "internal/platform/js/js.h"

namespace nabix::plugin {

struct HostContext;

// The members of CMS.Media; `host` must outlive the runtime they are
// installed in.
js::ObjectSpec MediaMembers(const HostContext* host);

}  // namespace nabix::plugin
