/*
 * Tests FormatConfig and FormatDuration. One fully set configuration is compared with the exact
 * expected text, and its secrets are searched for in the output. The printout is read back through
 * the YAML decoder. Escaping and an empty token are checked on a default configuration. Duration
 * cases run from nanoseconds to both int64 extremes.
 */
#include "tools/kmsctl/config_printer.h"

#include <chrono>
#include <string>
#include <vector>

#include "configs/config_test_util.h"
#include "configs/yaml_reader.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace kms::kmsctl {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Every field gets a value different from its default, so a field the printer skipped or mixed up
// would show in the comparisons.
configs::Config FullConfig() {
  configs::Config c;
  // Set only so the test can check that the identifier never reaches the output.
  c.service_node_id = "0b6f4c2e-9d1a-4f3b-8c7e-2a5d9e1f3b4c";
  c.service_version = "1.2.3";
  c.organization = "acme \"ops\"";
  c.records_master_key_secret = "xJ3#Qv9!mR2$kW7@";
  c.records_pepper = "Zq8vR2mW7xK4pL9sT1nB";
  c.http.host = "127.0.0.1";
  c.http.port = 8080;
  c.http.health_probes = true;
  // An empty host checks both the quoted "" line and the ":9443" form in the summary comment.
  c.grpc.host = "";
  c.grpc.port = 9443;
  c.grpc.tls = configs::ServerTlsConfig{true, "/etc/kms/ca.pem", "/etc/kms/server.pem",
                                        "/etc/kms/server.key", 1h};
  c.grpc.shutdown_delay = 5s;
  c.grpc.shutdown_grace_period = 20s;
  c.grpc.health_service = true;
  c.log.level = -1;
  c.log.write_to_file = true;
  c.log.file_path = "/var/log/kms/kms.log";
  c.consul.enabled = true;
  c.consul.agent_http_addr = "127.0.0.1:8500";
  c.consul.token = "Tk5yH8uN1bV6cX3z";
  c.consul.service_group = "kms";
  c.consul.service_iface = "eth0";
  c.consul.service_check_protocol = "http";
  c.consul.service_check_endpoint = "/ping";
  c.consul.re_register_time = 90s;
  c.consul.check_interval = 10s;
  // 2500 ms must come out as "2.5s", the fractional-second form.
  c.consul.check_timeout = 2500ms;
  c.consul.deregister_critical_service_after = 5min;
  c.consul.service_address = "10.0.0.7";
  c.consul.request_timeout = 45s;
  c.metrics.enabled = true;
  return c;
}

TEST(FormatConfigTest, EverySettingWithSecretsMasked) {
  const std::string want = R"(serviceVersion: "1.2.3"
organization: "acme \"ops\""
recordsMasterKeySecret: <masked>  # from RECORDS_MASTER_KEY_SECRET
recordsMasterKeySecretFile: ""
recordsPepper: <masked>
recordsPepperFile: ""
http:
  host: "127.0.0.1"
  port: 8080
  tls: null
  healthProbes: true
grpc:
  host: ""
  port: 9443  # from GRPC_PORT
  tls:
    isEnabled: true
    caFile: "/etc/kms/ca.pem"
    certFile: "/etc/kms/server.pem"
    keyFile: "/etc/kms/server.key"
    reloadInterval: 1h0m0s
  shutdownDelay: 5s
  shutdownGracePeriod: 20s
  healthService: true
log:
  level: -1
  writeToFile: true
  filePath: "/var/log/kms/kms.log"
consul:
  enabled: true
  agentHTTPAddr: "127.0.0.1:8500"
  token: <masked>
  serviceGroup: "kms"
  serviceIface: "eth0"
  serviceCheckProtocol: "http"
  serviceCheckEndpoint: "/ping"
  reRegisterTime: 1m30s
  checkInterval: 10s
  checkTimeout: 2.5s
  deregisterCriticalServiceAfter: 5m0s
  serviceAddress: "10.0.0.7"
  requestTimeout: 45s
metrics:
  enabled: true  # from METRICS_ENABLED
# gRPC listens on :9443 with mutual TLS; HTTP on 127.0.0.1:8080 without TLS
# Consul registration on
)";
  const configs::Config c = FullConfig();
  const std::string got =
      FormatConfig(c, {"RECORDS_MASTER_KEY_SECRET", "GRPC_PORT", "METRICS_ENABLED"});
  EXPECT_EQ(got, want);
  for (const std::string& secret : {std::string(c.records_master_key_secret.view()),
                                    std::string(c.records_pepper.view()), c.consul.token}) {
    // No piece of a secret long enough to mean anything shows.
    for (size_t i = 0; i + 4 <= secret.size(); ++i) {
      EXPECT_THAT(got, Not(HasSubstr(secret.substr(i, 4)))) << secret;
    }
  }
  EXPECT_THAT(got, Not(HasSubstr(c.service_node_id)));
}

// Printer and decoder walk one table: whatever is printed reads back as the same record, every
// field included (secrets are left empty, as masked ones cannot come back).
TEST(FormatConfigTest, ReadsBackAsTheSameRecord) {
  // Masked values cannot come back as they were, so the secrets are emptied; each then prints as
  // "" and decodes to empty.
  configs::Config c = FullConfig();
  c.records_master_key_secret.clear();
  c.records_pepper.clear();
  c.consul.token.clear();
  configs::Config back;
  // Filled in first so the check fails unless decoding overwrites it with the printed value.
  back.service_version = "not from the printout";
  ASSERT_TRUE(configs::UnmarshalConfig(FormatConfig(c, {"GRPC_PORT"}), back).ok());
  // Dump turns both whole records into text, so every field is compared, including any the printer
  // would have to list by hand.
  EXPECT_EQ(configs::Dump(back), configs::Dump(c));
}

TEST(FormatConfigTest, EmptyTokenAndUnsafeTexts) {
  configs::Config c;
  c.records_master_key_secret = "x";
  c.records_pepper = "PepperPepper12345678";
  // The text holds a newline, a "#" and a control byte; the output must keep it on one quoted line
  // with those escaped.
  c.organization = "evil\n# injected\x1b[0m";
  const std::string got = FormatConfig(c, {});
  EXPECT_THAT(got, HasSubstr("\n  token: \"\"\n"));
  EXPECT_THAT(got, HasSubstr("organization: \"evil\\n# injected\\x1b[0m\"\n"));
  // A default configuration has empty hosts and port 0, so both addresses print as ":0".
  EXPECT_THAT(got, HasSubstr("# gRPC listens on :0 without TLS; HTTP on :0 without TLS\n"));
  EXPECT_THAT(got, HasSubstr("# Consul registration off\n"));
}

TEST(FormatDurationTest, FileNotation) {
  struct Case {
    std::chrono::nanoseconds in;
    std::string want;
  };
  // Durations with a fraction print as a decimal of the largest fitting unit ("1.5us", "1.001ms"),
  // and hours always carry minutes and seconds. INT64_MIN has no positive int64 counterpart, yet
  // it prints whole, one nanosecond beyond INT64_MAX.
  const std::vector<Case> cases = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1500ns, "1.5us"},
      {250ms, "250ms"},
      {1001us, "1.001ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {30s, "30s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {1h + 1ns, "1h0m0.000000001s"},
      {-2h, "-2h0m0s"},
      {std::chrono::nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
      {std::chrono::nanoseconds(INT64_MAX), "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.in), c.want) << c.in.count();
}

}  // namespace
}  // namespace kms::kmsctl
