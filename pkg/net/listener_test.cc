/*
 * Tests for Listen and the Listener it returns. Each address form is opened, and the test checks
 * its reported Addr and Port, then connects from loopback to show the kernel takes callers.
 * Malformed addresses and lookup failures must produce exact error texts. A taken port must fail
 * with "address already in use" until its holder closes. A moved Listener must keep the
 * descriptor. Cases that need IPv6 run only when HasIpv6Loopback can bind ::1 on this host.
 */
#include "pkg/net/listener.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "absl/strings/str_cat.h"
#include "pkg/net/address.h"

namespace kms::net {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Probes IPv6 by binding a fresh socket to [::1] with port 0 (any free port). It returns false
// when the socket cannot be created or the bind is refused.
bool HasIpv6Loopback() {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  ::close(fd);
  return ok;
}

// Connects to `ip`:`port` (IPv4 or IPv6 literal); true when the connection is accepted by the
// kernel (the listener's backlog).
bool CanConnect(const char* ip, uint16_t port) {
  // sockaddr_storage holds either family, so one buffer serves both branches, and len records the
  // size of whichever was filled.
  sockaddr_storage ss{};
  socklen_t len;
  if (std::string_view(ip).find(':') != std::string_view::npos) {
    auto& a = reinterpret_cast<sockaddr_in6&>(ss);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    ::inet_pton(AF_INET6, ip, &a.sin6_addr);
    len = sizeof(a);
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(ss);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    len = sizeof(a);
  }
  int fd = ::socket(ss.ss_family, SOCK_STREAM, 0);
  // A blocking connect returns 0 once the kernel completes the handshake into the listener's
  // backlog, so the test never needs to call accept.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
  ::close(fd);
  return ok;
}

TEST(NetListen, AddressFormsAndReportedAddress) {
  struct Case {
    std::string name, address, want_addr_regex;
    std::vector<const char*> reachable;  // loopback addresses that must connect
    bool needs_ipv6;
  };
  const std::vector<Case> cases = {
      {"ipv4 literal", "127.0.0.1:0", R"(127\.0\.0\.1:[0-9]+)", {"127.0.0.1"}, false},
      {"empty port", "127.0.0.1:", R"(127\.0\.0\.1:[0-9]+)", {"127.0.0.1"}, false},
      {"host name", "localhost:0", R"(127\.0\.0\.1:[0-9]+)", {"127.0.0.1"}, false},
      {"ipv4 wildcard is dual stack", "0.0.0.0:0", R"(\[::\]:[0-9]+)", {"127.0.0.1", "::1"}, true},
      {"empty host is dual stack", ":0", R"(\[::\]:[0-9]+)", {"127.0.0.1", "::1"}, true},
      {"empty address", "", R"(\[::\]:[0-9]+)", {"127.0.0.1", "::1"}, true},
      {"bracketed ipv6 wildcard", "[::]:0", R"(\[::\]:[0-9]+)", {"127.0.0.1", "::1"}, true},
      {"bracketed ipv6 loopback", "[::1]:0", R"(\[::1\]:[0-9]+)", {"::1"}, true},
  };
  // Probed once for all cases rather than per case.
  const bool ipv6 = HasIpv6Loopback();
  for (const Case& c : cases) {
    if (c.needs_ipv6 && !ipv6) continue;
    absl::StatusOr<Listener> lis = Listen(c.address);
    ASSERT_TRUE(lis.ok()) << c.name << ": " << lis.status();
    EXPECT_NE(lis->Port(), 0) << c.name;
    EXPECT_THAT(lis->Addr(), MatchesRegex(c.want_addr_regex)) << c.name;
    // The regex only checks that digits follow. This ties them to Port(): Port 40123 must give an
    // Addr ending in ":40123".
    const std::string port_suffix = absl::StrCat(":", lis->Port());
    EXPECT_THAT(lis->Addr(), testing::EndsWith(port_suffix)) << c.name;
    for (const char* ip : c.reachable)
      EXPECT_TRUE(CanConnect(ip, lis->Port())) << c.name << " " << ip;
  }
}

TEST(NetListen, ServiceNameAsPort) {
  // Binding the named port itself may be refused (privileged); the name must resolve either way.
  absl::StatusOr<Listener> lis = Listen("127.0.0.1:http");
  // Either outcome shows that "http" resolved to 80, since the refusal text names port 80.
  if (lis.ok()) {
    EXPECT_EQ(lis->Port(), 80);
  } else {
    EXPECT_EQ(lis.status().message(), "listen tcp 127.0.0.1:80: bind: permission denied");
  }
}

// The texts are exact. An invalid port names only the port part ("address 70000"), and an unknown
// service is reported as a lookup of "tcp/<name>".
TEST(NetListen, MalformedAddressesFailLikeGo) {
  struct Case {
    std::string address, want;
  };
  const Case cases[] = {
      {"localhost", "listen tcp: address localhost: missing port in address"},
      {"::1:9090", "listen tcp: address ::1:9090: too many colons in address"},
      {"[::1]", "listen tcp: address [::1]: missing port in address"},
      {"[::1:9090", "listen tcp: address [::1:9090: missing ']' in address"},
      {"127.0.0.1:70000", "listen tcp: address 70000: invalid port"},
      {"127.0.0.1:99999999999999999999", "listen tcp: address 99999999999999999999: invalid port"},
      {"127.0.0.1:nosuchservice", "listen tcp: lookup tcp/nosuchservice: unknown port"},
      {"a]b:80", "listen tcp: address a]b:80: unexpected ']' in address"},
  };
  for (const Case& c : cases) {
    absl::StatusOr<Listener> lis = Listen(c.address);
    ASSERT_FALSE(lis.ok()) << c.address;
    EXPECT_EQ(lis.status().message(), c.want) << c.address;
  }
}

TEST(NetListen, AddressInUse) {
  absl::StatusOr<Listener> first = Listen("127.0.0.1:0");
  ASSERT_TRUE(first.ok()) << first.status();
  // Rebuilt from the system-picked port so that the second Listen asks for the same port
  // explicitly.
  std::string addr = "127.0.0.1:" + std::to_string(first->Port());
  absl::StatusOr<Listener> second = Listen(addr);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.status().message(), "listen tcp " + addr + ": bind: address already in use");
  // Once the first is closed the port is free again (SO_REUSEADDR: no TIME_WAIT wait).
  first->Close();
  // Succeeds only because the first socket is closed; a second Listen while it was open failed
  // above.
  EXPECT_TRUE(Listen(addr).ok());
}

