#include "internal/updater/service.h"

namespace nabix::updater {}  // namespace nabix::updater
