#include "internal/updater/packages.h"

namespace nabix::updater {}  // namespace nabix::updater
