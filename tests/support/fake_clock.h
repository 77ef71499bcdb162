// A steady clock that a test moves by hand; copies of Func() see every
// Advance, so a service may keep one while the test moves time.
#pragma once

#include <functional>
#include <memory>

#include "internal/platform/context/context.h"

namespace nabix::testsupport {

struct FakeClock {
  std::shared_ptr<ctx::Clock::time_point> now =
      std::make_shared<ctx::Clock::time_point>(ctx::Clock::now());
  std::function<ctx::Clock::time_point()> Func() const {
    auto n = now;
    return [n] { return *n; };
  }
  void Advance(ctx::Clock::duration d) const { *now += d; }
};

}  // namespace nabix::testsupport
