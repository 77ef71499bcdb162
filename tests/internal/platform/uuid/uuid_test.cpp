/*
 * Checks over a hundred fresh ids that New returns distinct version 4 UUIDs in the 36-character
 * lower-case form.
 */
#include "internal/platform/uuid/uuid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace nabix::uuid {
namespace {

TEST(UUIDTest, NewIsARandomVersionFourInLowerCase) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string id = New();
    ASSERT_EQ(id.size(), 36u) << id;
    for (size_t k : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[k], '-') << id;
    EXPECT_EQ(id[14], '4') << id;                                          // version
    // The top two bits of this digit are fixed at binary 10, which leaves 8, 9, a and b.
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;  // variant
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace nabix::uuid
