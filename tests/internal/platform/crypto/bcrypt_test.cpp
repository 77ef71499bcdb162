/*
 * Checks hashing and verifying passwords with bcrypt: the format and cost of new hashes, the
 * limits on input, and the version prefixes accepted when checking. HashPassword refuses input
 * that bcrypt would cut short, while CheckPassword answers false for such input and for malformed
 * hashes. The last test hands a hash to the htpasswd tool.
 */
#include "internal/platform/crypto/bcrypt.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace nabix::crypto {
namespace {

TEST(Bcrypt, HashesAtTheRequestedCostAndChecks) {
  auto hash = HashPassword("correct horse");
  ASSERT_TRUE(hash.ok()) << hash.error().message();
  EXPECT_TRUE(hash->starts_with("$2b$10$")) << *hash;
  EXPECT_EQ(hash->size(), 60u);
  EXPECT_TRUE(CheckPassword(*hash, "correct horse"));
  EXPECT_FALSE(CheckPassword(*hash, "correct horsf"));
  EXPECT_FALSE(CheckPassword(*hash, ""));
  auto again = HashPassword("correct horse");
  EXPECT_NE(*again, *hash);  // a fresh salt each time
  EXPECT_TRUE(HashPassword("x", 4)->starts_with("$2b$04$"));
  // Cost 4 is the lowest accepted; 3 is an error, not raised to 4.
  EXPECT_FALSE(HashPassword("x", 3).ok());
}

TEST(Bcrypt, RefusesWhatTheLibraryWouldTruncate) {
  const std::string max(72, 'a');
  auto ok = HashPassword(max, 4);
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(CheckPassword(*ok, max));
  EXPECT_FALSE(CheckPassword(*ok, max + "b"));  // would match after truncation

  auto too_long = HashPassword(std::string(73, 'a'), 4);
  ASSERT_FALSE(too_long.ok());
  EXPECT_TRUE(errors::Is(too_long.error(), ErrPasswordTooLong));
  EXPECT_EQ(too_long.error().message(), "bcrypt: password length exceeds 72 bytes");

  // The explicit length 5 keeps the bytes after the NUL, which a C string would lose, making this
  // password equal to "ab".
  auto nul = HashPassword(std::string("ab\0cd", 5), 4);
  ASSERT_FALSE(nul.ok());
  EXPECT_TRUE(errors::Is(nul.error(), ErrPasswordHasNul));
  auto ab = HashPassword("ab", 4);
  EXPECT_FALSE(CheckPassword(*ab, std::string("ab\0cd", 5)));
}

TEST(Bcrypt, ChecksEveryVersionPrefix) {
  // One hash read under the other two prefixes: same algorithm for ASCII.
  auto b = HashPassword("password", 4);
  ASSERT_TRUE(b.ok());
  for (const char* prefix : {"$2a$", "$2y$"}) {
    // Dropping the first four characters, "$2b$", leaves the cost, salt and digest unchanged.
    const std::string other = prefix + b->substr(4);
    EXPECT_TRUE(CheckPassword(other, "password")) << other;
  }
  EXPECT_FALSE(CheckPassword("$1$abc$def", "password"));
  EXPECT_FALSE(CheckPassword("", "password"));
  EXPECT_FALSE(CheckPassword("$2b$10$short", "password"));
}

TEST(Bcrypt, HtpasswdAcceptsTheHash) {
  if (std::system("command -v htpasswd >/dev/null 2>&1") != 0) GTEST_SKIP() << "no htpasswd";
  auto hash = HashPassword("s3cret-pass");
  ASSERT_TRUE(hash.ok());
  const auto file =
      std::filesystem::temp_directory_path() / ("nabix-htpasswd-" + std::to_string(::getpid()));
  // The temporary stream closes at the end of this statement, so the file is complete before
  // htpasswd reads it.
  std::ofstream(file) << "root:" << *hash << "\n";
  const std::string base = "htpasswd -vb " + file.string() + " root ";
  EXPECT_EQ(std::system((base + "s3cret-pass >/dev/null 2>&1").c_str()), 0);
  // A wrong password must fail, or the success above would prove nothing.
  EXPECT_NE(std::system((base + "wrong >/dev/null 2>&1").c_str()), 0);
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace nabix::crypto
