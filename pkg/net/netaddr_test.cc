/*
 * Tests NetAddrOfInterface against the host's "lo" interface and checks IpAddress text forms.
 * Parse builds the addresses from text so that ToString's output can be compared with an expected
 * string.
 */
#include "pkg/net/netaddr.h"

#include <arpa/inet.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace kms::net {
namespace {

// If inet_pton rejects the text, the test fails but still returns an address with the family set
// and the bytes zero.
IpAddress Parse(int family, const char* text) {
  IpAddress a;
  a.family = family;
  EXPECT_EQ(::inet_pton(family, text, a.bytes.data()), 1) << text;
  return a;
}

// An absent position and position 0 must pick the same first address.
TEST(NetAddrOfInterfaceTest, Loopback) {
  absl::StatusOr<IpAddress> lo = NetAddrOfInterface("lo");
  ASSERT_TRUE(lo.ok()) << lo.status();
  // The OS lists IPv4 addresses before IPv6 ones.
  EXPECT_EQ(lo->ToString(), "127.0.0.1");
  absl::StatusOr<IpAddress> first = NetAddrOfInterface("lo", 0);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->ToString(), "127.0.0.1");
}

// A missing interface, an empty name and a name differing only in case all give the not-found
// text; the empty name leaves two spaces in it.
TEST(NetAddrOfInterfaceTest, Failures) {
  struct Case {
    std::string name;
    std::string iface;
    std::optional<int> position;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no such interface", "eth-none0", std::nullopt, "no ipv4 found on eth-none0 interface"},
      {"empty name", "", std::nullopt, "no ipv4 found on  interface"},
      {"name differs in case", "LO", std::nullopt, "no ipv4 found on LO interface"},
      {"position past the end", "lo", 1000, "address position 1000 out of range on lo interface"},
      {"negative position", "lo", -1, "address position -1 out of range on lo interface"},
  };
  for (const auto& c : cases) {
    absl::StatusOr<IpAddress> got = NetAddrOfInterface(c.iface, c.position);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.status().message(), c.want) << c.name;
  }
}

// Each address goes through inet_pton and back through ToString: upper case is lowered, the
// longest zero run becomes "::", and a lone zero group stays.
TEST(IPAddressTest, TextForms) {
  struct Case {
    int family;
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {AF_INET, "10.0.0.5", "10.0.0.5"},
      {AF_INET6, "FE80:0:0:0:0:0:0:1", "fe80::1"},
      {AF_INET6, "2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {AF_INET6, "2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {AF_INET6, "0:0:0:0:0:0:0:0", "::"},
      {AF_INET6, "::ffff:10.0.0.5", "::ffff:10.0.0.5"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Parse(c.family, c.text.c_str()).ToString(), c.want) << c.text;
}

}  // namespace
}  // namespace kms::net
