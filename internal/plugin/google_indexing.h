// CMS.GoogleIndexing of the host interface.
#pragma once

#include "internal/platform/js/js.h"

namespace nabix::plugin {

struct HostContext;

// The members of CMS.GoogleIndexing; `host` must outlive the runtime they are
// installed in.
js::ObjectSpec GoogleIndexingMembers(const HostContext* host);

}  // namespace nabix::plugin
