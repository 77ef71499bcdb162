// The copilot's theme mode.
#include <gtest/gtest.h>

#include "tests/internal/theme/fake_copilot_engine.h"
