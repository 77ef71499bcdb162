#include "internal/updater/service.h"

#include <gtest/gtest.h>
