/*
 * Takes recovery codes through their life: generation, normalisation, hashing, one-time use
 * against a list of hashes, and use against that list kept as JSON text. Most tests run on real
 * randomness and so check form and behaviour. The ScriptedRandom tests swap in a counting byte
 * source, which lets them compare whole codes literally. That source and its two counters are
 * global to the process, so the fixture resets the counters before a test and takes the source out
 * after it.
 */
#include "internal/auth/totp/recovery.h"

#include <gtest/gtest.h>

#include <cctype>
#include <regex>
#include <string>
#include <vector>

#include "internal/auth/totp/random.h"

namespace nabix::totp {
namespace {

// SHA-256 of "ABCD2345".
constexpr const char* kHashOfABCD2345 =
    "a00d76646eba91b057841554d5c8334f498dc592ed744bce404f21fe271cd36e";

TEST(RecoveryCodes, GeneratedSetsHaveTheirFormAndHashes) {
  // The alphabet leaves out I, O, 0 and 1. That leaves 24 letters and 8 digits, 32 symbols in all,
  // so five random bits pick one evenly.
  const std::regex form(
      "[ABCDEFGHJKLMNPQRSTUVWXYZ23456789]{4}-[ABCDEFGHJKLMNPQRSTUVWXYZ23456789]{4}");
  // Zero and negative counts fall back to eight codes instead of giving an empty set.
  const std::pair<int, size_t> counts[] = {{8, 8}, {0, 8}, {-3, 8}, {3, 3}};
  for (const auto& [count, expected] : counts) {
    Result<RecoveryCodes> set = GenerateRecoveryCodes(count);
    ASSERT_TRUE(set.ok());
    ASSERT_EQ(set->codes.size(), expected) << count;
    ASSERT_EQ(set->hashes.size(), expected);
    for (size_t i = 0; i < expected; ++i) {
      EXPECT_TRUE(std::regex_match(set->codes[i], form)) << set->codes[i];
      EXPECT_EQ(set->hashes[i], HashRecoveryCode(set->codes[i]));
    }
  }
  Result<RecoveryCodes> a = GenerateRecoveryCodes();
  Result<RecoveryCodes> b = GenerateRecoveryCodes();
  // Eight codes of eight symbols carry 8 * 8 * 5 = 320 random bits, so two equal sets would mean a
  // broken source, not chance.
  EXPECT_NE(a->codes, b->codes);
}

// Hands out the bytes 0, 1, 2, ... in order, so every code is predictable.
unsigned g_next_byte = 0;
int g_calls_before_failure = -1;  // -1: never fails

Error CountingSource(unsigned char* out, size_t count) {
  // The counter stays at 0 once it gets there, so later calls fail too until SetUp resets it.
  if (g_calls_before_failure == 0) return errors::New("entropy pool closed");
  if (g_calls_before_failure > 0) --g_calls_before_failure;
  // The cast keeps the low eight bits, so the sequence goes on from 255 to 0.
  for (size_t i = 0; i < count; ++i) out[i] = static_cast<unsigned char>(g_next_byte++);
  return {};
}

class ScriptedRandom : public testing::Test {
 protected:
  void SetUp() override {
    g_next_byte = 0;
    g_calls_before_failure = -1;
    SetRandomSourceForTesting(CountingSource);
  }
  void TearDown() override { SetRandomSourceForTesting(nullptr); }
};

TEST_F(ScriptedRandom, EachByteSelectsByItsLowFiveBits) {
  // One byte makes one symbol: 8 codes of 8 symbols use up bytes 0 to 63.
  Result<RecoveryCodes> set = GenerateRecoveryCodes(8);
  ASSERT_TRUE(set.ok());
  const std::vector<std::string> expected = {
      "ABCD-EFGH", "JKLM-NPQR", "STUV-WXYZ", "2345-6789",  // bytes 0..31
      "ABCD-EFGH", "JKLM-NPQR", "STUV-WXYZ", "2345-6789",  // bytes 32..63: & 31
  };
  EXPECT_EQ(set->codes, expected);
  // 0xE0 is 224, and 224 & 31 is 0, so bytes 224 to 231 spell A to H again.
  g_next_byte = 0xE0;  // high bits are dropped as well
  EXPECT_EQ(GenerateRecoveryCodes(1)->codes, std::vector<std::string>{"ABCD-EFGH"});
}

TEST_F(ScriptedRandom, ARandomFailureGivesNoCodes) {
  // Three draws succeed and the fourth fails. This works because a set of eight takes more than
  // three draws; a generator that fetched all its bytes in one call would never reach the failure.
  g_calls_before_failure = 3;
  Result<RecoveryCodes> set = GenerateRecoveryCodes(8);
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error().message(), "entropy pool closed");
}

TEST(RecoveryCodes, NormalisationAndHash) {
  // Hyphens and spaces go wherever they stand, while tabs and line ends go at the two ends alone.
  // Other characters stay, so a mistyped separator such as "_" makes a different code.
  const std::pair<const char*, const char*> normalised[] = {
      {"ABCD-2345", "ABCD2345"},
      {"abcd-2345", "ABCD2345"},
      {" ABCD 2345 ", "ABCD2345"},
      {"a b c d - 2 3 4 5", "ABCD2345"},
      {"\tabcd-2345\n", "ABCD2345"},
      {"--ABCD--2345--", "ABCD2345"},
      {"ABCD_2345", "ABCD_2345"},
      {"ABCD\t2345", "ABCD\t2345"},  // only spaces go
      {"", ""},
  };
  for (const auto& [code, expected] : normalised) {
    EXPECT_EQ(NormalizeRecoveryCode(code), expected) << '"' << code << '"';
  }
  // Hashing normalises first, so the spellings of one code share one hash.
  for (const char* same : {"ABCD-2345", "abcd2345", " abcd - 2345 "}) {
    EXPECT_EQ(HashRecoveryCode(same), kHashOfABCD2345) << same;
  }
  for (const char* other : {"ABCD-2346", "ABCD_2345", "ABCD-23455"}) {
    EXPECT_NE(HashRecoveryCode(other), kHashOfABCD2345) << other;
  }
}

TEST(RecoveryCodes, EachCodeWorksOnceAndTheRestKeepTheirOrder) {
  Result<RecoveryCodes> set = GenerateRecoveryCodes();
  ASSERT_TRUE(set.ok());
  // This list shrinks with each use, while set->hashes keeps the original order to compare with.
  std::vector<std::string> stored = set->hashes;
  // Use them out of order, typed loosely.
  for (size_t pick : {3u, 0u, 7u, 1u, 2u, 6u, 4u, 5u}) {
    std::string typed = " ";
    for (char c : NormalizeRecoveryCode(set->codes[pick])) {
      // std::tolower is undefined for negative values, hence the step through unsigned char.
      typed.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    typed.push_back(' ');
    RecoveryMatch match = VerifyAndConsumeRecoveryCode(stored, typed);
    ASSERT_TRUE(match.matched) << pick;
    // The index counts in the list passed in, not in the original set: with 3 and 0 used up, code
    // 7 is found at index 5.
    EXPECT_EQ(stored[match.index], set->hashes[pick]);
    std::vector<std::string> expected = stored;
    expected.erase(expected.begin() + static_cast<long>(match.index));
    EXPECT_EQ(match.remaining, expected);
    stored = match.remaining;

    RecoveryMatch again = VerifyAndConsumeRecoveryCode(stored, set->codes[pick]);
    EXPECT_FALSE(again.matched);
    // A miss also reports index 0, so the index means something only when matched is true.
    EXPECT_EQ(again.index, 0u);
    EXPECT_EQ(again.remaining, stored);
  }
  EXPECT_TRUE(stored.empty());
}

TEST(RecoveryCodes, OnlyTheFirstOfEqualHashesIsConsumed) {
  const std::string h = HashRecoveryCode("ABCD-2345");
  // Entries 1 and 3 are equal; using the code removes entry 1 and leaves the other for a second
  // use.
  RecoveryMatch match = VerifyAndConsumeRecoveryCode({"x", h, "y", h}, "abcd2345");
  ASSERT_TRUE(match.matched);
  EXPECT_EQ(match.index, 1u);
  EXPECT_EQ(match.remaining, (std::vector<std::string>{"x", "y", h}));
  // An upper-case or shortened stored hash does not match.
  std::string upper = h;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(VerifyAndConsumeRecoveryCode({upper, h.substr(0, 63), ""}, "ABCD-2345").matched);
}

TEST(RecoveryCodes, StoredListText) {
  // Parsing is all or nothing: one element that is not a string empties the whole result, so
  // ["a",2] gives no hashes instead of "a".
  const std::pair<const char*, std::vector<std::string>> parsed[] = {
      {"", {}},
      {"  \n", {}},
      {"null", {}},
      {"[]", {}},
      {" [\"a\", \"b\"] ", {"a", "b"}},
      {"[1]", {}},
      {"[\"a\",2]", {}},
      {"[\"a\",null]", {}},
      {"{}", {}},
      {"\"a\"", {}},
      {"not json", {}},
      {"[\"a\"] x", {}},
  };
  for (const auto& [text, hashes] : parsed) {
    EXPECT_EQ(ParseRecoveryHashes(text), hashes) << text;
  }
  EXPECT_EQ(FormatRecoveryHashes({}), "[]");
  EXPECT_EQ(FormatRecoveryHashes({"ab", "cd"}), "[\"ab\",\"cd\"]");
}

TEST(RecoveryCodes, ConsumingFromTheStoredText) {
  Result<RecoveryCodes> set = GenerateRecoveryCodes(2);
  ASSERT_TRUE(set.ok());
  const std::string stored = FormatRecoveryHashes(set->hashes);

  StoredRecoveryMatch miss = ConsumeStoredRecoveryCode(stored, "ZZZZ-ZZZZ");
  EXPECT_FALSE(miss.matched);
  // A miss returns empty text, not the stored list. A caller that saved it without checking
  // matched would lose the remaining codes.
  EXPECT_EQ(miss.remaining_text, "");

  StoredRecoveryMatch first = ConsumeStoredRecoveryCode(stored, set->codes[1]);
  ASSERT_TRUE(first.matched);
  EXPECT_EQ(first.index, 1u);
  EXPECT_EQ(first.remaining_count, 1u);
  EXPECT_EQ(first.remaining_text, FormatRecoveryHashes({set->hashes[0]}));

  StoredRecoveryMatch last = ConsumeStoredRecoveryCode(first.remaining_text, set->codes[0]);
  ASSERT_TRUE(last.matched);
  EXPECT_EQ(last.remaining_count, 0u);
  // Using up the last code gives "[]", which differs from the empty text of a miss.
  EXPECT_EQ(last.remaining_text, "[]");
  EXPECT_FALSE(ConsumeStoredRecoveryCode(last.remaining_text, set->codes[0]).matched);

  // An unreadable list has no codes to use.
  EXPECT_FALSE(ConsumeStoredRecoveryCode("garbage", set->codes[0]).matched);
}

}  // namespace
}  // namespace nabix::totp
