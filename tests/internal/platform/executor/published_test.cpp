#include "internal/platform/executor/published.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace nabix::executor {
namespace {

std::shared_ptr<const std::string> Text(std::string s) {
  return std::make_shared<const std::string>(std::move(s));
}

// More instances than a thread keeps slots for, read by turns: each read
// gives its own instance's current value, and a store shows at the next read.
TEST(Published, ReadsByTurnsSeeEachInstanceAndEveryStore) {
  std::vector<std::unique_ptr<Published<std::string>>> values;
  for (int i = 0; i < 6; ++i) {
    values.push_back(std::make_unique<Published<std::string>>(Text("v" + std::to_string(i))));
  }
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < values.size(); ++i) {
      const std::string want = "v" + std::to_string(i) + (round > 0 ? "r" : "");
      ASSERT_EQ(*values[i]->Load(), want) << "instance " << i << ", round " << round;
    }
    for (size_t i = 0; i < values.size(); ++i)
      values[i]->Store(Text("v" + std::to_string(i) + "r"));
  }
  Published<std::string> empty;
  EXPECT_EQ(empty.Load(), nullptr);
}

TEST(Published, CompareAndStoreReplacesOnlyTheExpectedValue) {
  Published<std::string> value(Text("a"));
  auto seen = value.Load();
  EXPECT_TRUE(value.CompareAndStore(seen, Text("b")));
  EXPECT_FALSE(value.CompareAndStore(seen, Text("c")));  // no longer current
  EXPECT_EQ(*value.Load(), "b");
}

// A value read on one thread stays alive while that thread holds it, after
// another thread replaced it; readers converge on the last store.
TEST(Published, ReadersKeepWhatTheyHoldWhileAWriterReplacesIt) {
  Published<std::string> value(Text("0"));
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        std::shared_ptr<const std::string> held = value.Load();
        const std::string copy = *held;
        if (copy.empty() || *held != copy) ++bad;
      }
    });
  }
  for (int i = 1; i <= 2000; ++i) value.Store(Text(std::to_string(i)));
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
  std::string last;
  std::thread([&] { last = *value.Load(); }).join();
  EXPECT_EQ(last, "2000");
}

}  // namespace
}  // namespace nabix::executor
