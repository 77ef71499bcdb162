// CMS.AI of the host interface: the site's AI engine for a backend script.
//
// The members are mounted behind the "ai" permission (host_api.h); refused,
// IsEnabled answers false. IsEnabled answers whether a call could be made:
// the sandbox has an engine and the engine is enabled; it never throws. Chat
// and GenerateJSON first check the engine ("AI service is disabled or not
// configured in system settings", before any model call). They take both
// prompts as text and call the engine under a deadline of the sandbox's AI
// time-out (60 s) with the caller tag "plugin:<id>", which the engine writes
// into its usage rows; the guard's clock is paused meanwhile. A failure is
// thrown as "AI Chat failed: <cause>" or "AI GenerateJSON failed: <cause>".
// Chat answers the reply text (the usage is dropped); GenerateJSON the
// object, or null when none.
#pragma once

#include "internal/platform/js/js.h"
#include "internal/platform/timefmt/timefmt.h"

namespace nabix::plugin {

struct HostContext;

inline constexpr timefmt::Duration kAITimeout = std::chrono::seconds(60);

// The members of CMS.AI over `host`'s engine; `host` must outlive the
// runtime they are installed in.
js::ObjectSpec AIMembers(const HostContext* host);

}  // namespace nabix::plugin
