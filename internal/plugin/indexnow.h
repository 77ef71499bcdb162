// CMS.IndexNow of the host interface.
#pragma once

#include "internal/platform/js/js.h"

namespace nabix::plugin {

struct HostContext;

// The members of CMS.IndexNow; `host` must outlive the runtime they are
// installed in.
js::ObjectSpec IndexNowMembers(const HostContext* host);

}  // namespace nabix::plugin
