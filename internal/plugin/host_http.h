// CMS.Http of the host interface: a backend script's outgoing GET and POST.
//
// Both members are mounted behind the "http" permission (host_api.h) and go
// through the sandbox's own client, whose rules the plugin cannot change:
// http and https only, TLS verified, at most 10 redirects, 15 s for the whole
// exchange, and no connection into a special-purpose range (loopback,
// private, link-local, metadata) unless the site's allowed networks hold it.
// The guard's clock is paused during the request and restarts with the whole
// budget.
//
// The answer is the body parsed as one JSON value (numbers as doubles), or
// else the body as text; status and headers are not looked at. A body past
// kMaxHttpBodyBytes fails the call; a transfer that breaks off after the
// headers (a time-out included) answers what was read. A failure is thrown
// as "HTTP Get request failed: <cause>" ("HTTP Post ..."), the cause naming
// the URL without user-info, query or fragment: these texts reach the health
// record, the log and webhooks.
#pragma once

#include <cstddef>

#include "internal/platform/errors/errors.h"
#include "internal/platform/httpclient/httpclient.h"
#include "internal/platform/js/js.h"
#include "internal/platform/netaddr/netaddr.h"
#include "internal/platform/timefmt/timefmt.h"

namespace nabix::plugin {

struct HostContext;

inline constexpr size_t kMaxHttpBodyBytes = size_t{32} << 20;
inline constexpr timefmt::Duration kHttpTimeout = std::chrono::seconds(15);

// The options of a sandbox's client: `timeout` overall, 10 redirects,
// special-purpose ranges refused unless `allowed_networks` holds them.
httpclient::Options PluginHTTPOptions(const netaddr::RangeSet& allowed_networks,
                                      timefmt::Duration timeout = kHttpTimeout);

// The members of CMS.Http, Get and Post, over `host`'s client; `host` must
// outlive the runtime they are installed in.
js::ObjectSpec HttpMembers(const HostContext* host);

}  // namespace nabix::plugin
