// Random identifiers: version-4 UUIDs in their 36-character lower-case text
// form ("xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx"), for post and term groups,
// post ids and webhook deliveries. Namespace nabix::uuid.
//
// Thread safety: New may be called from any thread at once.
#pragma once

#include <string>

namespace nabix::uuid {

// A new random version-4 UUID, lower-case, with hyphens.
std::string New();

}  // namespace nabix::uuid
