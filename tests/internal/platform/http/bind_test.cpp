// Reading JSON fields with Go's decoding rules.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/platform/http/bind.h"
#include "internal/platform/json/json.h"

namespace nabix::http {
namespace {

// The defaults differ from the values the tests send, so a field that was left alone can be told
// from one that was written.
struct Record {
  std::string name = "keep";
  bool active = false;
  int count = -1;
  int64_t big = -1;
  uint64_t id = 7;
  double ratio = -1;
  std::vector<std::string> tags = {"old"};
  std::optional<std::string> slug = "old-slug";
};

// Runs one get per field in a single chain; error() at its end gives the first mismatch, or an
// empty Error when every field fitted.
Error Read(const std::string& text, Record& r) {
  Result<nlohmann::json> doc = json::Parse(text);
  EXPECT_TRUE(doc.ok()) << text;
  return JsonFields(*doc)
      .get("name", r.name)
      .get("active", r.active)
      .get("count", r.count)
      .get("big", r.big)
      .get("id", r.id)
      .get("ratio", r.ratio)
      .get("tags", r.tags)
      .get("slug", r.slug)
      .error();
}

TEST(JsonFieldsTest, GoDecodingRules) {
  {
    Record r;
    EXPECT_TRUE(
        Read(R"({"name":"a","active":true,"count":3,"big":-9007199254740993,)"
             R"("id":18446744073709551615,"ratio":2,"tags":["x",null],"slug":"s","extra":{}})",
             r)
            .ok());
    EXPECT_EQ(r.name, "a");
    EXPECT_TRUE(r.active);
    EXPECT_EQ(r.count, 3);
    // This is -(2^53 + 1), which a double cannot hold: a detour through floating point would give
    // -9007199254740992.
    EXPECT_EQ(r.big, -9007199254740993);
    // The largest uint64_t, out of reach for a signed 64-bit read.
    EXPECT_EQ(r.id, 18446744073709551615ull);
    EXPECT_EQ(r.ratio, 2.0);
    // A null element still takes its place in the list, as an empty string.
    EXPECT_EQ(r.tags, (std::vector<std::string>{"x", ""}));
    EXPECT_EQ(r.slug, "s");
  }
  {
    // Absent and null leave values; a null optional becomes empty.
    Record r;
    EXPECT_TRUE(Read(R"({"name":null,"tags":null,"slug":null})", r).ok());
    EXPECT_EQ(r.name, "keep");
    EXPECT_EQ(r.tags, (std::vector<std::string>{"old"}));
    EXPECT_EQ(r.slug, std::nullopt);
  }
  {
    // Keys match without regard to case when no exact key exists.
    Record r;
    EXPECT_TRUE(Read(R"({"NAME":"upper","Count":4})", r).ok());
    EXPECT_EQ(r.name, "upper");
    EXPECT_EQ(r.count, 4);
  }
  struct Bad {
    std::string text;
  };
  // Integers refuse a fraction or exponent even when the value is whole, as in 1.0 and 1e2. The
  // range rows sit just outside their types: 4294967296 is 2^32, too big for a 32-bit int, and
  // 9223372036854775808 is one above the int64_t maximum.
  const std::vector<Bad> bad = {
      {R"({"name":1})"},
      {R"({"active":"true"})"},
      {R"({"count":1.0})"},
      {R"({"count":1e2})"},
      {R"({"count":4294967296})"},
      {R"({"id":-1})"},
      {R"({"big":9223372036854775808})"},
      {R"({"ratio":"1"})"},
      {R"({"tags":"x"})"},
      {R"({"tags":[1]})"},
      {R"({"slug":5})"},
  };
  // A refused value must leave its field at the default.
  for (const Bad& b : bad) {
    Record r;
    Error err = Read(b.text, r);
    EXPECT_TRUE(err) << b.text;
    EXPECT_EQ(r.name, "keep") << b.text;
    EXPECT_EQ(r.count, -1) << b.text;
    EXPECT_EQ(r.slug, "old-slug") << b.text;
  }
  // Reading goes on after a mismatch; the first one is reported.
  Record r;
  // Both name and count mismatch, so the message must speak of name, which is read first.
  Error err = Read(R"({"name":1,"count":"x","id":5})", r);
  EXPECT_EQ(err.message(), "json: cannot unmarshal number into field name of type string");
  EXPECT_EQ(r.id, 5u);
}

}  // namespace
}  // namespace nabix::http
