/*
 * Pins down, byte for byte, the JSON text the platform code writes and the input it accepts or
 * refuses. The tests are tables of input and expected output for the writers (Quote, FormatNumber
 * and the Marshal family) and for Parse. Accepted input is mostly judged by passing the parsed
 * value back through Marshal, so a mismatch there can come from either side. The last test closes
 * the loop: text in the writer's own form must survive Parse and Marshal unchanged.
 */
#include "internal/platform/json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace nabix::json {
namespace {

using namespace std::string_literals;

TEST(Json, QuoteEscapesLikeGo) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The s suffix on "a\0b" keeps the whole three bytes; a plain literal would be cut at the NUL
  // when converted to std::string.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {R"(<a href="x">&</a>)", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"back\\slash", R"("back\\slash")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"a\0b"s, R"("a\u0000b")"},
      {"\x01\x1f\x0b", R"("\u0001\u001f\u000b")"},
      {"\x7f", "\"\x7f\""},  // DEL is written raw
      {"\u2028x\u2029", R"("\u2028x\u2029")"},
      {"é漢😀", "\"é漢😀\""},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},  // a valid U+FFFD stays raw
      {"a\xffz", R"("a\ufffdz")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},                      // cut-off 3-byte sequence
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // encoded surrogate
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong "/"
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // beyond U+10FFFF
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << c.in;
  }
}

