// Cron expressions: parsing any text fails cleanly or gives a schedule whose
// firings come in order, and one that parses in UTC fires within the search
// window (expressions that can never fire are refused at parse time).
#include <cstdint>
#include <string>

#include "internal/platform/cron/cron.h"
#include "internal/platform/timefmt/timefmt.h"
#include "tests/fuzz/check.h"

using namespace nabix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view spec = fuzz::AsText(data, size);
  Result<cron::Schedule> schedule = cron::Parse(spec, timefmt::UTCZone());
  if (!schedule.ok()) {
    fuzz::Check(!schedule.error().message().empty(), "empty error");
    return 0;
  }
  static const timefmt::Time kFrom = *timefmt::Parse(timefmt::kRFC3339, "2024-03-09T23:59:59Z");
  const bool utc = !spec.starts_with("TZ=") && !spec.starts_with("CRON_TZ=");
  timefmt::Time t = kFrom;
  for (int i = 0; i < 3; ++i) {
    std::optional<timefmt::Time> next = schedule->Next(t);
    if (!next) {
      fuzz::Check(!utc, "a UTC expression that parses never fires");
      break;
    }
    fuzz::Check(*next > t, "firings go forward");
    t = *next;
  }
  return 0;
}
