/*
 * Checks time-based one-time codes from the shared secret to the accepted step, and the otpauth
 * URI that hands the secret to an authenticator app. Published RFC vectors fix the code values,
 * and further tests cover the spellings of a secret, the window of accepted steps and the refusal
 * of used ones. Verification keeps no state in these tests: the caller passes in the last used
 * step and takes the matched step from the result to pass next time. The last tests compare the
 * results with the oathtool program and are skipped where it is not installed.
 */
#include "internal/auth/totp/totp.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "internal/auth/totp/base32.h"
#include "internal/auth/totp/random.h"
#include "internal/platform/text/text.h"
#include "tests/support/command.h"

namespace nabix::totp {
namespace {

// Base32 of the RFC test key "12345678901234567890".
constexpr const char* kRFCSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

// Returns "" after a failure instead of stopping, since ASSERT macros need a function returning
// void. This lets tests call it inside larger expressions.
std::string Code(std::string_view secret, int64_t step) {
  Result<std::string> code = GenerateHOTP(secret, static_cast<uint64_t>(step));
  EXPECT_TRUE(code.ok()) << code.error().message();
  return code.value_or("");
}

TEST(HOTP, RFC4226Vectors) {
  // Indexed by counter. Entry 1, 287082, comes back in the time-based vectors at second 59,
  // because 59 / 30 = 1.
  const char* expected[] = {"755224", "287082", "359152", "969429", "338314",
                            "254676", "287922", "162583", "399871", "520489"};
  for (uint64_t counter = 0; counter < 10; ++counter) {
    EXPECT_EQ(GenerateHOTP(kRFCSecret, counter).value_or(""), expected[counter]) << counter;
  }
}

// RFC 6238 appendix B, SHA-1, cut to the last six digits.
TEST(TOTP, RFC6238VectorsAreGeneratedAndAccepted) {
  // 1111111109 and 1111111111 lie two seconds apart but on either side of a step boundary at
  // 1111111110, so their codes differ. Several codes start with 0, which holds only if they stay
  // six-character text. The last time no longer fits in 32 bits.
  const std::pair<int64_t, const char*> vectors[] = {
      {59, "287082"},         {1111111109, "081804"}, {1111111111, "050471"},
      {1234567890, "005924"}, {2000000000, "279037"}, {20000000000, "353130"},
  };
  for (const auto& [time, code] : vectors) {
    SCOPED_TRACE(time);
    EXPECT_EQ(GenerateTOTP(kRFCSecret, time).value_or(""), code);
    // A last used step of 0 stands for no code used yet, as accepted steps start at 1.
    const TOTPMatch match = VerifyTOTPCode(kRFCSecret, code, time, 0);
    EXPECT_TRUE(match.matched);
    EXPECT_EQ(match.step, time / 30);
  }
}

TEST(TOTP, SecretFormsThatDecodeAlike) {
  const std::string reference = Code(kRFCSecret, 1);
  // Case, spaces between groups, white space at the ends and a line end in the middle do not
  // change the key, so a secret may be typed in the way it is often displayed.
  const char* forms[] = {
      "gezdgnbvgy3tqojqgezdgnbvgy3tqojq",
      "  GEZD GNBV GY3T QOJQ GEZD GNBV GY3T QOJQ\t",
      "gezd gnbv gy3t qojq gezd gnbv gy3t qojq",
      "GEZDGNBVGY3TQOJQ\nGEZDGNBVGY3TQOJQ",
  };
  for (const char* form : forms) EXPECT_EQ(Code(form, 1), reference) << form;

  // 12 key bytes need "=" padding: read by the padded decoder.
  const std::string unpadded = EncodeBase32NoPadding("123456789012");
  // 12 bytes are 96 bits, which take 20 symbols of five bits. Base32 pads to a multiple of eight,
  // so 24 characters, hence the four "=" below.
  ASSERT_EQ(unpadded.size(), 20u);
  EXPECT_EQ(Code(unpadded + "====", 7), Code(unpadded, 7));
  EXPECT_EQ(Code(text::ToLower(unpadded) + " ====", 7), Code(unpadded, 7));
}

TEST(TOTP, InvalidSecretsReportThePaddedDecodersError) {
  // Offsets are zero-based: "1" is not in the base32 alphabet and stands at byte 7 of "GEZDGNB1".
  // A secret of spaces alone counts as empty and gets that message, without the decoder's prefix.
  const std::pair<const char*, const char*> cases[] = {
      {"!!!!!!!!", "invalid base32 totp secret: illegal base32 data at input byte 0"},
      {"GEZDGNB1", "invalid base32 totp secret: illegal base32 data at input byte 7"},
      // The unpadded decoder fails at byte 2; the message is the padded one's.
      {"GEZ", "invalid base32 totp secret: illegal base32 data at input byte 0"},
      {"GE=ZDGNB", "invalid base32 totp secret: illegal base32 data at input byte 2"},
      {"", "empty totp secret"},
      {"   ", "empty totp secret"},
  };
  for (const auto& [secret, message] : cases) {
    SCOPED_TRACE(secret);
    Result<std::string> code = GenerateHOTP(secret, 1);
    ASSERT_FALSE(code.ok());
    EXPECT_EQ(code.error().message(), message);
    // Verification has no error to return: a bad secret simply never matches, even for a code of
    // the right shape.
    EXPECT_FALSE(VerifyTOTPCode(secret, "000000", 1000, 0).matched);
  }
}

TEST(TOTP, WindowIsOneStepEitherSide) {
  // 1700000015 / 30 is 56666667, a step that began at 1700000010, so the clock stands five seconds
  // into it. Steps 56666666 to 56666668 are open.
  const int64_t now = 1700000015;
  const int64_t current = now / 30;
  const std::map<int64_t, bool> accepted = {
      {-2, false}, {-1, true}, {0, true}, {1, true}, {2, false}};
  for (const auto& [offset, ok] : accepted) {
    SCOPED_TRACE(offset);
    const TOTPMatch match = VerifyTOTPCode(kRFCSecret, Code(kRFCSecret, current + offset), now, 0);
    EXPECT_EQ(match.matched, ok);
    // A refused code reports step 0, so the step must not be saved as last used unless matched is
    // true.
    EXPECT_EQ(match.step, ok ? current + offset : 0);
  }
}

TEST(TOTP, StepsAtOrBelowTheLastUsedAreRefused) {
  const int64_t now = 1700000015;
  const int64_t s = now / 30;
  struct Case {
    int64_t code_step;
    int64_t last_used;
    bool ok;
  };
  // A code passes when its step is in the window and above the last used one. Accepting s + 1
  // early therefore shuts out s as well, and a last used step ahead of the clock, as in the last
  // case, refuses the current code.
  const Case cases[] = {
      {s, s - 2, true},      {s - 1, s - 1, false},  // the used step again
      {s, s - 1, true},      {s, s, false},         {s + 1, s, true},
      {s + 1, s + 1, false}, {s - 1, s, false},     {s, s + 5, false},
  };
  for (const Case& c : cases) {
    // Shown relative to s, since the full step numbers would be hard to compare.
    SCOPED_TRACE(testing::Message()
                 << "code step " << c.code_step - s << ", last used " << c.last_used - s);
    EXPECT_EQ(VerifyTOTPCode(kRFCSecret, Code(kRFCSecret, c.code_step), now, c.last_used).matched,
              c.ok);
  }
}

TEST(TOTP, ReplayOfAnAcceptedCodeFails) {
  const int64_t now = 1700000015;
  const std::string code = Code(kRFCSecret, now / 30);
  const TOTPMatch first = VerifyTOTPCode(kRFCSecret, code, now, 0);
  ASSERT_TRUE(first.matched);
  EXPECT_FALSE(VerifyTOTPCode(kRFCSecret, code, now, first.step).matched);
  // 29 seconds later the clock is in the next step, but the old code is still inside the window.
  // Only the last used step keeps it out.
  EXPECT_FALSE(VerifyTOTPCode(kRFCSecret, code, now + 29, first.step).matched);
  const TOTPMatch next =
      VerifyTOTPCode(kRFCSecret, Code(kRFCSecret, now / 30 + 1), now + 30, first.step);
  EXPECT_TRUE(next.matched);
  EXPECT_EQ(next.step, first.step + 1);
}

TEST(TOTP, StepsBelowOneAreNeverAccepted) {
  // At time 10 the current step is 0: only step 1 is open.
  EXPECT_FALSE(VerifyTOTPCode(kRFCSecret, Code(kRFCSecret, 0), 10, 0).matched);
  // Step 1 lies one ahead of the current step 0, so the window lets it in.
  EXPECT_EQ(VerifyTOTPCode(kRFCSecret, Code(kRFCSecret, 1), 10, 0).step, 1);
  // At time 40 (step 1) the code of step 0 stays refused.
  EXPECT_FALSE(VerifyTOTPCode(kRFCSecret, Code(kRFCSecret, 0), 40, 0).matched);
  // Before 1970 the steps are negative; the division rounds toward zero.
  EXPECT_EQ(TimeStep(-31), -1);
  // From -31 the current step is -1 and the window runs from -2 to 0, so step 1 is out of reach.
  EXPECT_FALSE(VerifyTOTPCode(kRFCSecret, Code(kRFCSecret, 1), -31, 0).matched);
  // Step 0 is inside that window and above the last used step of -5, so the lower limit of 1 is
  // what refuses it.
  EXPECT_FALSE(VerifyTOTPCode(kRFCSecret, Code(kRFCSecret, 0), -31, -5).matched);
}

TEST(TOTP, CodeInputShape) {
  const int64_t now = 1234567890;
  // White space around the code is dropped, but what is left must be six ASCII digits. A space in
  // the middle is refused, and missing leading zeros are not filled in: "5924" does not stand for
  // "005924". The last case has the right shape but the wrong value.
  const std::pair<const char*, bool> cases[] = {
      {"005924", true},  {" 005924 ", true}, {"\t005924\r\n", true},
      {"00592", false},  {"0059240", false}, {"005 924", false},
      {"5924", false},   {"", false},        {"00592４", false},  // full-width digit
      {"abcdef", false}, {"005925", false},
  };
  for (const auto& [code, ok] : cases) {
    EXPECT_EQ(VerifyTOTPCode(kRFCSecret, code, now, 0).matched, ok) << '"' << code << '"';
  }
}

Error FailingSource(unsigned char*, size_t) { return errors::New("entropy pool closed"); }

TEST(Secret, GeneratedSecretsAre20RandomBytesInBase32) {
  Result<std::string> a = GenerateSecret();
  Result<std::string> b = GenerateSecret();
  ASSERT_TRUE(a.ok() && b.ok());
  // 20 bytes are 160 bits, which make exactly 32 base32 symbols, so no padding is needed.
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(a->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos) << *a;
  EXPECT_EQ(DecodeSecret(*a).value_or("").size(), 20u);
  EXPECT_NE(*a, *b);

  SetRandomSourceForTesting(FailingSource);
  Result<std::string> failed = GenerateSecret();
  // Put back before the assertions, so that a failed one cannot leave the failing source to later
  // tests.
  SetRandomSourceForTesting(nullptr);
  ASSERT_FALSE(failed.ok());
  // The source's own message is kept behind a prefix that names the failed operation.
  EXPECT_EQ(failed.error().message(), "failed to generate random secret: entropy pool closed");
}

TEST(OTPAuthURI, ExactText) {
  struct Case {
    const char* issuer;
    const char* account;
    const char* secret;
    const char* image;
    const char* uri;
  };
  // The label and the parameters are escaped by different rules: a space becomes %20 in the label
  // but "+" in the query, and "$", "&", "+" and "=" stay as they are in the label alone.
  // Parameters stand in alphabetical order. A blank issuer becomes "orvane" in both places, a
  // blank image leaves its parameter out, and an empty account leaves the label ending in ":".
  // Secrets are trimmed and upper-cased.
  const Case cases[] = {
      {"Nabix", "admin", " jbswy3dpehpk3pxp ", "",
       "otpauth://totp/Nabix:admin?algorithm=SHA1&digits=6&issuer=Nabix&period=30"
       "&secret=JBFHX9CSUMMI2IFV"},
      {"  ", "bob", "JBFHX9CSUMMI2IFV", "",
       "otpauth://totp/orvane:bob?algorithm=SHA1&digits=6&issuer=orvane&period=30"
       "&secret=JBFHX9CSUMMI2IFV"},
      {" My Site ", " ann lee@example.com ", "JBFHX9CSUMMI2IFV", "",
       "otpauth://totp/My%20Site:ann%20lee@example.com?algorithm=SHA1&digits=6"
       "&issuer=My+Site&period=30&secret=JBFHX9CSUMMI2IFV"},
      {"A/B;C,D?E", "x:y", "JBFHX9CSUMMI2IFV", "",
       "otpauth://totp/A%2FB%3BC%2CD%3FE:x:y?algorithm=SHA1&digits=6"
       "&issuer=A%2FB%3BC%2CD%3FE&period=30&secret=JBFHX9CSUMMI2IFV"},
      {"a$&+=~._-b", "100%#1", "JBFHX9CSUMMI2IFV", "",
       "otpauth://totp/a$&+=~._-b:100%25%231?algorithm=SHA1&digits=6"
       "&issuer=a%24%26%2B%3D~._-b&period=30&secret=JBFHX9CSUMMI2IFV"},
      {"Café", "Jörg", "JBFHX9CSUMMI2IFV", "",
       "otpauth://totp/Caf%C3%A9:J%C3%B6rg?algorithm=SHA1&digits=6&issuer=Caf%C3%A9"
       "&period=30&secret=JBFHX9CSUMMI2IFV"},
      {"Nabix", "admin", "JBFHX9CSUMMI2IFV", " https://example.com/logo.png?v=1 ",
       "otpauth://totp/Nabix:admin?algorithm=SHA1&digits=6"
       "&image=https%3A%2F%2Fexample.com%2Flogo.png%3Fv%3D1&issuer=Nabix&period=30"
       "&secret=JBFHX9CSUMMI2IFV"},
      {"", "", "JBFHX9CSUMMI2IFV", " \t ",
       "otpauth://totp/orvane:?algorithm=SHA1&digits=6&issuer=orvane&period=30"
       "&secret=JBFHX9CSUMMI2IFV"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BuildOTPAuthURI(c.issuer, c.account, c.secret, c.image), c.uri);
  }
}

TEST(OTPAuthURI, LabelAndParametersReadBack) {
  const std::pair<const char*, const char*> labels[] = {
      {"My Site", "ann lee@example.com"},
      {"A/B;C,D?E", "x:y"},
      {"日本", "ユーザー"},
      {"a+b", "c=d&e"},
      {"50% off", "#1"},
  };
  for (const auto& [issuer, account] : labels) {
    SCOPED_TRACE(issuer);
    Result<text::URL> url = text::ParseURL(BuildOTPAuthURI(issuer, account, "jbswy3dpehpk3pxp"));
    ASSERT_TRUE(url.ok()) << url.error().message();
    EXPECT_EQ(url->scheme, "otpauth");
    EXPECT_EQ(url->host, "totp");
    // The parsed path is already unescaped, so it must equal the raw issuer and account. The first
    // ":" divides them, and the account "x:y" keeps its own.
    EXPECT_EQ(url->path, std::string("/").append(issuer).append(":").append(account));
    // The closing "&" makes sure the whole value is compared and not just its beginning; it is
    // there because period follows issuer.
    const std::string issuer_param = "issuer=" + text::QueryEscape(issuer) + "&";
    EXPECT_NE(url->raw_query.find(issuer_param), std::string::npos) << url->raw_query;
  }
}

// ---- Against the reference tool ----

using nabix::testsupport::RunCommand;

bool HaveOathtool() {
  // The lookup's own output is thrown away, so "yes" is printed only when the shell finds the
  // program.
  return RunCommand("command -v oathtool >/dev/null 2>&1 && echo yes").has_value();
}

std::optional<std::string> Oathtool(const std::string& secret, int64_t unix_seconds) {
  // -b reads the secret as base32, and -N with "@" sets the clock to the given Unix time. The
  // secret goes into single quotes unescaped, so it must not contain a quote; generated secrets
  // hold only letters and digits.
  return RunCommand("oathtool --totp -b -N @" + std::to_string(unix_seconds) + " '" + secret +
                    "' 2>/dev/null");
}

TEST(Oathtool, CodesAgreeBothWays) {
  if (!HaveOathtool()) GTEST_SKIP() << "oathtool is not installed";
  for (int round = 0; round < 3; ++round) {
    Result<std::string> secret = GenerateSecret();
    ASSERT_TRUE(secret.ok());
    // The last time is above 2147483647, the largest signed 32-bit value, so a narrowed clock
    // would show up here.
    for (int64_t time : {59LL, 1111111109LL, 1700000015LL, 2000000000LL, 4102444800LL}) {
      // The secret is new in each round, so the trace prints it to let a failure be repeated.
      SCOPED_TRACE(*secret + " @" + std::to_string(time));
      const std::optional<std::string> reference = Oathtool(*secret, time);
      ASSERT_TRUE(reference.has_value());
      EXPECT_EQ(GenerateTOTP(*secret, time).value_or(""), *reference);
      const TOTPMatch match = VerifyTOTPCode(*secret, *reference, time, 0);
      EXPECT_TRUE(match.matched);
      EXPECT_EQ(match.step, time / 30);
    }
  }
}

TEST(Oathtool, CountersBeyond32BitsAreBigEndian) {
  if (!HaveOathtool()) GTEST_SKIP() << "oathtool is not installed";
  // The low 32 bits of 2^32 are zero, so a counter cut to 32 bits would give the code of counter
  // 0. The last value has eight different bytes, so a wrong byte order changes it.
  for (uint64_t counter :
       {uint64_t{1} << 32, (uint64_t{1} << 40) + 77, uint64_t{0x0102030405060708}}) {
    const std::optional<std::string> reference =
        RunCommand("oathtool --hotp -b -c " + std::to_string(counter) + " " + kRFCSecret);
    ASSERT_TRUE(reference.has_value());
    EXPECT_EQ(GenerateHOTP(kRFCSecret, counter).value_or(""), *reference) << counter;
  }
}

TEST(Oathtool, SecretFromTheURIGivesTheSameCodes) {
  if (!HaveOathtool()) GTEST_SKIP() << "oathtool is not installed";
  Result<std::string> secret = GenerateSecret();
  ASSERT_TRUE(secret.ok());
  const std::string lowered = text::ToLower(*secret);
  Result<text::URL> url =
      text::ParseURL(BuildOTPAuthURI("My Site", "ann@example.com", " " + lowered + " "));
  ASSERT_TRUE(url.ok());
  const size_t at = url->raw_query.find("secret=");
  ASSERT_NE(at, std::string::npos);
  // "secret=" has seven characters, and the secret is the last parameter, so the rest of the query
  // is its value.
  const std::optional<std::string> scanned = text::QueryUnescape(url->raw_query.substr(at + 7));
  ASSERT_TRUE(scanned.has_value());
  EXPECT_EQ(*scanned, *secret);  // upper-cased and trimmed
  const int64_t now = 1700000015;
  const std::optional<std::string> reference = Oathtool(*scanned, now);
  ASSERT_TRUE(reference.has_value());
  // The lower-case form verifies a code made from the scanned one, so both spellings give the same
  // key.
  EXPECT_TRUE(VerifyTOTPCode(lowered, *reference, now, 0).matched);
}

}  // namespace
}  // namespace nabix::totp
