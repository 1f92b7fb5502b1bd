/*
 * Tests ParseCommandLine with tables of argument lists. Each case runs the parser and compares the
 * resulting CommandLine's action and options with what the case expects. Option cases build the
 * expected structs from a helper, so defaults such as the 10-second timeout are spelled out once.
 * Usage-error cases compare only the first line of the text and then require the help hint. Help
 * cases compare the whole text with the usage functions from usage.h.
 */
#include "tools/kmsctl/command_line.h"

#include <chrono>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tools/kmsctl/usage.h"

namespace kms::kmsctl {
namespace {

using Action = CommandLine::Action;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;

// Every connection option set, to the values "every option" cases give on the command line.
void SetEveryConnectionOption(ConnectionOptions& o) {
  o.address = "localhost:7000";
  o.ca_file = "ca.pem";
  o.cert_file = "c.pem";
  o.key_file = "k.pem";
  o.server_name = "kms.internal";
  // 1500 ms is what the "every option" cases get from "--timeout 1.5s", so the parse of a
  // fractional second is checked along with every other option.
  o.timeout = milliseconds(1500);
}

// Compares field by field rather than the struct as a whole, so a failure names the field that
// differs. UseTls is compared as well, so a case that sets only the CA file must come back with
// TLS on.
void ExpectConnectionOptions(const ConnectionOptions& got, const ConnectionOptions& want,
                             const std::string& name) {
  EXPECT_EQ(got.address, want.address) << name;
  EXPECT_EQ(got.ca_file, want.ca_file) << name;
  EXPECT_EQ(got.cert_file, want.cert_file) << name;
  EXPECT_EQ(got.key_file, want.key_file) << name;
  EXPECT_EQ(got.server_name, want.server_name) << name;
  EXPECT_EQ(got.timeout, want.timeout) << name;
  EXPECT_EQ(got.UseTls(), want.UseTls()) << name;
}

TEST(ParseCommandLineTest, GetOptions) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    GetOptions want;
  };
  // ConnectionOptions starts with a zero timeout, but the parser fills in kDefaultTimeout, so
  // every expected value carries 10 s unless the case gives --timeout.
  auto opts = [](std::string org) {
    GetOptions o;
    o.organization_id = std::move(org);
    o.timeout = seconds(10);
    return o;
  };
  GetOptions tls = opts("acme");
  SetEveryConnectionOption(tls);
  // Only get has --json, so only get's "every option" case sets it.
  tls.json = true;
  // Only ca_file differs from the defaults. UseTls() turns true without a certificate or key, and
  // the parser must accept that.
  GetOptions ca_only = opts("acme");
  ca_only.ca_file = "ca.pem";
  // The "every option" case mixes "--name value", "--name=value" and single-hyphen spellings and
  // places options on both sides of the id. After "--", an id starting with a hyphen is read as
  // the id. The id must keep its bytes and spaces exactly as given.
  const std::vector<Case> cases = {
      {"defaults", {"get", "acme"}, opts("acme")},
      {"every option, before and after the id",
       {"get", "--addr", "localhost:7000", "--ca=ca.pem", "acme", "-cert", "c.pem", "--key",
        "k.pem", "--server-name", "kms.internal", "--timeout", "1.5s", "--json"},
       tls},
      {"ca alone turns TLS on", {"get", "--ca", "ca.pem", "acme"}, ca_only},
      {"empty id goes to the service", {"get", ""}, opts("")},
      {"id with a hyphen after --", {"get", "--", "-org-7"}, opts("-org-7")},
      {"id kept byte for byte", {"get", " Acme\xc3\xa9 "}, opts(" Acme\xc3\xa9 ")},
  };
  for (const auto& c : cases) {
    CommandLine got = ParseCommandLine(c.args);
    // ASSERT stops the test at the first case whose action is wrong, printing the parser's text,
    // which holds the reason. Comparing options after a wrong action would only add noise.
    ASSERT_EQ(got.action, Action::kGet) << c.name << ": " << got.text;
    EXPECT_EQ(got.get.organization_id, c.want.organization_id) << c.name;
    ExpectConnectionOptions(got.get, c.want, c.name);
    EXPECT_EQ(got.get.json, c.want.json) << c.name;
  }
}

TEST(ParseCommandLineTest, HealthOptions) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    HealthOptions want;
  };
  auto opts = [](std::string service) {
    HealthOptions o;
    o.service = std::move(service);
    o.timeout = seconds(10);
    return o;
  };
  // The health struct has no json field, so the shared helper plus the service name covers every
  // health option.
  HealthOptions tls = opts("kms.KmsService");
  SetEveryConnectionOption(tls);
  const std::vector<Case> cases = {
      {"defaults: the server as a whole", {"health"}, opts("")},
      {"every option",
       {"health", "--service", "kms.KmsService", "--addr=localhost:7000", "-ca", "ca.pem", "--cert",
        "c.pem", "--key", "k.pem", "--server-name", "kms.internal", "--timeout", "1.5s"},
       tls},
  };
  for (const auto& c : cases) {
    CommandLine got = ParseCommandLine(c.args);
    ASSERT_EQ(got.action, Action::kHealth) << c.name << ": " << got.text;
    EXPECT_EQ(got.health.service, c.want.service) << c.name;
    ExpectConnectionOptions(got.health, c.want, c.name);
  }
}

