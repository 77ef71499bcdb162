/*
 * Checks how addresses are classed, matched against configured ranges and read from socket
 * structures. Text goes through ParseAddress first, and the result is handed to SpecialRange or
 * RangeSet::Contains. A thread through all the tests is that an IPv4 address mapped into IPv6 is
 * treated as the IPv4 address.
 */
#include "internal/platform/netaddr/netaddr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

namespace nabix::netaddr {
namespace {

TEST(SpecialRange, RefusedAndPublicAddresses) {
  struct Case {
    const char* address;
    const char* range;  // "" for public
  };
  const Case cases[] = {
      {"8.8.8.8", ""},
      {"1.1.1.1", ""},
      {"93.184.216.34", ""},
      {"0.0.0.0", "unspecified"},
      {"0.1.2.3", "unspecified"},
      {"127.0.0.1", "loopback"},
      {"127.255.255.254", "loopback"},
      {"10.1.2.3", "private"},
      {"172.16.0.1", "private"},
      {"172.31.255.255", "private"},
      {"172.32.0.1", ""},
      {"192.168.1.1", "private"},
      {"100.64.0.1", "shared address space"},
      {"100.127.255.255", "shared address space"},
      {"100.128.0.1", ""},
      {"169.254.169.254", "link-local"},  // cloud metadata
      {"192.0.0.8", "reserved"},
      {"192.0.2.1", "documentation"},
      {"198.18.0.1", "benchmarking"},
      {"224.0.0.1", "multicast"},
      {"239.255.255.250", "multicast"},
      {"240.0.0.1", "reserved"},
      {"255.255.255.255", "reserved"},
      {"2606:4700:4700::1111", ""},
      {"2001:4860:4860::8888", ""},
      {"::", "unspecified"},
      {"::1", "loopback"},
      {"::ffff:127.0.0.1", "loopback"},  // mapped: judged as IPv4
      {"::ffff:169.254.169.254", "link-local"},
      {"::ffff:8.8.8.8", ""},
      {"::127.0.0.1", "reserved"},      // IPv4-compatible
      {"64:ff9b::7f00:1", "loopback"},  // NAT64 of 127.0.0.1
      {"64:ff9b::808:808", ""},
      {"64:ff9b:1::1", "reserved"},
      {"2002:7f00:1::1", "loopback"},  // 6to4 of 127.0.0.1
      {"2002:808:808::1", ""},
      {"fc00::1", "unique local"},
      {"fd12:3456::1", "unique local"},
      {"fe80::1", "link-local"},
      {"febf::1", "link-local"},
      {"ff02::1", "multicast"},
      {"2001:db8::1", "documentation"},
      {"2001::1", "reserved"},  // Teredo
      {"100::1", "reserved"},
      {"4000::1", "reserved"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const auto a = ParseAddress(c.address);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(SpecialRange(*a), c.range);
  }
}

TEST(RangeSet, ParsesAddressesAndRanges) {
  Result<RangeSet> set =
      RangeSet::Parse({" 127.0.0.1/32 ", "", "10.0.0.0/8", "fd00::/8", "::ffff:192.168.0.0/112"},
                      "fetch allowed network");
  ASSERT_TRUE(set.ok());
  for (const char* in : {"127.0.0.1", "10.9.9.9", "fd00::5", "192.168.3.4", "::ffff:10.0.0.1"}) {
    EXPECT_TRUE(set->Contains(*ParseAddress(in))) << in;
  }
  for (const char* out : {"127.0.0.2", "11.0.0.1", "fe80::1", "192.169.0.1"}) {
    EXPECT_FALSE(set->Contains(*ParseAddress(out))) << out;
  }
  // A prefix longer than the family allows (32 or 128 bits), a missing length and trailing
  // characters all fail the parse. The error quotes the entry and names the setting by the label
  // the caller passed.
  for (const char* bad : {"10.0.0.0/33", "x", "1.2.3.4/", "::/129", "10.0.0.0/8a"}) {
    Result<RangeSet> r = RangeSet::Parse({bad}, "fetch allowed network");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), std::string("invalid fetch allowed network \"") + bad + "\"");
  }
}

TEST(FromSockaddr, ReadsBothFamiliesAndUnmaps) {
  sockaddr_in6 six{};
  six.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "::ffff:127.0.0.1", &six.sin6_addr);
  const auto a = FromSockaddr(reinterpret_cast<sockaddr*>(&six), sizeof six);
  ASSERT_TRUE(a.has_value());
  EXPECT_TRUE(a->v4);
  EXPECT_EQ(Format(*a), "127.0.0.1");
  sockaddr_in four{};
  four.sin_family = AF_INET;
  inet_pton(AF_INET, "8.8.4.4", &four.sin_addr);
  EXPECT_EQ(Format(*FromSockaddr(reinterpret_cast<sockaddr*>(&four), sizeof four)), "8.8.4.4");
  // Four bytes cannot hold a sockaddr_in, so the stated length alone makes this fail, whatever the
  // family field says.
  EXPECT_FALSE(FromSockaddr(reinterpret_cast<sockaddr*>(&four), 4).has_value());
}

}  // namespace
}  // namespace nabix::netaddr
