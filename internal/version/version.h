// The build's identity, fixed when the executable is built.
#pragma once

#include <string>
#include <string_view>

namespace nabix::version {

// The build's version text ("v1.0.0" unless the build sets another); update
// checks compare against it.
extern const std::string_view Version;
// When the build was made (UTC, RFC 3339) and from which source commit.
extern const std::string_view BuildTime;
extern const std::string_view GitCommit;

// True for a development build: Version, trimmed and lower-cased, is empty or "dev".
bool IsDevBuild();

// The operating system and processor the executable was built for, as
// "linux/amd64".
std::string Platform();

}  // namespace nabix::version
