// What a category or tag holds of posts and pages: the published ones
// linked to it, and the links a deleted term leaves. The term records
// themselves belong to their controller; the links are posts' data, so
// they are read and removed only here. Namespace nabix::content (folder
// internal/content).
//
// Thread safety: plain functions over the handle they are given.
#pragma once

#include <cstdint>

#include "internal/database/handle.h"
#include "internal/platform/errors/errors.h"

namespace nabix::content {

// The published posts and pages linked to the term.
Result<int64_t> PublishedPostCount(db::Handle& h, int64_t term_id);

// Removes every link to the term; the posts stay. Call inside the
// transaction that deletes the term.
Error UnlinkTerm(db::Handle& h, int64_t term_id);

}  // namespace nabix::content
