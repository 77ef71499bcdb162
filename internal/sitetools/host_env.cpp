#include "internal/sitetools/host_env.h"

namespace nabix::sitetools {

const char* BuildOS() {
#if defined(__linux__)
  return "linux";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(_WIN32)
  return "windows";
#else
  return "unknown";
#endif
}

const char* BuildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

HostEnv HostEnv::Real() {
  HostEnv env;
  env.os = BuildOS();
  return env;
}

}  // namespace nabix::sitetools
