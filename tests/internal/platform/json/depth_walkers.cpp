// The deepest document Parse admits goes through every walker that recurses
// once per level, on a thread with a fraction of a worker's stack; one
// level more is refused before any walker sees it.
#include <pthread.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/platform/json/json.h"
#include "internal/platform/template/template.h"
#include "internal/platform/template/value.h"

namespace nabix::json {
namespace {

// Worker threads get the default 8 MiB. Address-sanitizer frames are several
// times larger (tmpl::FromJSON takes over 2 KiB a level), so such a build
// gets half a worker's stack.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
constexpr bool kAddressSanitizer = __has_feature(address_sanitizer);
#else
constexpr bool kAddressSanitizer = false;
#endif
constexpr size_t kModestStack = size_t{kAddressSanitizer ? 4 : 1} << 20;

// Runs `fn` on a new thread with a stack of `stack_bytes`.
void RunOnStack(size_t stack_bytes, const std::function<void()>& fn) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, stack_bytes), 0);
  pthread_t thread;
  auto body = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, body, const_cast<std::function<void()>*>(&fn)), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// `depth` levels, arrays and objects in turn, with numbers innermost.
std::string Nested(int depth) {
  std::string open, close;
  for (int i = 0; i < depth; ++i) {
    open += i % 2 == 0 ? "[" : R"({"k":)";
    close.insert(0, i % 2 == 0 ? "]" : "}");
  }
  return open + ((depth - 1) % 2 == 0 ? "1.5,7" : "1.5") + close;
}

TEST(JsonDepth, DeepestAdmittedDocumentPassesEveryWalker) {
  RunOnStack(kModestStack, [] {
    for (int depth : {kMaxDepth - 1, kMaxDepth}) {
      const std::string text = Nested(depth);
      Result<Value> doc = Parse(text);
      ASSERT_TRUE(doc.ok()) << depth << ": " << doc.error().message();
      EXPECT_EQ(Marshal(*doc), text);
      Result<std::string> strict = MarshalStrict(*doc);
      ASSERT_TRUE(strict.ok());
      EXPECT_EQ(*strict, text);

      Result<Value> floats = Parse(text, Numbers::kFloat64);
      ASSERT_TRUE(floats.ok());
      EXPECT_EQ(Marshal(*floats), text);

      const Value copy = *doc;  // nlohmann copies and compares recursively
      EXPECT_EQ(copy, *doc);
      const OrderedValue ordered = *doc;
      EXPECT_EQ(MarshalOrdered(ordered), text);

      const tmpl::Value value = tmpl::FromJSON(*doc);
      const tmpl::Value value_copy = value;
      EXPECT_TRUE(value_copy == value);
      Result<OrderedValue> back = tmpl::ToJSON(value);
      ASSERT_TRUE(back.ok());
      EXPECT_EQ(MarshalOrdered(*back), text);
      const std::vector<tmpl::Value> args{value};
      EXPECT_FALSE(tmpl::Sprintf("%v", args).empty());
    }
  });
}

TEST(JsonDepth, OneLevelMoreIsRefused) {
  for (int depth : {kMaxDepth + 1, kMaxDepth + 2, 100000}) {
    for (Numbers numbers : {Numbers::kExact, Numbers::kFloat64}) {
      Result<Value> doc = Parse(Nested(depth), numbers);
      ASSERT_FALSE(doc.ok()) << depth;
      EXPECT_EQ(doc.error().message(), "invalid JSON: exceeded max depth");
    }
  }
}

}  // namespace
}  // namespace nabix::json
