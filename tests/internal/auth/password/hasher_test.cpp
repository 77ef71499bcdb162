// The password-hashing pool on its own: results as bcrypt gives them, and
// callers that never hang when their work is dropped.
#include "internal/auth/password/hasher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/crypto/bcrypt.h"
#include "tests/support/expect_ok.h"

namespace nabix::password {
namespace {

TEST(PasswordHasher, HashesAndChecksAsBcryptDoes) {
  Hasher hasher({.threads = 2, .queue_capacity = 4});
  Result<std::string> hash = hasher.Hash("password123", 4);
  ASSERT_OK(hash);
  EXPECT_EQ(hash->substr(0, 7), "$2b$04$");
  EXPECT_TRUE(crypto::CheckPassword(*hash, "password123"));
  EXPECT_EQ(hasher.Check(*hash, "password123").value_or(false), true);
  EXPECT_EQ(hasher.Check(*hash, "password124").value_or(true), false);
  // bcrypt's own refusals come back as they are, not as "busy".
  Result<std::string> too_long = hasher.Hash(std::string(73, 'p'), 4);
  ASSERT_FALSE(too_long.ok());
  EXPECT_TRUE(errors::Is(too_long.error(), crypto::ErrPasswordTooLong))
      << too_long.error().message();
}

TEST(PasswordHasher, CallersWhoseWorkIsDroppedGetBusyInsteadOfWaitingForever) {
  Hasher hasher({.threads = 1, .queue_capacity = 16});
  constexpr int kCallers = 8;
  std::vector<Error> errors(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] { errors[i] = hasher.Hash("password123", 12).error(); });
  }
  // Whatever each caller reached (running, queued or not yet submitted), the
  // stop answers it; dropping queued work is what this stop reports.
  (void)hasher.Shutdown(std::chrono::milliseconds(0));
  for (auto& t : callers) t.join();
  for (const Error& err : errors) {
    EXPECT_TRUE(!err || errors::Is(err, ErrHasherBusy)) << err.message();
  }
  // A stopped hasher refuses at once.
  Result<bool> after = hasher.Check("$2b$04$x", "password123");
  ASSERT_FALSE(after.ok());
  EXPECT_TRUE(errors::Is(after.error(), ErrHasherBusy));
  EXPECT_EQ(after.error().message(), "Server busy, please retry");
}

// Holds the hasher's `capacity()` calls busy with slow hashes until Release.
class Filler {
 public:
  explicit Filler(Hasher& hasher) {
    for (std::size_t i = 0; i < hasher.capacity(); ++i) {
      callers_.emplace_back([&hasher] { (void)hasher.Hash("password123", 13); });
    }
    while (!hasher.Full()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Filler() { Release(); }
  void Release() {
    for (auto& t : callers_) t.join();
    callers_.clear();
  }

 private:
  std::vector<std::thread> callers_;
};

TEST(PasswordHasher, RefusesAtOnceOnlyWhenThreadsAndQueueAreAllTaken) {
  Hasher hasher({.threads = 1, .queue_capacity = 2});
  EXPECT_EQ(hasher.capacity(), 3u);
  EXPECT_FALSE(hasher.Full());
  {
    Filler filler(hasher);
    Result<bool> refused = hasher.Check("$2b$04$x", "password123");
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(errors::Is(refused.error(), ErrHasherBusy));
    // Refused before any of the slow hashes ended: it did not wait for one.
    EXPECT_TRUE(hasher.Full());
    filler.Release();
  }
  // Every slot came back: a full set of calls is taken again.
  EXPECT_FALSE(hasher.Full());
  Result<std::string> hash = hasher.Hash("password123", 4);
  ASSERT_OK(hash);
  EXPECT_EQ(hasher.Check(*hash, "password123").value_or(false), true);
}

}  // namespace
}  // namespace nabix::password
