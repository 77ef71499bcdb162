// CMS.Media of the host interface: the image optimiser (internal/media) over
// the sandbox's upload folder, and the media library rows (table `media`)
// that follow the files it changes or finds unregistered.
//
// Members, in this order: ScanImages(options, limit), OptimizeFile(path,
// options, skip_record), InspectUrl(url), OptimizeUrl(url, options, save,
// overwrite), SyncUnindexed(), mounted behind the "media" permission
// (host_api.h). An optimiser failure is thrown as "<Member> failed: <cause>".
// Options count only as a plain object; anything else gives the optimiser's
// defaults. Results are objects keyed by the result records' field names
// (TotalImages, SkipReason, PreviewDataURL, ...).
//
// Paths: OptimizeFile joins its path (a leading "/uploads/" removed) under
// the upload folder and refuses one that leaves it, lexically or through a
// symbolic link. Remote images are fetched under the sandbox's allowed
// networks.
//
// Rows: written through the site's write connection (author 1), never
// reported to the script when they fail; a rewritten file stays rewritten.
// The members run on the guard's clock (it is not paused), and a plugin call
// may come from a thread that holds the write connection and waits for the
// call (a block renderer inside the index rebuild's transaction): so each
// member waits at most the sandbox's record wait (kMediaRecordWait) for the
// connection, then skips its recording with the log line
// "[Plugin:<id>] Warning: Failed to record media to DB: write connection
// busy". Without a database nothing is recorded and SyncUnindexed answers 0.
#pragma once

#include <chrono>

#include "internal/platform/js/js.h"

namespace nabix::plugin {

struct HostContext;

inline constexpr std::chrono::nanoseconds kMediaRecordWait = std::chrono::seconds(5);

// The members of CMS.Media; `host` must outlive the runtime they are
// installed in.
js::ObjectSpec MediaMembers(const HostContext* host);

}  // namespace nabix::plugin