TEST(NetListen, MovedListenerOwnsTheSocket) {
  absl::StatusOr<Listener> lis = Listen("127.0.0.1:0");
  ASSERT_TRUE(lis.ok());
  int fd = lis->fd();
  Listener moved = std::move(*lis);
  // A moved-from Listener keeps fd -1, so its destructor has nothing to close and the socket is
  // closed once.
  EXPECT_EQ(lis->fd(), -1);
  EXPECT_EQ(moved.fd(), fd);
  EXPECT_TRUE(CanConnect("127.0.0.1", moved.Port()));
}

// LookupErrorText takes the host, a getaddrinfo code and an errno. For EAI_SYSTEM the text is the
// errno's, so EMFILE reads "too many open files".
TEST(NetLookupErrorText, ReadsLikeGo) {
  struct Case {
    int gai, err;
    std::string want;
  };
  const Case cases[] = {
      {EAI_NONAME, 0, "listen tcp: lookup nosuchhost.invalid: no such host"},
      {EAI_AGAIN, 0, "listen tcp: lookup nosuchhost.invalid: temporary failure in name resolution"},
      {EAI_SYSTEM, EMFILE, "listen tcp: lookup nosuchhost.invalid: too many open files"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ("listen tcp: " + LookupErrorText("nosuchhost.invalid", c.gai, c.err), c.want);
  }
  // For EAI_FAIL only the "lookup <host>: " prefix is pinned down, not the wording after it.
  EXPECT_THAT(LookupErrorText("h", EAI_FAIL, 0), HasSubstr("lookup h: "));
}

}  // namespace
}  // namespace kms::net
