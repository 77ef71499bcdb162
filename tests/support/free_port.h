// A loopback port for a server a test starts.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace nabix::testsupport {

// A port free now for `type` (for SOCK_DGRAM also for TCP: the DNS helper
// serves both); taken by others later, it may fail to bind.
inline uint16_t FreePort(int type = SOCK_STREAM) {
  int fd = ::socket(AF_INET, type, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  const uint16_t port = ntohs(addr.sin_port);
  if (type == SOCK_DGRAM) {
    int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
    const bool free = ::bind(tcp, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(tcp);
    if (!free) return FreePort(type);
  }
  return port;
}

}  // namespace nabix::testsupport