// Plain digits are used from 1e-6 up to below 1e21, an exponent outside that: 1e20 is written out
// in full while 1e21 becomes 1e+21, and 1e-7 keeps its exponent.
TEST(Json, FormatNumberUsesGoShortestForm) {
  struct Case {
    double in;
    std::string want;
  };
  // Only the digits needed to read the same double back are written, then zeros fill the places:
  // 123456789012345678901.0 has 17 such digits, 12345678901234568, followed by four zeros.
  const Case cases[] = {
      {3.0, "3"},
      {10.0, "10"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-0.0, "-0"},
      {0.0, "0"},
      {-2.5, "-2.5"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {12345678901234567890.0, "12345678901234567000"},
      {123456789012345678901.0, "123456789012345680000"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {-1.5e-7, "-1.5e-7"},
      {1.5e-10, "1.5e-10"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {123456789.125, "123456789.125"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatNumber(c.in), c.want) << c.want;
  }
}

// Order follows the raw key bytes, not the escaped text. "<k>" begins with 0x3C and so precedes
// "B" (0x42), although its written form begins with a backslash (0x5C), which would sort after it.
TEST(Json, MarshalIsCompactWithKeysInByteOrder) {
  nlohmann::json v = {{"b", 1},
                      {"a", {true, nullptr, "x", 2.0}},
                      {"B", nlohmann::json::object()},
                      {"\xc3\xa9", "e-acute sorts after ASCII"},
                      {"z", nlohmann::json::array()},
                      {"<k>", -7}};
  EXPECT_EQ(Marshal(v), R"({"\u003ck\u003e":-7,"B":{},"a":[true,null,"x",2],"b":1,"z":[],)"
                        "\"\xc3\xa9\":\"e-acute sorts after ASCII\"}");

  // Integers must not pass through a double on the way out: the uint64 maximum would round up to
  // 18446744073709551616.
  EXPECT_EQ(Marshal(nlohmann::json(std::numeric_limits<std::int64_t>::min())),
            "-9223372036854775808");
  EXPECT_EQ(Marshal(nlohmann::json(std::numeric_limits<std::uint64_t>::max())),
            "18446744073709551615");
  EXPECT_EQ(Marshal(nlohmann::json("<\xff>")), R"("\u003c\ufffd\u003e")");
  EXPECT_EQ(Marshal(nlohmann::json(std::nan(""))), "null");
  // Binary values are written as padded base64: the first three bytes give aGkh, the lone 0xff
  // gives /w==.
  EXPECT_EQ(Marshal(nlohmann::json::binary({'h', 'i', '!', 0xff})), R"("aGkh/w==")");
}

// Sorting would have put "meta" second and "title" last, so the expected text fails if the record
// ever passes through a plain map.
TEST(Json, MarshalOrderedKeepsFieldOrder) {
  nlohmann::ordered_json record;
  record["id"] = 7;
  record["title"] = "A & B";
  record["meta"] = nlohmann::json{{"z", 1}, {"a", 2}};  // a map: sorted on conversion
  record["score"] = 0.5;
  EXPECT_EQ(MarshalOrdered(record),
            R"({"id":7,"title":"A \u0026 B","meta":{"a":2,"z":1},"score":0.5})");
}

// The non-finite number is found at the top, inside an array and two objects down. Marshal, by
// contrast, writes null for NaN.
TEST(Json, MarshalStrictRefusesNonFiniteNumbers) {
  struct Case {
    nlohmann::json value;
    std::string want_error;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {nlohmann::json(std::nan("")), "json: unsupported value: NaN"},
      {nlohmann::json::array({1, inf}), "json: unsupported value: +Inf"},
      {nlohmann::json{{"a", {{"b", -inf}}}}, "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    Result<std::string> r = MarshalStrict(c.value);
    // ASSERT rather than EXPECT, so that error() is read only from a failed result.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want_error);
  }
  Result<std::string> ok = MarshalStrict(nlohmann::json{{"a", 1.0}});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, R"({"a":1})");

  nlohmann::ordered_json ordered;
  ordered["x"] = std::nan("");
  EXPECT_FALSE(MarshalOrderedStrict(ordered).ok());
}

// Each broken byte or unpaired surrogate escape becomes one U+FFFD. Marshal writes a valid U+FFFD
// raw, which is why the expected texts hold its three bytes instead of an escape.
TEST(Json, ParseRepairsTextAsGoDecodes) {
  struct Case {
    std::string in;
    std::string want;  // Marshal of the parsed value
  };
  const Case cases[] = {
      {" {\"b\":[1,2.50,true],\"a\":null} \n", R"({"a":null,"b":[1,2.5,true]})"},
      {"\"a\xff\"", "\"a\xEF\xBF\xBD\""},  // invalid byte becomes U+FFFD
      {"{\"k\xfe\":\"v\"}", "{\"k\xEF\xBF\xBD\":\"v\"}"},
      {"\"\xe2\x82\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {R"("\ud83d\ude00")", "\"😀\""},
      {R"("\ud800")", "\"\xEF\xBF\xBD\""},
      {R"("x\udc00y")", "\"x\xEF\xBF\xBDy\""},
      {R"("\ude00\ud83d")", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {R"("\ud800\ud800\udc00")", "\"\xEF\xBF\xBD\xF0\x90\x80\x80\""},
      {R"("\\ud800")", R"("\\ud800")"},  // an escaped backslash, not an escape
      {R"("\u003c\"")", R"("\u003c\"")"},
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {"1e-400", "0"},
      {"12345678901234567890", "12345678901234567890"},
  };
  for (const auto& c : cases) {
    Result<nlohmann::json> r = Parse(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
    EXPECT_EQ(Marshal(*r), c.want) << c.in;
  }
}

// Overflow is an error although underflow is not: 1e400 fails here, while 1e-400 parses as 0 in
// the test above.
TEST(Json, ParseRefusesWhatGoRefuses) {
  const std::string cases[] = {
      "",
      "   ",
      "{\"a\":1}x",
      "{\"a\":1} {}",
      "[1,]",
      "{'a':1}",
      "01",
      "1e400",
      "-1e400",
      "nul",
      "\"a\x01b\"",  // raw control character in a string
      R"("\x")",
      R"("\u12")",
      "\xEF\xBB\xBF{}",  // byte-order mark
      "[1",
      "\"abc",
  };
  for (const auto& in : cases) {
    Result<nlohmann::json> r = Parse(in);
    ASSERT_FALSE(r.ok()) << in;
    // rfind with position 0 can match only at the start, so this is a prefix test; the detail
    // after the prefix is left open.
    EXPECT_EQ(r.error().message().rfind("invalid JSON: ", 0), 0u) << r.error().message();
  }
}

TEST(Json, ParseLimitsNesting) {
  const std::string ok = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  EXPECT_TRUE(Parse(ok).ok());
  const std::string deep = std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']');
  Result<nlohmann::json> r = Parse(deep);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "invalid JSON: exceeded max depth");
  // Brackets inside strings do not count.
  EXPECT_TRUE(Parse("\"" + std::string(20000, '[') + "\"").ok());
  // Documents get a limit of their own, numbers converted without a stack
  // frame per level.
  const auto nested = [](int depth) {
    // The innermost 1 gives the number conversion something to reach at the deepest level.
    return std::string(depth, '[') + "1" + std::string(depth, ']');
  };
  Result<nlohmann::json> doc =
      Parse(nested(kMaxDocumentDepth), Numbers::kFloat64, kMaxDocumentDepth);
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  // Descends in a loop, so the test itself needs no stack frame per level.
  const nlohmann::json* inner = &*doc;
  while (inner->is_array()) inner = &inner->front();
  EXPECT_TRUE(inner->is_number_float());
  EXPECT_FALSE(Parse(nested(kMaxDocumentDepth + 1), Numbers::kFloat64, kMaxDocumentDepth).ok());
}

// nlohmann's lexer ends the input at a NUL; a NUL must fail wherever it is
// outside a string, and raw inside one as any control character does.
TEST(Json, ParseRefusesNul) {
  // The NULs stand after, before and between tokens and inside strings. The space in "[1,\0 2]" is
  // needed: without it the octal escape would take in the 2 and produce another character.
  const std::string cases[] = {
      R"({"username":"admin","password":"password123"})"s + '\0' + "garbage",
      "{}"s + '\0',
      '\0' + "{}"s,
      " \0 {}"s,
      "[1,\0 2]"s,
      "{\"a\"\0:1}"s,
      "\"a\0b\""s,
      "\"a\\\0\""s,  // a backslash before the NUL
  };
  for (const std::string& in : cases) {
    Result<nlohmann::json> r = Parse(in);
    EXPECT_FALSE(r.ok()) << testing::PrintToString(in);
    // EXPECT_FALSE does not stop the test, so error() is guarded here.
    if (!r.ok()) {
      EXPECT_EQ(r.error().message().rfind("invalid JSON: ", 0), 0u);
    }
  }
  // Written as an escape it is an ordinary character.
  Result<nlohmann::json> escaped = Parse(R"({"a":"x\u0000y"})");
  ASSERT_TRUE(escaped.ok());
  EXPECT_EQ((*escaped)["a"].get<std::string>(), "x\0y"s);
}

// Every number becomes a double, nested ones included, at the price of precision: 9007199254740993
// is 2^53 + 1, which no double holds, and comes back as 9007199254740992.
TEST(Json, ParseFloat64ModeGivesGoUntypedNumbers) {
  Result<nlohmann::json> r =
      Parse(R"([12345678901234567890,1,2.0,-3,{"n":9007199254740993}])", Numbers::kFloat64);
  ASSERT_TRUE(r.ok());
  for (const auto& n : *r) {
    if (n.is_object()) {
      EXPECT_TRUE(n["n"].is_number_float());
    } else {
      EXPECT_TRUE(n.is_number_float()) << n.dump();
    }
  }
  EXPECT_EQ(Marshal(*r), R"([12345678901234567000,1,2,-3,{"n":9007199254740992}])");

  // A double keeps the sign of zero, whatever the spelling; exponents are left alone.
  Result<nlohmann::json> zeros = Parse("[-0,-0.0,-0e5,1e-0,1E-0,-0 ]", Numbers::kFloat64);
  ASSERT_TRUE(zeros.ok());
  // An integer has no negative zero, so "-0" must be read as a double to keep its sign. The same
  // two characters within 1e-0 belong to the exponent, and the value stays 1.
  EXPECT_EQ(Marshal(*zeros), "[-0,-0,-0,1,1,-0]");
  EXPECT_FALSE(Parse("[-01]", Numbers::kFloat64).ok());
  EXPECT_FALSE(Parse("[1-0]", Numbers::kFloat64).ok());

  // Without the mode argument integers stay integers.
  Result<nlohmann::json> exact = Parse("[1,-3]");
  ASSERT_TRUE(exact.ok());
  EXPECT_TRUE((*exact)[0].is_number_integer());
  EXPECT_EQ((*exact)[1].get<int>(), -3);
}

// The texts are already compact, with sorted keys and the writer's choice of escapes; any other
// spelling would be normalized and fail the comparison.
TEST(Json, RoundTripOfWrittenTextIsStable) {
  const std::string texts[] = {
      R"({"a":"\u003cscript\u003e\u0026\u2028","b":[1.5,1e+21,1e-7,-2],"c":{}})",
      R"([null,true,false,"é","\u0000\b"])",
  };
  for (const auto& t : texts) {
    Result<nlohmann::json> r = Parse(t);
    ASSERT_TRUE(r.ok()) << t;
    EXPECT_EQ(Marshal(*r), t);
  }
}

}  // namespace
}  // namespace nabix::json
