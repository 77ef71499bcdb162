/*
 * Makes random UUID text through libuuid; the 37-byte buffer holds 36 characters plus terminator.
 */
#include "internal/platform/uuid/uuid.h"

#include <uuid/uuid.h>

#include <array>

namespace nabix::uuid {

std::string New() {
  uuid_t id;
  uuid_generate_random(id);
  std::array<char, 37> text{};
  uuid_unparse_lower(id, text.data());
  return std::string(text.data());
}

}  // namespace nabix::uuid
