#include "internal/updater/packages.h"

#include <gtest/gtest.h>
