// The default theme compiled into the executable (package `themes`).
//
// EnsureDefaultTheme writes it to `target` (start-up: "themes/default") when
// `target`/theme.toml cannot be examined: folders 0755 and files 0644,
// replacing files already there, depth-first in name order, theme.toml last,
// so an interrupted extraction is finished by the next start. It logs
// "[Theme] Extracted embedded default theme (%d files) to %s" and returns
// the first failure, which ends the walk. With theme.toml present it does
// nothing at all. `written`, when set, is called with each file's relative
// path ("views/post.html") once that file is written and closed, in the
// order of the writes.
//
// Thread safety: the tree is read-only; call EnsureDefaultTheme from one
// thread (start-up), as two extractions into one folder would interleave.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/platform/errors/errors.h"
#include "internal/platform/http/embed.h"

namespace nabix::themes {

// The embedded tree; paths relative to the theme folder ("views/post.html").
const http::EmbeddedTree& DefaultTheme();

Error EnsureDefaultTheme(const std::string& target,
                         const std::function<void(std::string_view rel)>& written = {});

}  // namespace nabix::themes
