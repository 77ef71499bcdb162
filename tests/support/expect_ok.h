// EXPECT_OK / ASSERT_OK for our error values: the expression (an Error or a
// Result<T>) must hold no error; a failure prints the error's message.
//
//   ASSERT_OK(db::Create(tx, post));
//   ASSERT_OK(store);  // a Result: checks store.ok()
#pragma once

#include <gtest/gtest.h>

#include "internal/platform/errors/errors.h"

namespace nabix::testsupport {

inline ::testing::AssertionResult IsOk(const char* expression, const Error& err) {
  if (!err) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << expression << " failed: " << err.message();
}

template <typename T>
::testing::AssertionResult IsOk(const char* expression, const Result<T>& result) {
  return IsOk(expression, result.error());
}

}  // namespace nabix::testsupport

#define EXPECT_OK(expr) EXPECT_PRED_FORMAT1(::nabix::testsupport::IsOk, expr)
#define ASSERT_OK(expr) ASSERT_PRED_FORMAT1(::nabix::testsupport::IsOk, expr)
