// The writing assistant.
#include <gtest/gtest.h>

#include "internal/web/controllers/admin/ai_writing_controller.h"
