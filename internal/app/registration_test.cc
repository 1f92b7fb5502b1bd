#include "internal/app/registration.h"

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "pkg/timefmt/testing/local_time_testing.h"

namespace kms::app {
namespace {

using ::kms::timefmt::testing::ScopedTZ;

TEST(DeployAtTest, LocalTimeWithOffsetOrZ) {
  const std::time_t t = 1714557600;  // 2024-05-01T10:00:00Z
  struct Case {
    const char* tz;
    std::string want;
  };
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
    ScopedTZ tz(c.tz);
    EXPECT_EQ(DeployAt(t), c.want) << c.tz;
  }
}

TEST(MakeRegistrationTest, RecordOfTheInstance) {
  ScopedTZ tz("UTC0");
  configs::Config config;
  config.service_node_id = "0b7e1c62-4d3a-4f7e-9c1a-2b3c4d5e6f70";
  config.service_version = "1.4.2";
  config.organization = "acme";
  config.grpc.port = 9090;
  config.http.port = 8080;
  config.consul.service_group = "kms";
  config.consul.service_check_protocol = "http";
  config.consul.service_check_endpoint = "/ping";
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
  EXPECT_EQ(r.check.http,
            "http://10.0.0.5:8080/ping?service_node_id=0b7e1c62-4d3a-4f7e-9c1a-2b3c4d5e6f70");
  EXPECT_EQ(r.check.tcp, "");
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
  EXPECT_EQ(empty.check.http, "://10.0.0.5:0?service_node_id=");
}

TEST(CheckURLTest, IPv6AddressInBrackets) {
  configs::Config config;
  config.service_node_id = "id";
  config.http.port = 8080;
  config.consul.service_check_protocol = "https";
  config.consul.service_check_endpoint = "/ping";
  EXPECT_EQ(CheckURL(config, "fe80::1"), "https://[fe80::1]:8080/ping?service_node_id=id");
  EXPECT_EQ(CheckURL(config, "127.0.0.1"), "https://127.0.0.1:8080/ping?service_node_id=id");
}

}  // namespace
}  // namespace kms::app
