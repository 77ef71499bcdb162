// cronprobe EXPR [--from TIME] [--tz ZONE] [-n COUNT]
//
// Prints the next COUNT (default 5) firings of the cron expression EXPR after
// TIME (RFC 3339, default now), one RFC 3339 time per line in ZONE (default
// the server's local zone), which is also the zone of an expression without
// a zone prefix. Prints "never" when no firing comes within five years.
// Exit status: 0 on success, 1 for a refused expression, 2 for bad usage.
#include <cstdio>
#include <string>
#include <string_view>

#include "internal/platform/cron/cron.h"
#include "internal/platform/text/text.h"
#include "internal/platform/timefmt/timefmt.h"

namespace {

using namespace nabix;

int Usage() {
  std::fputs("usage: cronprobe EXPR [--from TIME] [--tz ZONE] [-n COUNT]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string expr, from_text, zone_name = "Local";
  bool have_expr = false;
  int64_t count = 5;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "--from" || arg == "--tz" || arg == "-n") {
      const char* v = value();
      if (v == nullptr) return Usage();
      if (arg == "--from") {
        from_text = v;
      } else if (arg == "--tz") {
        zone_name = v;
      } else {
        auto n = text::Atoi(v);
        if (!n || *n < 1) return Usage();
        count = *n;
      }
    } else if (!have_expr) {
      expr = arg;
      have_expr = true;
    } else {
      return Usage();
    }
  }
  if (!have_expr) return Usage();

  auto zone = timefmt::LoadLocation(zone_name);
  if (!zone.ok()) {
    std::fprintf(stderr, "cronprobe: %s\n", zone.error().message().c_str());
    return 2;
  }
  timefmt::Time t = timefmt::Now().In(*zone);
  if (!from_text.empty()) {
    auto from = timefmt::Parse(timefmt::kRFC3339, from_text);
    if (!from.ok()) {
      std::fprintf(stderr, "cronprobe: %s\n", from.error().message().c_str());
      return 2;
    }
    t = from->In(*zone);
  }

  auto schedule = cron::Parse(expr, *zone);
  if (!schedule.ok()) {
    std::fprintf(stderr, "cronprobe: %s\n", schedule.error().message().c_str());
    return 1;
  }
  for (int64_t i = 0; i < count; ++i) {
    auto next = schedule->Next(t);
    if (!next) {
      std::puts("never");
      break;
    }
    std::puts(timefmt::FormatRFC3339(*next).c_str());
    t = *next;
  }
  return 0;
}
