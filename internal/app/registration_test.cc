#include "internal/app/registration.h"

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "configs/duration.h"
#include "gtest/gtest.h"
#include "pkg/timefmt/go_duration.h"
#include "pkg/timefmt/testing/local_time_testing.h"

namespace kms::app {
namespace {

using ::kms::timefmt::testing::ScopedTz;

// The zones are POSIX TZ strings, where the number counts hours west of UTC, so the printed offset
// has the opposite sign: "UTC-3" gives +03:00 and "UTC+5:30" gives -05:30.
TEST(DeployAtTest, LocalTimeWithOffsetOrZ) {
  const std::time_t t = 1714557600;  // 2024-05-01T10:00:00Z
  struct Case {
    const char* tz;
    std::string want;
  };
  // Tracing the odd zones: "XXX0:00:30" lies 30 seconds west, so the clock reads 09:59:30, yet the
  // offset has no whole minutes and prints as +00:00. "XXX-24:30" lies 24h30m east, so the local
  // time falls on the next day at 10:30 and the offset keeps all 24 hours.
  const std::vector<Case> cases = {
      {"UTC0", "2024-05-01T10:00:00Z"},
      {"UTC-3", "2024-05-01T13:00:00+03:00"},
      {"UTC+5:30", "2024-05-01T04:30:00-05:30"},
      // Zones no real place uses, at the corners of the offset rule: the sign is that of the
      // whole minutes, and hours past a day are kept.
      {"XXX0:00:30", "2024-05-01T09:59:30+00:00"},
      {"XXX-24:30", "2024-05-02T10:30:00+24:30"},
  };
  for (const auto& c : cases) {
    // Built inside the loop body, so each zone lasts for one case only.
    ScopedTz tz(c.tz);
    EXPECT_EQ(DeployAt(t), c.want) << c.tz;
  }
}

TEST(MakeRegistrationTest, RecordOfTheInstance) {
  // A zero offset makes deploy_at end in "Z" rather than "+00:00".
  ScopedTz tz("UTC0");
  configs::Config config;
  config.service_node_id = "0b7e1c62-4d3a-4f7e-9c1a-2b3c4d5e6f70";
  config.service_version = "1.4.2";
  config.organization = "acme";
  config.grpc.port = 9090;
  config.http.port = 8080;
  config.consul.service_group = "kms";
  config.consul.service_check_protocol = "http";
  config.consul.service_check_endpoint = "/ping";
  // The address is passed in directly, so this test does not depend on this host's interfaces.
  Registration r = MakeRegistration(config, "10.0.0.5", 1714557600);
  EXPECT_EQ(r.service.id, config.service_node_id);
  EXPECT_EQ(r.service.name, "kms");
  EXPECT_EQ(r.service.address, "10.0.0.5");
  EXPECT_EQ(r.service.port, 9090);
  EXPECT_EQ(r.service.tags, std::vector<std::string>{"version-1.4.2"});
  EXPECT_EQ(
      r.service.meta,
      (std::map<std::string, std::string>{
          {"deploy_at", "2024-05-01T10:00:00Z"}, {"organization", "acme"}, {"version", "1.4.2"}}));
  EXPECT_EQ(r.check.name, "kms check");
  // The check URL carries http.port (8080), while the service record carries grpc.port (9090).
  EXPECT_EQ(r.check.http,
            "http://10.0.0.5:8080/ping?service_node_id=0b7e1c62-4d3a-4f7e-9c1a-2b3c4d5e6f70");
  // MakeRegistration never sets tcp, so it keeps its default.
  EXPECT_EQ(r.check.tcp, "");
  // No timings were set, so these three texts come from the ConsulConfig defaults.
  EXPECT_EQ(r.check.timeout, "1s");
  EXPECT_EQ(r.check.interval, "5s");
  EXPECT_EQ(r.check.deregister_after, "1m");
  EXPECT_FALSE(r.check.skip_tls_verify);
  EXPECT_EQ(r.check.status, "passing");

  // Taken as configured: nothing validated or filled in.
  configs::Config bare;
  Registration empty = MakeRegistration(bare, "10.0.0.5", 0);
  EXPECT_EQ(empty.service.tags, std::vector<std::string>{"version-"});
  EXPECT_EQ(empty.check.name, " check");
  // With an empty protocol, endpoint and node id, CheckUrl still writes "://" and the
  // "?service_node_id=" key, and the zero http.port shows as ":0".
  EXPECT_EQ(empty.check.http, "://10.0.0.5:0?service_node_id=");
}

// The check's timings come from the settings; the defaults keep the texts always sent.
TEST(MakeRegistrationTest, CheckTimingsFromTheSettings) {
  using std::chrono::milliseconds;
  using std::chrono::minutes;
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  struct Case {
    std::string name;
    nanoseconds interval, timeout, deregister_after;
    std::string want_interval, want_timeout, want_deregister_after;
  };
  // A default-constructed ConsulConfig, so the first case checks whatever defaults the type
  // carries against "5s", "1s" and "1m".
  const configs::ConsulConfig defaults;
  // Worked values: 1500ms is written "1.5s" and 90 minutes "1h30m", both in the shortest form. A
  // zero removal time gives "", because MakeRegistration fills deregister_after only for a
  // positive value.
  const std::vector<Case> cases = {
      {"defaults", defaults.check_interval, defaults.check_timeout,
       defaults.deregister_critical_service_after, "5s", "1s", "1m"},
      {"set", seconds(10), milliseconds(1500), minutes(90), "10s", "1.5s", "1h30m"},
      {"zero removal time: never removed", seconds(5), seconds(1), nanoseconds(0), "5s", "1s", ""},
  };
  for (const auto& c : cases) {
    configs::Config config;
    config.consul.check_interval = c.interval;
    config.consul.check_timeout = c.timeout;
    config.consul.deregister_critical_service_after = c.deregister_after;
    // The time does not matter here, since only check fields are compared.
    Registration r = MakeRegistration(config, "10.0.0.5", 0);
    EXPECT_EQ(r.check.interval, c.want_interval) << c.name;
    EXPECT_EQ(r.check.timeout, c.want_timeout) << c.name;
    EXPECT_EQ(r.check.deregister_after, c.want_deregister_after) << c.name;
  }
}

// Whatever the configuration accepts reaches the agent as the same duration: the texts sent
// read back, in the configuration's (Go's) notation, to the value configured.
TEST(MakeRegistrationTest, DurationTextsReadBackToTheSetting) {
  const std::vector<std::string> settings = {
      "1ns", "999ns", "1us", "1.5us",   "250ms", "999.999999ms", "1s",  "1.000000001s",
      "59s", "1m",    "61s", "1m0.25s", "1h",    "1h0m1s",       "25h", "2562047h47m16.854775807s"};
  for (const std::string& text : settings) {
    // Each text goes through the configuration's parser first, so only values the configuration
    // accepts are sent.
    absl::StatusOr<std::chrono::nanoseconds> d = configs::ParseDuration(text);
    ASSERT_TRUE(d.ok()) << text;
    absl::StatusOr<std::chrono::nanoseconds> back =
        configs::ParseDuration(timefmt::GoDurationText(*d, timefmt::GoDurationStyle::kShortest));
    // ASSERT rather than EXPECT, so a failed parse stops before `*back` is read.
    ASSERT_TRUE(back.ok()) << text << " sent as "
                           << timefmt::GoDurationText(*d, timefmt::GoDurationStyle::kShortest);
    EXPECT_EQ(*back, *d) << text << " sent as "
                         << timefmt::GoDurationText(*d, timefmt::GoDurationStyle::kShortest);
  }
}

TEST(RegisteredAddressTest, ServiceAddressWinsOverTheInterface) {
  struct Case {
    std::string name;
    std::string service_address;
    std::string service_iface;
    std::string want;  // the address, or the error text
    bool ok;
  };
  const std::string refused = "check ServiceAddress: ";
  const std::vector<Case> cases = {
      {"interface alone", "", "lo", "127.0.0.1", true},
      {"address over the interface", "10.1.2.3", "lo", "10.1.2.3", true},
      {"address with an interface this host lacks", "10.1.2.3", "nope0", "10.1.2.3", true},
      {"address without interface", "10.1.2.3", "", "10.1.2.3", true},
      {"DNS name", "kms-1.node.dc1.example", "", "kms-1.node.dc1.example", true},
      {"IPv6 in short form", "2001:DB8:0:0:0:0:0:1", "", "2001:db8::1", true},
      {"unknown interface, no address", "", "nope0",
       "resolve address of ServiceIface: no ipv4 found on nope0 interface", false},
      {"port", "10.1.2.3:9090", "lo",
       refused + "\"10.1.2.3:9090\" is not a host: it holds a port (registered is grpc.port, "
                 "checked is http.port)",
       false},
      {"name with port", "kms.example:9090", "",
       refused + "\"kms.example:9090\" is not a host: it holds a port (registered is "
                 "grpc.port, checked is http.port)",
       false},
      {"URL", "http://10.1.2.3", "",
       refused + "\"http://10.1.2.3\" is not a host: it holds a URL scheme", false},
      {"path", "kms.example/ping", "",
       refused + "\"kms.example/ping\" is not a host: it holds a path", false},
      {"bracketed IPv6", "[2001:db8::1]", "",
       refused + "\"[2001:db8::1]\" is not a host: an IPv6 address goes without brackets", false},
      {"IPv4 out of range", "10.1.2.256", "",
       refused + "\"10.1.2.256\" is not a host: not an IP address or DNS name", false},
      {"blank around it", " 10.1.2.3", "",
       refused + "\" 10.1.2.3\" is not a host: not an IP address or DNS name", false},
      {"control character shown escaped", "kms\n.example", "",
       refused + "\"kms\\n.example\" is not a host: not an IP address or DNS name", false},
      {"NUL byte after an address", std::string("10.1.2.3\0x", 10), "",
       refused + "\"10.1.2.3\\x00x\" is not a host: not an IP address or DNS name", false},
      {"empty label", "kms..example", "",
       refused + "\"kms..example\" is not a host: not an IP address or DNS name", false},
      {"label ending in a hyphen", "kms-.example", "",
       refused + "\"kms-.example\" is not a host: not an IP address or DNS name", false},
      {"scoped IPv6", "fe80::1%eth0", "",
       refused + "\"fe80::1%eth0\" is not a host: not an IP address or DNS name", false},
  };
  for (const auto& c : cases) {
    configs::ConsulConfig consul;
    consul.service_address = c.service_address;
    consul.service_iface = c.service_iface;
    // An empty service_address sends the call to the interface lookup; a set one keeps the
    // interface out of it, even one this host lacks.
    absl::StatusOr<std::string> got = RegisteredAddress(consul);
    if (c.ok) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.status();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      // On an unexpected success, the message shows the address that was returned.
      ASSERT_FALSE(got.ok()) << c.name << ": " << *got;
      // Only the message is compared, not the status code.
      EXPECT_EQ(got.status().message(), c.want) << c.name;
    }
  }
}

TEST(CheckUrlTest, IPv6AddressInBrackets) {
  configs::Config config;
  config.service_node_id = "id";
  config.http.port = 8080;
  config.consul.service_check_protocol = "https";
  config.consul.service_check_endpoint = "/ping";
  // JoinHostPort puts an IPv6 address in brackets so its colons stay apart from the port, and
  // leaves IPv4 bare.
  EXPECT_EQ(CheckUrl(config, "fe80::1"), "https://[fe80::1]:8080/ping?service_node_id=id");
  EXPECT_EQ(CheckUrl(config, "127.0.0.1"), "https://127.0.0.1:8080/ping?service_node_id=id");
}

}  // namespace
}  // namespace kms::app
