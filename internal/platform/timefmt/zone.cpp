#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include <date/tz.h>

#include "internal/platform/timefmt/internal.h"

namespace nabix::timefmt {
namespace {

// Named fixed zones can come from parsed text (an abbreviation read by the
// "MST" element), so their number is bounded; past it a zone keeps only its
// offset.
constexpr std::size_t kMaxNamedFixedZones = 4096;

struct Registry {
  std::mutex mu;
  std::map<std::string, const Zone*, std::less<>> named;                  // guarded by mu
  std::map<std::pair<std::string, int>, const Zone*, std::less<>> fixed;  // guarded by mu
  std::size_t named_fixed_count = 0;                                      // guarded by mu
};

Registry& Zones() {
  static auto* registry = new Registry;  // never destroyed: zones outlive static teardown
  return *registry;
}

const date::time_zone* TzOf(const void* p) { return static_cast<const date::time_zone*>(p); }

const date::time_zone* LocateOrNull(std::string_view name) {
  try {
    return date::locate_zone(name);
  } catch (...) {
    return nullptr;
  }
}

const date::time_zone* CurrentOrNull() {
  try {
    return date::current_zone();
  } catch (...) {
    return nullptr;
  }
}

// The zone /etc/localtime names, found on its first lookup rather than when
// the local zone is chosen: finding it reads the index of the whole tz
// database (a walk over the zoneinfo folder), which start-up need not wait
// for. A local zone's tz_ points here instead of at a date::time_zone.
struct SystemZone {
  std::once_flag once;
  const date::time_zone* tz = nullptr;  // set once, under `once`
};

SystemZone& System() {
  static auto* zone = new SystemZone;  // never destroyed, as the zones
  return *zone;
}

// The tz database zone behind a named zone's tz_; null when the system zone
// cannot be found.
const date::time_zone* Resolve(const void* tz) {
  SystemZone& system = System();
  if (tz != &system) return TzOf(tz);
  std::call_once(system.once, [&system] { system.tz = CurrentOrNull(); });
  return system.tz;
}

// Go's rule for an unset TZ: /etc/localtime, or UTC when it cannot be read.
// Only its readability is checked here; its zone is found on first use.
bool SystemZoneReadable() {
  std::FILE* f = std::fopen("/etc/localtime", "rb");
  if (f == nullptr) return false;
  char magic[4] = {};
  const bool tzif = std::fread(magic, 1, sizeof(magic), f) == sizeof(magic) &&
                    std::memcmp(magic, "TZif", sizeof(magic)) == 0;
  std::fclose(f);
  return tzif;
}

}  // namespace

const Zone* ZoneInternals::NewFixed(std::string name, int offset) {
  auto* z = new Zone;  // zones live for the whole process
  z->name_ = name;
  z->fixed_seconds_ = offset;
  z->fixed_abbreviation_ = std::move(name);
  return z;
}

const Zone* ZoneInternals::NewNamed(std::string name, const void* tz) {
  auto* z = new Zone;  // zones live for the whole process
  z->name_ = std::move(name);
  z->tz_ = tz;
  return z;
}

ZoneInternals::Span ZoneInternals::LookupSpan(const Zone* zone, int64_t unix) {
  Span span;
  if (zone == nullptr) zone = UTCZone();
  if (zone->tz_ == nullptr) {
    span.offset.seconds = zone->fixed_seconds_;
    span.offset.abbreviation = zone->fixed_abbreviation_;
    return span;
  }
  const date::time_zone* tz = Resolve(zone->tz_);
  if (tz == nullptr) {
    span.offset = ZoneOffset{0, "UTC"};
    return span;
  }
  try {
    const date::sys_info info = tz->get_info(date::sys_seconds{std::chrono::seconds{unix}});
    span.offset.seconds = static_cast<int>(info.offset.count());
    span.offset.abbreviation = info.abbrev;
    span.start = info.begin.time_since_epoch().count();
    span.end = info.end.time_since_epoch().count();
  } catch (...) {
    span.offset = ZoneOffset{0, "UTC"};
  }
  return span;
}

bool ZoneInternals::LookupName(const Zone* zone, std::string_view name, int64_t unix, int* offset) {
  if (zone == nullptr) zone = UTCZone();
  if (zone->tz_ == nullptr) {
    if (zone == UTCZone() || zone->fixed_abbreviation_ != name) return false;
    *offset = zone->fixed_seconds_;
    return true;
  }
  // The offsets in use around `unix` stand in for the zone's full list: a
  // daylight-saving zone shows both of its offsets within half a year.
  constexpr int64_t kHalfYear = 183 * 86400;
  const int64_t probes[] = {unix, unix - kHalfYear, unix + kHalfYear};
  for (int64_t probe : probes) {
    const ZoneOffset candidate = LookupSpan(zone, probe).offset;
    if (candidate.abbreviation != name) continue;
    const ZoneOffset actual = LookupSpan(zone, unix - candidate.seconds).offset;
    if (actual.abbreviation == name) {
      *offset = actual.seconds;
      return true;
    }
  }
  for (int64_t probe : probes) {
    const ZoneOffset candidate = LookupSpan(zone, probe).offset;
    if (candidate.abbreviation == name) {
      *offset = candidate.seconds;
      return true;
    }
  }
  return false;
}

ZoneOffset Zone::Lookup(int64_t unix_seconds) const {
  return ZoneInternals::LookupSpan(this, unix_seconds).offset;
}

const Zone* UTCZone() {
  static const Zone* utc = ZoneInternals::NewFixed("UTC", 0);
  return utc;
}

// Zones live as long as the process: each name is made once and kept in the
// registry, so resolving the same name again neither allocates nor leaks.
const Zone* InternNamed(std::string name, const void* tz) {
  Registry& r = Zones();
  std::lock_guard lock(r.mu);
  auto [it, inserted] = r.named.try_emplace(name, nullptr);
  if (inserted) it->second = ZoneInternals::NewNamed(std::move(name), tz);
  return it->second;
}

const Zone* ResolveLocalZone(const char* env) {
  if (env == nullptr) {
    if (SystemZoneReadable()) return InternNamed("Local", &System());
    return UTCZone();
  }
  std::string_view name(env);
  if (!name.empty() && name.front() == ':') name.remove_prefix(1);
  if (name.empty() || name == "UTC") return UTCZone();
  if (name.front() == '/') {
    if (name == "/etc/localtime") {
      if (SystemZoneReadable()) return InternNamed("Local", &System());
      return UTCZone();
    }
    constexpr std::string_view kZoneDir = "/usr/share/zoneinfo/";
    if (name.substr(0, kZoneDir.size()) == kZoneDir) {
      if (const auto* tz = LocateOrNull(name.substr(kZoneDir.size()))) {
        return InternNamed(std::string(name), tz);
      }
    }
    return UTCZone();
  }
  if (const auto* tz = LocateOrNull(name)) return InternNamed(std::string(name), tz);
  return UTCZone();
}

const Zone* LocalZone() {
  static const Zone* local = ResolveLocalZone(std::getenv("TZ"));
  return local;
}

Result<const Zone*> LoadLocation(std::string_view name) {
  if (name.empty() || name == "UTC") return UTCZone();
  if (name == "Local") return LocalZone();
  if (name.find("..") != std::string_view::npos || name.front() == '/' || name.front() == '\\') {
    return errors::New("time: invalid location name");
  }
  Registry& r = Zones();
  {
    std::lock_guard lock(r.mu);
    if (auto it = r.named.find(name); it != r.named.end()) return it->second;
  }
  const date::time_zone* tz = LocateOrNull(name);
  if (tz == nullptr) return errors::New("unknown time zone " + std::string(name));
  std::lock_guard lock(r.mu);
  auto [it, inserted] = r.named.try_emplace(std::string(name), nullptr);
  if (inserted) it->second = ZoneInternals::NewNamed(std::string(name), tz);
  return it->second;
}

const Zone* FixedZone(std::string_view name, int offset_seconds) {
  Registry& r = Zones();
  std::lock_guard lock(r.mu);
  if (!name.empty() && r.named_fixed_count >= kMaxNamedFixedZones &&
      r.fixed.find(std::make_pair(std::string(name), offset_seconds)) == r.fixed.end()) {
    name = {};
  }
  auto [it, inserted] =
      r.fixed.try_emplace(std::make_pair(std::string(name), offset_seconds), nullptr);
  if (inserted) {
    it->second = ZoneInternals::NewFixed(std::string(name), offset_seconds);
    if (!name.empty()) ++r.named_fixed_count;
  }
  return it->second;
}

}  // namespace nabix::timefmt