TEST(ParseCommandLineTest, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string want;  // first line of the text
  };
  // Messages from the flag-style checks name the flag with one hyphen ("-port", "-addr"). The
  // tool's own checks name it with two. A timeout without a unit, zero, negative or above 24h is
  // refused with the bound in the text. In the last case only the second, extra argument is
  // reported, with its control byte written as the escape \x1b.
  const std::vector<Case> cases = {
      {{}, "kmsctl: missing COMMAND"},
      {{"fetch"}, "kmsctl: unknown command \"fetch\""},
      {{"--addr", "x", "get"}, "kmsctl: unknown option \"--addr\" (options follow the command)"},
      {{"get"}, "kmsctl get: missing ORG_ID"},
      {{"get", "a", "b"}, "kmsctl get: unexpected argument \"b\""},
      {{"get", "a", "--port", "1"}, "kmsctl get: flag provided but not defined: -port"},
      {{"get", "a", "--addr"}, "kmsctl get: flag needs an argument: -addr"},
      {{"get", "a", "--addr="}, "kmsctl get: --addr must not be empty"},
      {{"get", "a", "--json=maybe"},
       "kmsctl get: invalid boolean value \"maybe\" for -json: parse error"},
      {{"get", "a", "--cert", "c.pem"}, "kmsctl get: --cert and --key must be given together"},
      {{"get", "a", "--ca", "ca.pem", "--key", "k.pem"},
       "kmsctl get: --cert and --key must be given together"},
      {{"get", "a", "--server-name", "x"},
       "kmsctl get: --server-name needs TLS (--ca, or --cert and --key)"},
      {{"get", "a", "--timeout", "10"},
       "kmsctl get: invalid value \"10\" for --timeout: time: missing unit in duration \"10\""},
      {{"get", "a", "--timeout", "0s"},
       "kmsctl get: invalid value \"0s\" for --timeout: must be more than 0 and at most 24h"},
      {{"get", "a", "--timeout", "-1s"},
       "kmsctl get: invalid value \"-1s\" for --timeout: must be more than 0 and at most 24h"},
      {{"get", "a", "--timeout", "25h"},
       "kmsctl get: invalid value \"25h\" for --timeout: must be more than 0 and at most 24h"},
      {{"health", "kms.KmsService"}, "kmsctl health: unexpected argument \"kms.KmsService\""},
      {{"health", "--service"}, "kmsctl health: flag needs an argument: -service"},
      {{"health", "--service", "k\xff"}, "kmsctl health: --service is not valid UTF-8"},
      {{"health", "--json"}, "kmsctl health: flag provided but not defined: -json"},
      {{"health", "--addr="}, "kmsctl health: --addr must not be empty"},
      {{"health", "--key", "k.pem"}, "kmsctl health: --cert and --key must be given together"},
      {{"health", "--server-name", "x"},
       "kmsctl health: --server-name needs TLS (--ca, or --cert and --key)"},
      {{"health", "--timeout", "0s"},
       "kmsctl health: invalid value \"0s\" for --timeout: must be more than 0 and at most 24h"},
      {{"check-config"}, "kmsctl check-config: missing FILE"},
      {{"check-config", ""}, "kmsctl check-config: FILE must not be empty"},
      {{"check-config", "a.yaml", "b.yaml"}, "kmsctl check-config: unexpected argument \"b.yaml\""},
      {{"check-config", "a.yaml", "--json"},
       "kmsctl check-config: flag provided but not defined: -json"},
      {{"help", "fetch"}, "kmsctl help: unknown command \"fetch\""},
      {{"get", "a\x1b[2J", "b\x1b"}, "kmsctl get: unexpected argument \"b\\x1b\""},
  };
  for (const auto& c : cases) {
    CommandLine got = ParseCommandLine(c.args);
    const std::string label = ::testing::PrintToString(c.args);
    ASSERT_EQ(got.action, Action::kUsageError) << label;
    // Only the text up to the first newline is compared, since the rest is the hint checked below.
    // When there is no newline, find gives npos and substr takes the whole text.
    EXPECT_EQ(got.text.substr(0, got.text.find('\n')), c.want) << label;
    // Every usage error, whichever check produced it, must end with the pointer to --help.
    EXPECT_THAT(got.text, HasSubstr("--help' for usage.\n")) << label;
  }
}

// "-h" or "--help" after the command wins over running it, even after a complete "get acme". "help
// COMMAND" gives the same text as "COMMAND --help".
TEST(ParseCommandLineTest, Help) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"--help"}, MainUsage()},
      {{"-h"}, MainUsage()},
      {{"help"}, MainUsage()},
      {{"help", "get"}, GetUsage()},
      {{"get", "--help"}, GetUsage()},
      {{"get", "acme", "-h"}, GetUsage()},
      {{"help", "health"}, HealthUsage()},
      {{"health", "--help"}, HealthUsage()},
      {{"help", "check-config"}, CheckConfigUsage()},
      {{"check-config", "-h"}, CheckConfigUsage()},
  };
  for (const auto& c : cases) {
    CommandLine got = ParseCommandLine(c.args);
    EXPECT_EQ(got.action, Action::kShowHelp) << ::testing::PrintToString(c.args);
    EXPECT_EQ(got.text, c.want) << ::testing::PrintToString(c.args);
  }
}

TEST(ParseCommandLineTest, CheckConfig) {
  // The path is taken as given, slashes and all, with no check that the file exists.
  CommandLine got = ParseCommandLine({"check-config", "/etc/kms/kms.yaml"});
  ASSERT_EQ(got.action, Action::kCheckConfig) << got.text;
  EXPECT_EQ(got.config_path, "/etc/kms/kms.yaml");
}

}  // namespace
}  // namespace kms::kmsctl
