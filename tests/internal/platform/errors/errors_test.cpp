/*
 * Checks how errors carry message text, identity and kind through a chain of causes. Wrapping
 * makes an outer error whose message embeds the cause's text at %w, while Is and kind() look past
 * the outer error to what it wraps. An empty Error means no error: it is false in a condition and
 * formats as "<nil>". The last tests cover Result, which holds either a value or an Error, and
 * formatting through fmt.
 */
#include "internal/platform/errors/errors.h"

#include <gtest/gtest.h>

namespace nabix::errors {
namespace {

const Error kNotFound = New("scheduled job not found");

TEST(Errors, WrapKeepsTextAndCause) {
  struct Case {
    std::string format;
    Error cause;
    std::string want;
  };
  // Each %w is replaced, not just the last one. Without a %w the cause's text is left out of the
  // message, but the cause still stays in the chain.
  const Case cases[] = {
      {"failed to open write db: %w", New("disk full"), "failed to open write db: disk full"},
      {"job '%w' twice: %w", New("x"), "job 'x' twice: x"},
      {"no cause: %w", Error(), "no cause: <nil>"},
      {"literal %% and %d stay", New("y"), "literal %% and %d stay"},
      {"trailing %", New("z"), "trailing %"},
  };
  for (const auto& c : cases) {
    Error err = Wrap(c.format, c.cause);
    EXPECT_EQ(err.message(), c.want) << c.format;
    // The second operand exempts the row with an empty cause, which has no identity to look for.
    EXPECT_TRUE(Is(err, c.cause) || !c.cause);
  }
}

TEST(Errors, WrapfKeepsOutsideTextVerbatim) {
  Error cause = New("bad {field} %w");
  // The argument holds %w and the cause holds braces, so a second formatting pass over inserted
  // text would change the result.
  Error err = Wrapf(cause, "invalid cron schedule '{}' for job '{}': %w", "%w */5", "j1");
  EXPECT_EQ(err.message(), "invalid cron schedule '%w */5' for job 'j1': bad {field} %w");
  EXPECT_TRUE(Is(err, cause));
}

TEST(Errors, IsComparesIdentityThroughTheChain) {
  Error wrapped = Wrap("outer: %w", Wrap("middle: %w", kNotFound));
  EXPECT_TRUE(Is(wrapped, kNotFound));
  EXPECT_TRUE(Is(kNotFound, kNotFound));
  Error copy = kNotFound;
  EXPECT_TRUE(Is(copy, kNotFound));
  EXPECT_FALSE(Is(New("scheduled job not found"), kNotFound));  // same text, other error
  EXPECT_FALSE(Is(Error(), kNotFound));
  EXPECT_TRUE(Is(Error(), Error()));
  EXPECT_EQ(wrapped.cause().cause().message(), "scheduled job not found");
}

TEST(Errors, KindIsTheFirstSetAlongTheChain) {
  const Error missing = New(Kind::kNotFound, "post not found");
  struct Case {
    const char* name;
    Error err;
    Kind want;
  } cases[] = {
      {"none", Error(), Kind::kNone},
      {"plain", New("boom"), Kind::kNone},
      {"own", missing, Kind::kNotFound},
      {"through wraps", Wrap("load: %w", Wrapf(missing, "post {}: %w", 7)), Kind::kNotFound},
      {"outer wins", WithKind(Kind::kConflict, Wrap("save: %w", missing)), Kind::kConflict},
      {"formatted", Errorf(Kind::kInvalid, "bad field {}", "slug"), Kind::kInvalid},
  };
  for (const Case& c : cases) EXPECT_EQ(c.err.kind(), c.want) << c.name;

  // Setting a kind keeps the message and identity of what it wraps, and
  // leaves a shared sentinel as it was.
  Error conflict = WithKind(Kind::kConflict, missing);
  EXPECT_EQ(conflict.message(), "post not found");
  EXPECT_TRUE(Is(conflict, missing));
  EXPECT_EQ(missing.kind(), Kind::kNotFound);
  // Giving a kind to no error must not turn it into one.
  EXPECT_FALSE(WithKind(Kind::kInvalid, Error()));
}

TEST(Errors, ResultHoldsValueOrError) {
  Result<int> good = 42;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 42);
  EXPECT_FALSE(good.error());

  Result<int> bad = New("boom");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "boom");
  EXPECT_EQ(bad.value_or(7), 7);
}

TEST(Errors, FormatsAsMessage) {
  EXPECT_EQ(fmt::format("{}", New("a")), "a");
  EXPECT_EQ(fmt::format("{}", Error()), "<nil>");
}

}  // namespace
}  // namespace nabix::errors
