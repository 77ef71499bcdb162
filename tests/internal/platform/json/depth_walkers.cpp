// The deepest document Parse admits goes through every walker that recurses
// once per level, on half the stack of the threads that serve requests; one
// level more is refused before any walker sees it.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/platform/executor/executor.h"
#include "internal/platform/json/json.h"
#include "internal/platform/template/template.h"
#include "internal/platform/template/value.h"
#include "tests/support/small_stack.h"

namespace nabix::json {
namespace {

// The other half is room for the request's chain beneath the walk. The
// costliest walks (tmpl::FromJSON, the ordered writer) take some 2.7 KiB a
// level with the address sanitizer, and the thread sanitizer keeps about
// 770 KiB of its own in each thread's stack.
constexpr size_t kWalkStack = executor::kThreadStackBytes / 2;
using testsupport::RunOnStack;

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
  RunOnStack(kWalkStack, [] {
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
