// Package-internal steps shared by the optimiser's files.
#pragma once

#include <string_view>

#include "internal/media/optimizer.h"

namespace nabix::media::detail {

// OptimizeBuffer, with `png_as_jpeg` writing a PNG source as JPEG too.
Result<OptimizedBuffer> OptimizeBufferTo(std::string_view bytes, const OptimizerOptions& opts,
                                         bool png_as_jpeg);

}  // namespace nabix::media::detail
