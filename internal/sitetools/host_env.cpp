#include "internal/sitetools/host_env.h"

namespace nabix::sitetools {

HostEnv HostEnv::Real() {
  HostEnv env;
#if defined(__linux__)
  env.os = "linux";
#elif defined(__APPLE__)
  env.os = "darwin";
#else
  env.os = "unknown";
#endif
  return env;
}

}  // namespace nabix::sitetools
