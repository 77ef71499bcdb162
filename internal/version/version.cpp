/*
 * Keeps the executable's identity in constants set by compile-time macros, each with a fallback
 * for builds that define none, and derives the development flag from the version text and the
 * platform name from the compiler's target macros.
 */
#include "internal/version/version.h"

#include "internal/platform/text/text.h"

#ifndef NABIX_VERSION
#define NABIX_VERSION "v1.0.0"
#endif
#ifndef NABIX_BUILD_TIME
#define NABIX_BUILD_TIME ""
#endif
#ifndef NABIX_GIT_COMMIT
#define NABIX_GIT_COMMIT ""
#endif

namespace nabix::version {

const std::string_view Version = NABIX_VERSION;
const std::string_view BuildTime = NABIX_BUILD_TIME;
const std::string_view GitCommit = NABIX_GIT_COMMIT;

bool IsDevBuild() {
  // The fallback "v1.0.0" is neither empty nor "dev", so leaving NABIX_VERSION undefined gives a
  // release build.
  std::string v = text::ToLower(text::TrimSpace(Version));
  return v.empty() || v == "dev";
}

std::string Platform() {
#if defined(__linux__)
  std::string os = "linux";
#elif defined(__APPLE__)
  std::string os = "darwin";
#else
  std::string os = "unknown";
#endif
#if defined(__x86_64__)
  return os + "/amd64";
#elif defined(__aarch64__)
  return os + "/arm64";
#else
  return os + "/unknown";
#endif
}

}  // namespace nabix::version
