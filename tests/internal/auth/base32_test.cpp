/*
 * Checks base32 encoding and decoding, with and without "=" padding. Known vectors pin the
 * alphabet and the padded form, and round trips then cover group lengths and byte values that the
 * vectors leave out. The last test fixes what the decoders refuse and which input offset the error
 * names. Encoding is tested only in its unpadded form, so padded input is always written out by
 * hand.
 */
#include "internal/auth/totp/base32.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace nabix::totp {
namespace {

// RFC 4648 section 10.
TEST(Base32, StandardVectors) {
  struct Case {
    const char* plain;
    const char* unpadded;
    const char* padded;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "MY", "MY======"},
      {"fo", "MZXQ", "MZXQ===="},
      {"foo", "MZXW6", "MZXW6==="},
      {"foob", "MZXW6YQ", "MZXW6YQ="},
      {"fooba", "MZXW6YTB", "MZXW6YTB"},
      {"foobar", "MZXW6YTBOI", "MZXW6YTBOI======"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(EncodeBase32NoPadding(c.plain), c.unpadded);
    Result<std::string> unpadded = DecodeBase32NoPadding(c.unpadded);
    ASSERT_TRUE(unpadded.ok()) << unpadded.error().message();
    EXPECT_EQ(*unpadded, c.plain);
    Result<std::string> padded = DecodeBase32Padded(c.padded);
    ASSERT_TRUE(padded.ok()) << padded.error().message();
    EXPECT_EQ(*padded, c.plain);
  }
}

TEST(Base32, RoundTripOfEveryLengthAndByte) {
  for (size_t length = 0; length <= 41; ++length) {
    std::string data;
    for (size_t i = 0; i < length; ++i) data.push_back(static_cast<char>((i * 97 + length) & 0xFF));
    const std::string encoded = EncodeBase32NoPadding(data);
    // Eight bits per byte at five bits per character, rounded up: 1 byte gives (8 + 4) / 5 = 2
    // characters and 41 bytes give 66.
    EXPECT_EQ(encoded.size(), (length * 8 + 4) / 5);
    Result<std::string> decoded = DecodeBase32NoPadding(encoded);
    ASSERT_TRUE(decoded.ok()) << length << ": " << decoded.error().message();
    EXPECT_EQ(*decoded, data) << length;
  }
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  // A failed decode falls back to an empty string, which cannot equal the 256 bytes, so it shows
  // up as a mismatch.
  EXPECT_EQ(DecodeBase32NoPadding(EncodeBase32NoPadding(all)).value_or(""), all);
}

TEST(Base32, DecodingRulesAndErrorOffsets) {
  struct Case {
    const char* text;
    bool padded;
    std::optional<std::string> plain;  // nullopt: fails
    // Read only when `plain` is empty. Line ends do not count, so "!" in "MZ\n!W" is at 2. A final
    // group of impossible length is reported at its last character, as 5 for "MZXW6Y", and padding
    // that ends too soon at the input's length, as 7 for "MY=====".
    int error_byte;
  };
  const Case cases[] = {
      {"MZXW\r\n6YTB", false, "fooba", 0},  // line ends are ignored
      {"MZ\n!W", false, std::nullopt, 2},   // offsets count without line ends
      {"MZ!W", false, std::nullopt, 2},
      {"mzxw6ytb", false, std::nullopt, 0},   // lower case is not base32
      {"MZXW6YTB=", false, std::nullopt, 8},  // no padding in the unpadded form
      {"MY======", false, std::nullopt, 2},
      {"MZX", false, std::nullopt, 2},  // a 3-character group carries no whole byte
      {"M", false, std::nullopt, 0},
      {"MZXW6Y", false, std::nullopt, 5},
      {"MY", true, std::nullopt, 0},       // padding missing
      {"MY=====", true, std::nullopt, 7},  // padding too short
      {"MY=A====", true, std::nullopt, 2},
      {"M=======", true, std::nullopt, 1},
      {"MZX=====", true, std::nullopt, 3},
      {"MY======MY======", true, std::nullopt, 2},  // padding only at the end
      {"MY======A", true, std::nullopt, 8},         // nothing after the padding
      {"MZXW6YTB\nMY======", true, "foobaf", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<std::string> got = c.padded ? DecodeBase32Padded(c.text) : DecodeBase32NoPadding(c.text);
    if (c.plain) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, *c.plain);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(),
                "illegal base32 data at input byte " + std::to_string(c.error_byte));
    }
  }
}

}  // namespace
}  // namespace nabix::totp
