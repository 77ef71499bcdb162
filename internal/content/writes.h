// What the content service's writes share: the kind of a failed write and
// the revision row every body change adds. For the service's own files only.
#pragma once

#include <cstdint>

#include "internal/database/handle.h"
#include "internal/models/models.h"
#include "internal/platform/errors/errors.h"
#include "internal/platform/timefmt/timefmt.h"

namespace nabix::content {

// A failed write is the server's fault whatever its cause said, so that no
// caller takes it for a missing post or a bad request.
Error WriteFailed(const Error& err);

// A missing document reads back as "null"; it is written back as NULL, not
// as that text.
models::JSONB StoredDocument(const models::JSONB& doc);

// Adds a revision of the post holding `document` (NULL when it is empty or
// "null"), created at `at`; its id is set on success.
Error AddRevision(db::Handle& h, int64_t post_id, const models::JSONB& document,
                  const timefmt::Time& at, int64_t* revision_id = nullptr);

}  // namespace nabix::content
