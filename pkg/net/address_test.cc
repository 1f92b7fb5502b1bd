/*
 * Table-driven tests of the address helpers. They cover splits with a required and an optional
 * port, and that BracketHost restores the brackets a split removes. They also cover port parsing
 * through digits, signs, NUL bytes and the services database, the printing of plain and scoped
 * addresses, joining, and the wildcard set.
 */
#include "pkg/net/address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace kms::net {
namespace {

TEST(NetAddress, SplitHostPort) {
  struct Case {
    std::string address, host, port, error;
  };
  // Each row gives the input, the expected host and port, and the full error message. An empty
  // error means the split must succeed.
  const std::vector<Case> cases = {
      {"127.0.0.1:80", "127.0.0.1", "80", ""},
      {":9090", "", "9090", ""},
      {"[::1]:514", "::1", "514", ""},
      {"[fe80::1%lo]:1", "fe80::1%lo", "1", ""},
      {"host:", "host", "", ""},
      {"localhost", "", "", "address localhost: missing port in address"},
      {"::1:9090", "", "", "address ::1:9090: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1]x:1", "", "", "address [::1]x:1: missing port in address"},
      {"[::1]::1", "", "", "address [::1]::1: too many colons in address"},
      {"[::1:9090", "", "", "address [::1:9090: missing ']' in address"},
      {"a[b:80", "", "", "address a[b:80: unexpected '[' in address"},
      {"a]b:80", "", "", "address a]b:80: unexpected ']' in address"},
  };
  for (const Case& c : cases) {
    absl::StatusOr<HostPort> hp = SplitHostPort(c.address);
    if (!c.error.empty()) {
      ASSERT_FALSE(hp.ok()) << c.address;
      EXPECT_EQ(hp.status().message(), c.error);
      continue;
    }
    // ASSERT stops the row before hp-> would be used on a failed result.
    ASSERT_TRUE(hp.ok()) << c.address << ": " << hp.status();
    EXPECT_EQ(hp->host, c.host) << c.address;
    EXPECT_EQ(hp->port, c.port) << c.address;
  }
}

// Addresses whose port may be left out: split as SplitHostPort splits them where it can, else
// the whole text is the host.
TEST(NetAddress, SplitHostOptionalPort) {
  struct Case {
    std::string address, host, port, bracketed;
  };
  // Rows add the BracketHost form of the split host, so both "::1" and "[::1]" come back as
  // "[::1]". An empty address gives an empty host and port.
  const std::vector<Case> cases = {
      {"127.0.0.1:8500", "127.0.0.1", "8500", "127.0.0.1"},
      {"consul.local", "consul.local", "", "consul.local"},
      {"consul.local:", "consul.local", "", "consul.local"},
      {":8500", "", "8500", ""},
      {"[::1]:8500", "::1", "8500", "[::1]"},
      {"[::1]", "::1", "", "[::1]"},
      {"::1", "::1", "", "[::1]"},
      {"fe80::1%lo", "fe80::1%lo", "", "[fe80::1%lo]"},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    const HostPort hp = SplitHostOptionalPort(c.address);
    EXPECT_EQ(hp.host, c.host) << c.address;
    EXPECT_EQ(hp.port, c.port) << c.address;
    EXPECT_EQ(BracketHost(hp.host), c.bracketed) << c.address;
  }
}

TEST(NetAddress, ParsePort) {
  EXPECT_EQ(*ParsePort("0", "tcp", false), 0);
  EXPECT_EQ(*ParsePort("65535", "tcp", false), 65535);
  EXPECT_EQ(*ParsePort("", "tcp", true), 0);
  // The message quotes the port text itself, so an empty port leaves two spaces around nothing:
  // "address : invalid port".
  EXPECT_EQ(ParsePort("", "udp", false).status().message(), "address : invalid port");
  EXPECT_EQ(ParsePort("65536", "tcp", true).status().message(), "address 65536: invalid port");
  EXPECT_EQ(ParsePort("-1", "tcp", true).status().message(), "address -1: invalid port");
  // "+80" is refused even though its digits are in range.
  EXPECT_EQ(ParsePort("+80", "tcp", true).status().message(), "address +80: invalid port");
  // value_or(0) turns a failed lookup into a mismatch rather than a crash. The 80 comes from the
  // system's services database.
  EXPECT_EQ(ParsePort("http", "tcp", true).value_or(0), 80);
  EXPECT_EQ(ParsePort("nope", "udp", true).status().message(), "lookup udp/nope: unknown port");
  // Explicit lengths keep the embedded NUL in both strings: 8 bytes of "address ", 5 of the port
  // and 14 of ": invalid port" make 27.
  EXPECT_EQ(ParsePort(std::string("ht\0tp", 5), "tcp", true).status().message(),
            std::string("address ht\0tp: invalid port", 27));
}

TEST(NetAddress, FormatAddressAndPort) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  // htons is needed because FormatAddress and PortOf read the port in network order.
  v4.sin_port = htons(9090);
  ::inet_pton(AF_INET, "10.0.0.5", &v4.sin_addr);
  EXPECT_EQ(FormatAddress(reinterpret_cast<sockaddr*>(&v4)), "10.0.0.5:9090");
  EXPECT_EQ(PortOf(reinterpret_cast<sockaddr*>(&v4)), 9090);

  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(443);
  ::inet_pton(AF_INET6, "2001:db8:0:0:0:0:0:1", &v6.sin6_addr);
  // inet_ntop prints the address in compressed form, so the zero run becomes "::".
  EXPECT_EQ(FormatAddress(reinterpret_cast<sockaddr*>(&v6)), "[2001:db8::1]:443");
  v6.sin6_scope_id = 1;  // the loopback interface
  // Passes only where interface index 1 is named "lo", since FormatAddress prints the name
  // if_indextoname gives.
  EXPECT_EQ(FormatAddress(reinterpret_cast<sockaddr*>(&v6)), "[2001:db8::1%lo]:443");
}

TEST(NetAddress, JoinHostPort) {
  EXPECT_EQ(JoinHostPort("", 9090), ":9090");
  EXPECT_EQ(JoinHostPort("127.0.0.1", 80), "127.0.0.1:80");
  EXPECT_EQ(JoinHostPort("::", 8080), "[::]:8080");
  EXPECT_EQ(JoinHostPort("fe80::1%lo", 1), "[fe80::1%lo]:1");
  // A host that already has brackets is not bracketed again.
  EXPECT_EQ(JoinHostPort("[::1]", 9090), "[::1]:9090");
  // Splitting what was joined gives the host back.
  EXPECT_EQ(SplitHostPort(JoinHostPort("::1", 5))->host, "::1");
}

TEST(NetAddress, WildcardHosts) {
  for (const char* h : {"", "0.0.0.0", "::"}) EXPECT_TRUE(IsWildcardHost(h)) << h;
  // "[::]" does not count, because the check compares text and a caller must strip brackets first.
  for (const char* h : {"127.0.0.1", "::1", "localhost", "[::]"}) EXPECT_FALSE(IsWildcardHost(h));
}

}  // namespace
}  // namespace kms::net
