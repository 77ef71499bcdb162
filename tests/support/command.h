// Runs an outside program (oathtool, htpasswd, openssl) for checks against it.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

namespace nabix::testsupport {

// Runs `command` through the shell; its standard output without the final
// line end, or nullopt when it cannot start or exits non-zero.
inline std::optional<std::string> RunCommand(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  if (::pclose(pipe) != 0) return std::nullopt;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace nabix::testsupport
