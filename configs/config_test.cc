/*
 * Loads configurations end to end: each case writes YAML into a private temporary directory, sets
 * chosen variables under an EnvGuard and calls NewConfig. The result is compared either with a
 * whole expected record, through Dump, or with the exact error text. The cases cover how bound
 * variables override or fill fields, how their values are parsed, validation of the secrets and of
 * the periods, secrets read from files of their own, file-open failures, and that no failure text
 * carries a secret. Further cases check the random instance identifier's UUID form and its random
 * source, and how listening addresses are joined from host and port. Every NewConfig call runs
 * under an EnvGuard, because the bound variables are read from the process environment during the
 * load.
 */
#include "configs/config.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "configs/config_schema.h"
#include "configs/config_test_util.h"
#include "configs/env.h"
#include "configs/node_id.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "pkg/errors/errors.h"
#include "pkg/files/fifo_releaser.h"
#include "tests/support/temp_dir.h"

namespace kms::configs {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Validation wants a pepper of exactly this length made of letters and digits: one character less
// or more fails on "len", and a hyphen or blank fails on "alphanum". So every case that must load
// uses this value.
constexpr const char* kPepper = "Pepper0123456789abcd";  // 20 letters and digits

// The variables LoadEnv binds, in the order it applies them (the order of the fields).
constexpr auto kBoundVariables = BoundVariables<BoundCount(kConfigSchema, false)>(kConfigSchema);

// Clears every bound variable, sets the given ones, and restores the previous environment
// when it goes out of scope, so the ambient environment never leaks into a test.
class EnvGuard {
 public:
  // Saves every name first, then unsets all of them, then sets the requested ones. As a result,
  // any bound variable not listed in `vars` is absent for the case. Example: with HTTP_PORT=1 in
  // the ambient environment and empty `vars`, HTTP_PORT is unset during the case and set back to 1
  // afterwards.
  explicit EnvGuard(const std::vector<std::pair<std::string, std::string>>& vars = {}) {
    // Saving must finish before anything is unset; otherwise a name saved later would record the
    // changed value instead of the original.
    for (const char* name : kBoundVariables) Save(name);
    for (const auto& [name, value] : vars) Save(name);
    // Names that are about to be set are unset too, so a listed name starts from a known state.
    for (const auto& [name, old] : saved_) ::unsetenv(name.c_str());
    // The third argument 1 overwrites existing values. An empty string is set as a present but
    // empty variable, which the cases use to show that empty counts as unset.
    for (const auto& [name, value] : vars) ::setenv(name.c_str(), value.c_str(), 1);
  }
  // Copies are refused so that the environment is restored exactly once, by one destructor.
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  // Restores every saved name: a name that was set gets its old value back, and a name that was
  // absent is removed rather than left set and empty.
  ~EnvGuard() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  // A name already saved is skipped, because it may be both bound and listed in `vars`. Recording
  // it twice would make the destructor restore it twice.
  void Save(const std::string& name) {
    for (const auto& [n, v] : saved_) {
      if (n == name) return;
    }
    // getenv returns null when the name is absent. Keeping that as nullopt, rather than as an
    // empty string, lets the destructor tell "unset" apart from "set to empty".
    const char* value = std::getenv(name.c_str());
    saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
  }

  // Each name paired with its value before the guard changed anything; nullopt means it was
  // absent.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A private directory for config files, removed afterwards.
using ConfigDir = kms::testing::TempDir;

// ---------------------------------------------------------------------------------------
// Loading: file, environment and validation together.

struct LoadCase {
  std::string name;
  std::string yaml;
  // Variables that EnvGuard sets for the case; every other bound variable is unset while it runs.
  std::vector<std::pair<std::string, std::string>> env;
  // The expectation starts as a default-constructed Config, so a case sets only the members the
  // load should change.
  std::function<void(Config&)> want;  // applied to a zero record
};

// All cases share one directory and write the same file name. Each iteration's EnvGuard restores
// the environment before the next case. Because ASSERT_TRUE returns from this helper, the first
// case that fails to load skips the remaining cases.
void ExpectLoads(const std::vector<LoadCase>& cases) {
  ConfigDir dir;
  for (const LoadCase& c : cases) {
    EnvGuard env(c.env);
    // dir.Write returns the path of the written file, which is handed straight to the loader.
    const absl::StatusOr<std::unique_ptr<Config>> got = NewConfig(dir.Write("c.yaml", c.yaml));
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.status();
    Config want;
    c.want(want);
    // Comparing the Dump texts of both records lets a mismatch show the differing fields as text.
    EXPECT_EQ(Dump(**got), Dump(want)) << c.name;
  }
}

// Like LoadCase, but the case must fail, and only the message is checked.
struct FailCase {
  std::string name;
  std::string yaml;
  std::vector<std::pair<std::string, std::string>> env;
  // Compared for exact equality, so wording, order and the separators between joined failures all
  // matter.
  std::string want;  // the whole error text
};

// Same pattern as ExpectLoads. Only the status message is compared, not the status code.
void ExpectFails(const std::vector<FailCase>& cases) {
  ConfigDir dir;
  for (const FailCase& c : cases) {
    EnvGuard env(c.env);
    const absl::StatusOr<std::unique_ptr<Config>> got = NewConfig(dir.Write("c.yaml", c.yaml));
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(std::string(got.status().message()), c.want) << c.name;
  }
}

// The smallest YAML that passes validation of the two required secrets; cases append their own
// keys after it, for example kSecrets + "serviceVersion: 1.2.3\n".
const std::string kSecrets =
    "recordsMasterKeySecret: s\nrecordsPepper: " + std::string(kPepper) + "\n";

// The record-side counterpart of kSecrets; expectation lambdas call it before setting their own
// members.
void Secrets(Config& c) {
  c.records_master_key_secret = "s";
  c.records_pepper = kPepper;
}

// An empty YAML document loads as all defaults; only the two required secrets are supplied,
// through their variables.
TEST(NewConfigTest, EmptyFileWithSecretsFromTheEnvironment) {
  ExpectLoads({{"empty file, everything else zero",
                "",
                {{"RECORDS_MASTER_KEY_SECRET", "m"}, {"RECORDS_PEPPER", kPepper}},
                [](Config& c) {
                  c.records_master_key_secret = "m";
                  c.records_pepper = kPepper;
                }}});
}

TEST(NewConfigTest, EnvironmentOverridesTheFile) {
  // The file gives every section a value, so each case can show whether the variable or the file
  // won.
  const std::string file = kSecrets +
                           "http: {host: fh, port: 1}\ngrpc: {host: fg, port: 2}\n"
                           "consul: {enabled: yes, agentHTTPAddr: fa, token: ft}\n";
  ExpectLoads({
      {"every bound variable",
       file,
       {{"RECORDS_MASTER_KEY_SECRET", "env-secret"},
        {"RECORDS_PEPPER", "EnvPepper00000000000"},
        {"HTTP_HOST", "eh"},
        {"HTTP_PORT", "8080"},
        {"GRPC_HOST", "eg"},
        {"GRPC_PORT", "-9090"},
        {"CONSUL_ENABLED", "false"},
        {"CONSUL_AGENT_HTTP_ADDR", "ea"},
        {"CONSUL_TOKEN", "et"}},
       [](Config& c) {
         // In the first case every variable wins. consul.enabled stays false because
         // CONSUL_ENABLED=false overrides the file's "yes".
         c.records_master_key_secret = "env-secret";
         c.records_pepper = "EnvPepper00000000000";
         // The HTTP tls stays absent because the file has no tls section; the fourth member keeps
         // its default.
         c.http = {"eh", 8080, std::nullopt};
         // A negative port passes both parsing and validation.
         c.grpc = {"eg", -9090, std::nullopt};
         c.consul.agent_http_addr = "ea";
         c.consul.token = "et";
       }},
      {"empty variables are unset",
       file,
       {{"RECORDS_MASTER_KEY_SECRET", ""},
        {"RECORDS_PEPPER", ""},
        {"HTTP_HOST", ""},
        {"HTTP_PORT", ""},
        {"CONSUL_ENABLED", ""},
        {"CONSUL_TOKEN", ""}},
       [](Config& c) {
         // Every listed variable is empty, so the file's values stand; the gRPC variables are not
         // listed and so are unset by EnvGuard.
         Secrets(c);
         c.http = {"fh", 1, std::nullopt};
         c.grpc = {"fg", 2, std::nullopt};
         c.consul.enabled = true;
         c.consul.agent_http_addr = "fa";
         c.consul.token = "ft";
       }},
      {"text is taken unchanged",
       kSecrets,
       {{"HTTP_HOST", " a b\t"}},
       [](Config& c) {
         Secrets(c);
         // No trimming: the leading blank, the inner blank and the trailing tab are all kept.
         c.http.host = " a b\t";
       }},
      {"port limits of 32 bits",
       kSecrets,
       {{"HTTP_PORT", "2147483647"}, {"GRPC_PORT", "-2147483648"}},
       [](Config& c) {
         Secrets(c);
         // 2147483647 is 2^31-1 and -2147483648 is -2^31, the limits of a 32-bit int. The member
         // is int64, but one step past either limit fails (see EnvironmentFailures).
         c.http.port = 2147483647;
         // The LL suffix makes 2147483648, which does not fit in int, a long long before it is
         // negated.
         c.grpc.port = -2147483648LL;
       }},
      {"port with plus sign and leading zeros",
       kSecrets,
       {{"HTTP_PORT", "+0080"}},
       [](Config& c) {
         Secrets(c);
         // "+0080" loads as 80: a plus sign and leading zeros are accepted, and the digits are
         // read as decimal, not octal.
         c.http.port = 80;
       }},
  });
}

// For both boolean switches, six true spellings are tried on a file that leaves the section out.
// Six false spellings are tried on a file that sets enabled: true, so each false word must
// override the file. Example: "CONSUL_ENABLED false F" loads consul: {enabled: true} and expects
// false.
TEST(NewConfigTest, EnabledVariableWords) {
  struct Switch {
    const char* variable;
    std::string section;
    // A plain function pointer, so the captureless lambdas below convert to it.
    void (*set)(Config&);
  };
  const Switch switches[] = {
      {"CONSUL_ENABLED", "consul", [](Config& c) { c.consul.enabled = true; }},
      {"METRICS_ENABLED", "metrics", [](Config& c) { c.metrics.enabled = true; }},
  };
  std::vector<LoadCase> cases;
  for (const Switch& s : switches) {
    // "yes" and "on" are not in these lists; EnvironmentFailures shows they are refused.
    for (const char* w : {"1", "t", "T", "TRUE", "true", "True"}) {
      cases.push_back({std::string(s.variable) + " true " + w,
                       kSecrets,
                       {{s.variable, w}},
                       [set = s.set](Config& c) {
                         Secrets(c);
                         set(c);
                       }});
    }
    // Each false case writes the section with enabled: true; only the variable can turn it off,
    // and the expectation leaves it false.
    for (const char* w : {"0", "f", "F", "FALSE", "false", "False"}) {
      cases.push_back({std::string(s.variable) + " false " + w,
                       kSecrets + s.section + ": {enabled: true}\n",
                       {{s.variable, w}},
                       [](Config& c) { Secrets(c); }});
    }
  }
  ExpectLoads(cases);
}

// The version variable only fills a gap: it applies when the file leaves serviceVersion absent or
// empty, and otherwise the file wins.
TEST(NewConfigTest, ServiceVersionPrecedence) {
  ExpectLoads({
      {"file wins",
       kSecrets + "serviceVersion: 1.2.3\n",
       {{"ZEVO_KMS_VERSION", "9.9.9"}},
       [](Config& c) {
         Secrets(c);
         c.service_version = "1.2.3";
       }},
      {"variable fills a missing version",
       kSecrets,
       {{"ZEVO_KMS_VERSION", "9.9.9"}},
       [](Config& c) {
         Secrets(c);
         c.service_version = "9.9.9";
       }},
      {"variable fills an empty version",
       kSecrets + "serviceVersion: ''\n",
       {{"ZEVO_KMS_VERSION", "9.9.9"}},
       [](Config& c) {
         Secrets(c);
         c.service_version = "9.9.9";
       }},
      {"file version without the variable",
       kSecrets + "serviceVersion: 1.0\n",
       {},
       [](Config& c) {
         Secrets(c);
         // The plain YAML scalar 1.0 is kept as the text "1.0", not reformatted as a number,
         // because the member is a string.
         c.service_version = "1.0";
       }},
  });
}

// The variables are derived from the schema's rows; this is the documented set and order.
TEST(BoundVariablesTest, EveryVariableInFieldOrder) {
  // The order is depth-first through the schema: top-level fields first, then the http, grpc,
  // consul and metrics sections in row order. The log section binds no variable, so it adds
  // nothing.
  const std::vector<std::string> want = {"ZEVO_KMS_VERSION",
                                         "RECORDS_MASTER_KEY_SECRET",
                                         "RECORDS_MASTER_KEY_SECRET_FILE",
                                         "RECORDS_PEPPER",
                                         "RECORDS_PEPPER_FILE",
                                         "HTTP_HOST",
                                         "HTTP_PORT",
                                         "GRPC_HOST",
                                         "GRPC_PORT",
                                         "CONSUL_ENABLED",
                                         "CONSUL_AGENT_HTTP_ADDR",
                                         "CONSUL_TOKEN",
                                         "METRICS_ENABLED"};
  // kBoundVariables is computed at compile time from the schema rows, so adding or dropping a
  // binding changes this list and shows up here.
  EXPECT_EQ(std::vector<std::string>(kBoundVariables.begin(), kBoundVariables.end()), want);
}

// What the operator's config check marks as "from the environment" after a load.
TEST(VariablesInEffectTest, OnlyVariablesTheRecordCarries) {
  // VariablesInEffect returns a set of variable names, so the expectations ignore order.
  struct Case {
    std::string name;
    std::string yaml;
    std::vector<std::pair<std::string, std::string>> env;
    std::set<std::string> want;
  };
  // An overriding variable counts whenever it is set and non-empty, even if it repeats the file
  // (HTTP_PORT "+1" against port 1). The gap-filling version variable counts only when it actually
  // filled the field.
  const std::vector<Case> cases = {
      {"none set", kSecrets, {}, {}},
      {"overriding variables count whenever set",
       kSecrets + "http: {port: 1}\n",
       {{"HTTP_PORT", "+1"}, {"CONSUL_TOKEN", "t"}, {"RECORDS_PEPPER", kPepper}},
       {"CONSUL_TOKEN", "HTTP_PORT", "RECORDS_PEPPER"}},
      {"empty variables do not count", kSecrets, {{"GRPC_HOST", ""}}, {}},
      {"version fills the gap", kSecrets, {{"ZEVO_KMS_VERSION", "9.9.9"}}, {"ZEVO_KMS_VERSION"}},
      {"the file's version wins",
       kSecrets + "serviceVersion: 1.2.3\n",
       {{"ZEVO_KMS_VERSION", "9.9.9"}},
       {}},
  };
  ConfigDir dir;
  for (const Case& c : cases) {
    EnvGuard env(c.env);
    // Each case loads first; the names are then read from the loaded record.
    const absl::StatusOr<std::unique_ptr<Config>> config = NewConfig(dir.Write("c.yaml", c.yaml));
    ASSERT_TRUE(config.ok()) << c.name << ": " << config.status();
    EXPECT_EQ(VariablesInEffect(**config), c.want) << c.name;
  }
}

TEST(NewConfigTest, EnvironmentFailures) {
  // Every environment failure is wrapped under this prefix.
  const std::string prefix = "load env variables: ";
  // The head of each failure names the variable, the member name given in the schema's Env row,
  // and the field's type name ("int64"); the parse error follows.
  const std::string http_port =
      R"(env: parse error on variable "HTTP_PORT" (field "Port" of type "int64"): )";
  // In the "joined" case the variables are listed as CONSUL, GRPC, HTTP, but the message follows
  // field order (HTTP, GRPC, CONSUL) with ". " between failures. In the last case an empty file,
  // which would fail validation, still reports only the variable, since the environment step comes
  // first.
  ExpectFails({
      {"letters in a port",
       kSecrets,
       {{"HTTP_PORT", "80a"}},
       prefix + http_port + R"(strconv.ParseInt: parsing "80a": invalid syntax)"},
      {"port above 32 bits",
       kSecrets,
       {{"HTTP_PORT", "2147483648"}},
       prefix + http_port + R"(strconv.ParseInt: parsing "2147483648": value out of range)"},
      {"port below 32 bits",
       kSecrets,
       {{"HTTP_PORT", "-2147483649"}},
       prefix + http_port + R"(strconv.ParseInt: parsing "-2147483649": value out of range)"},
      {"blank around a port",
       kSecrets,
       {{"HTTP_PORT", " 80"}},
       prefix + http_port + R"(strconv.ParseInt: parsing " 80": invalid syntax)"},
      {"sign alone",
       kSecrets,
       {{"HTTP_PORT", "-"}},
       prefix + http_port + R"(strconv.ParseInt: parsing "-": invalid syntax)"},
      {"yaml truth word is not accepted",
       kSecrets,
       {{"CONSUL_ENABLED", "yes"}},
       prefix +
           R"(env: parse error on variable "CONSUL_ENABLED" (field "Enabled" of type "bool"): )"
           R"(strconv.ParseBool: parsing "yes": invalid syntax)"},
      {"yaml truth word is not accepted for metrics",
       kSecrets,
       {{"METRICS_ENABLED", "on"}},
       prefix +
           R"(env: parse error on variable "METRICS_ENABLED" (field "Enabled" of type "bool"): )"
           R"(strconv.ParseBool: parsing "on": invalid syntax)"},
      {"every failure in field order, joined",
       kSecrets,
       {{"CONSUL_ENABLED", "on"}, {"GRPC_PORT", "x"}, {"HTTP_PORT", "1.5"}},
       prefix + http_port + R"(strconv.ParseInt: parsing "1.5": invalid syntax. )" +
           R"(env: parse error on variable "GRPC_PORT" (field "Port" of type "int64"): )"
           R"(strconv.ParseInt: parsing "x": invalid syntax. )"
           R"(env: parse error on variable "CONSUL_ENABLED" (field "Enabled" of type "bool"): )"
           R"(strconv.ParseBool: parsing "on": invalid syntax)"},
      {"control characters in a value are escaped",
       kSecrets,
       {{"HTTP_PORT", "8\n0"}},
       prefix + http_port + R"(strconv.ParseInt: parsing "8\n0": invalid syntax)"},
      {"environment is checked before validation",
       "",
       {{"HTTP_PORT", "x"}},
       prefix + http_port + R"(strconv.ParseInt: parsing "x": invalid syntax)"},
  });
}

// Validation failures come under "validate config: " and are joined with "\n" in field order. An
// empty secret counts as missing, whether it comes from an empty file, an empty variable or a
// misspelt key.
TEST(NewConfigTest, Validation) {
  const std::string secret_required =
      "validate config: Key: 'Config.RecordsMasterKeySecret' Error:Field validation for "
      "'RecordsMasterKeySecret' failed on the 'required' tag";
  // Builds the pepper's failure line for one validation tag: "required", "len" or "alphanum".
  auto pepper = [](const std::string& tag) {
    return "Key: 'Config.RecordsPepper' Error:Field validation for 'RecordsPepper' failed on "
           "the '" +
           tag + "' tag";
  };
  // Prefix for the pepper cases: a valid master secret, so only the pepper can fail.
  const std::string pepper_line = "recordsMasterKeySecret: s\nrecordsPepper: ";
  ExpectFails({
      {"empty file and no variables", "", {}, secret_required + "\n" + pepper("required")},
      {"secret missing", "recordsPepper: " + std::string(kPepper) + "\n", {}, secret_required},
      {"empty secret variable and no secret in the file",
       "recordsPepper: " + std::string(kPepper),
       {{"RECORDS_MASTER_KEY_SECRET", ""}},
       secret_required},
      {"misspelt secret key",
       "recordMasterKeySecret: s\nrecordsPepper: " + std::string(kPepper),
       {},
       secret_required},
      {"pepper missing",
       "recordsMasterKeySecret: s\n",
       {},
       "validate config: " + pepper("required")},
      {"pepper too short",
       pepper_line + "Pepper0123456789abc\n",
       {},
       "validate config: " + pepper("len")},
      {"pepper too long",
       pepper_line + "Pepper0123456789abcde\n",
       {},
       "validate config: " + pepper("len")},
      {"pepper with a hyphen",
       pepper_line + "Pepper0123456789-abc\n",
       {},
       "validate config: " + pepper("alphanum")},
      {"pepper with a blank",
       pepper_line + "'Pepper0123456789 abc'\n",
       {},
       "validate config: " + pepper("alphanum")},
      {"pepper with a non-ASCII letter of 20 characters",
       pepper_line + "Pepper0123456789abc\xC3\xA9\n",
       {},
       "validate config: " + pepper("alphanum")},
      {"bad pepper from the environment",
       kSecrets,
       {{"RECORDS_PEPPER", "short"}},
       "validate config: " + pepper("len")},
  });
  // "required" only rejects emptiness, so a secret of three blanks loads.
  ExpectLoads({
      {"secret of blanks passes",
       "recordsMasterKeySecret: '   '\nrecordsPepper: " + std::string(kPepper),
       {},
       [](Config& c) {
         c.records_master_key_secret = "   ";
         c.records_pepper = kPepper;
       }},
      {"digits-only pepper keeps its leading zeros",
       pepper_line + "00000000000000000001\n",
       {},
       [](Config& c) {
         c.records_master_key_secret = "s";
         // A plain scalar of 20 digits is kept as text; as a number it would lose its 19 leading
         // zeros.
         c.records_pepper = "00000000000000000001";
       }},
  });
}

// The operations settings are read from their own sections only; periods that cannot work are
// refused by name.
TEST(NewConfigTest, OperationsSettings) {
  // Every case starts from a file that carries both secrets, so only the settings under test can
  // fail.
  const std::string base = kSecrets;
  // Builds one validation line from the struct path (for example "GRPC.TLS.ReloadInterval"), the
  // field name and the failed tag.
  auto failure = [](const std::string& path, const std::string& field, const std::string& tag) {
    return "Key: 'Config." + path + "' Error:Field validation for '" + field + "' failed on the '" +
           tag + "' tag";
  };
  // Durations are written in unit notation ("15s", "1m", "1500ms"). A deregistration period of 0s
  // is accepted, while the check interval and timeout must be above zero (see the failures below).
  ExpectLoads({
      {"every setting",
       base + "grpc: {shutdownGracePeriod: 15s, healthService: true,\n"
              "       tls: {isEnabled: true, reloadInterval: 1m}}\n"
              "consul: {checkInterval: 10s, checkTimeout: 2s, deregisterCriticalServiceAfter: 0s,\n"
              "         serviceAddress: 10.1.2.3}\n",
       {},
       [](Config& c) {
         Secrets(c);
         c.grpc.shutdown_grace_period = std::chrono::seconds(15);
         c.grpc.health_service = true;
         // The members in order: enabled, three empty file paths, and the one-minute reload
         // interval.
         c.grpc.tls = ServerTlsConfig{true, "", "", "", std::chrono::minutes(1)};
         c.consul.check_interval = std::chrono::seconds(10);
         c.consul.check_timeout = std::chrono::seconds(2);
         c.consul.deregister_critical_service_after = std::chrono::seconds(0);
         c.consul.service_address = "10.1.2.3";
       }},
      {"requests to the Consul agent end at their own timeout",
       base + "consul: {requestTimeout: 1500ms}\n",
       {},
       [](Config& c) {
         Secrets(c);
         c.consul.request_timeout = std::chrono::milliseconds(1500);
       }},
      {"the gRPC endpoint's settings are not read under http",
       base + "http: {shutdownGracePeriod: 15s, healthService: true,\n"
              "       tls: {reloadInterval: 1m}}\n",
       {},
       [](Config& c) {
         Secrets(c);
         // The tls section is present, so it loads as an empty record. reloadInterval,
         // shutdownGracePeriod and healthService are not read here, because the HTTP rows in the
         // schema lack them.
         c.http.tls = ServerTlsConfig{};
       }},
  });
  // Each key is read only in the section whose rows list it: grpc ignores healthProbes and http
  // ignores shutdownDelay.
  ExpectLoads({
      {"the shutdown delay and the probes, each in its own section",
       base + "grpc: {shutdownDelay: 5s, healthProbes: true}\n"
              "http: {healthProbes: true, shutdownDelay: 7s}\n",
       {},
       [](Config& c) {
         Secrets(c);
         c.grpc.shutdown_delay = std::chrono::seconds(5);
         c.http.health_probes = true;
       }},
      {"a delay as long as the notation allows loads",
       base + "grpc: {shutdownDelay: 2562047h47m16.854775807s}\n",
       {},
       [](Config& c) {
         Secrets(c);
         // 2562047h47m16.854775807s is 9223372036.854775807 seconds, that is 9223372036854775807
         // ns = 2^63-1, the largest value nanoseconds holds.
         c.grpc.shutdown_delay = std::chrono::nanoseconds::max();
       }},
  });
  // "gte" marks periods that must not be negative and "gt" marks those that must be above zero.
  // Several failures in one load come joined with "\n" in field order.
  ExpectFails({
      {"negative shutdown delay",
       base + "grpc: {shutdownDelay: -1ms}\n",
       {},
       "validate config: " + failure("GRPC.ShutdownDelay", "ShutdownDelay", "gte")},
      {"negative grace period",
       base + "grpc: {shutdownGracePeriod: -1s}\n",
       {},
       "validate config: " + failure("GRPC.ShutdownGracePeriod", "ShutdownGracePeriod", "gte")},
      {"negative reload interval",
       base + "grpc: {tls: {reloadInterval: -1ns}}\n",
       {},
       "validate config: " + failure("GRPC.TLS.ReloadInterval", "ReloadInterval", "gte")},
      {"zero check interval and timeout, negative deregistration",
       base + "consul: {checkInterval: 0s, checkTimeout: -1s,\n"
              "         deregisterCriticalServiceAfter: -1m}\n",
       {},
       "validate config: " + failure("Consul.CheckInterval", "CheckInterval", "gt") + "\n" +
           failure("Consul.CheckTimeout", "CheckTimeout", "gt") + "\n" +
           failure("Consul.DeregisterCriticalServiceAfter", "DeregisterCriticalServiceAfter",
                   "gte")},
      {"zero request timeout",
       base + "consul: {requestTimeout: 0s}\n",
       {},
       "validate config: " + failure("Consul.RequestTimeout", "RequestTimeout", "gt")},
      {"negative request timeout",
       base + "consul: {requestTimeout: -1ms}\n",
       {},
       "validate config: " + failure("Consul.RequestTimeout", "RequestTimeout", "gt")},
  });
}

// No failure text may carry a secret, whichever step fails.
TEST(NewConfigTest, SecretsNeverAppearInErrors) {
  // Two distinctive values, so any echo of them in a message can be spotted.
  const std::string secret = "TopSecretMasterValue";
  const std::string pepper = "SecretPepper12345678";
  const struct {
    std::string name;
    std::string yaml;
    std::vector<std::pair<std::string, std::string>> env;
  } cases[] = {
      {"env failure after env secrets",
       "",
       {{"RECORDS_MASTER_KEY_SECRET", secret}, {"RECORDS_PEPPER", pepper}, {"HTTP_PORT", "x"}}},
      {"yaml mismatch next to file secrets",
       "recordsMasterKeySecret: " + secret + "\nrecordsPepper: " + pepper + "\nhttp: {port: x}\n",
       {}},
      {"syntax error next to file secrets",
       "recordsMasterKeySecret: " + secret + "\nrecordsPepper: " + pepper + "\nhttp: [\n",
       {}},
      {"bad pepper",
       "recordsMasterKeySecret: " + secret + "\nrecordsPepper: " + secret + "-x\n",
       {}},
      {"secret in a type mismatch", "recordsMasterKeySecret: [" + secret + "]\n", {}},
      {"pepper in a type mismatch", "recordsPepper: {" + pepper + ": 1}\n", {}},
  };
  ConfigDir dir;
  for (const auto& c : cases) {
    EnvGuard env(c.env);
    const absl::StatusOr<std::unique_ptr<Config>> got = NewConfig(dir.Write("c.yaml", c.yaml));
    ASSERT_FALSE(got.ok()) << c.name;
    const std::string text(got.status().message());
    // Only the first seven characters are searched, so a partly quoted or truncated echo is also
    // caught.
    EXPECT_THAT(text, Not(HasSubstr(secret.substr(0, 7)))) << c.name;
    EXPECT_THAT(text, Not(HasSubstr(pepper.substr(0, 7)))) << c.name;
  }
}

// Open failures come under "read config file: " with the operation, the path and the system's
// message. A YAML syntax error comes under "unmarshal config file: " instead.
TEST(NewConfigTest, FileErrors) {
  EnvGuard env;
  ConfigDir dir;
  const std::string missing = dir.Path("missing.yaml");
  const std::string unreadable = dir.Write("unreadable.yaml", kSecrets);
  // Mode 0 removes every permission bit, so opening the file fails for anyone but root.
  ASSERT_EQ(::chmod(unreadable.c_str(), 0), 0);
  const std::string yaml_error = dir.Write("bad.yaml", "http: [\n");
  const std::string in_missing_dir = dir.Path("nodir/c.yaml");
  // Uses a regular file as a directory component, which makes the open fail with "not a
  // directory".
  const std::string through_file = dir.Write("plain", "") + "/c.yaml";
  // Nobody writes to the pipe: a blocking open would wait for ever (the releaser ends that).
  const files::testing::FifoReleaser fifo(dir.Path("fifo.yaml"));
  ASSERT_TRUE(fifo.ok());

  // The directory case opens fine and fails on read, which is why its message says "read"; the
  // named pipe and /dev/zero are refused at open, before any read.
  const struct {
    std::string name;
    std::string path;
    std::string want;
    bool needs_non_root;
  } cases[] = {
      {"missing file", missing, "read config file: open " + missing + ": no such file or directory",
       false},
      {"missing directory", in_missing_dir,
       "read config file: open " + in_missing_dir + ": no such file or directory", false},
      {"path through a file", through_file,
       "read config file: open " + through_file + ": not a directory", false},
      {"directory", dir.path(), "read config file: read " + dir.path() + ": is a directory", false},
      {"empty path", "", "read config file: open : no such file or directory", false},
      {"named pipe", fifo.path(),
       "read config file: open " + fifo.path() + ": not a regular file (named pipe)", false},
      {"endless device", "/dev/zero",
       "read config file: open /dev/zero: not a regular file (character device)", false},
      {"unreadable file", unreadable,
       "read config file: open " + unreadable + ": permission denied", true},
      {"yaml error is wrapped", yaml_error,
       "unmarshal config file: yaml: line 2: did not find expected node content", false},
  };
  for (const auto& c : cases) {
    if (c.needs_non_root && ::geteuid() == 0) continue;  // root reads every file
    const absl::StatusOr<std::unique_ptr<Config>> got = NewConfig(c.path);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(std::string(got.status().message()), c.want) << c.name;
  }
}

// Other devices are refused (FileErrors); an endless one is never read at all.
// The secrets from files of their own, named in the file or by a variable: what loads and what
// is refused, with the names the operator used.
TEST(NewConfigTest, SecretFiles) {
  // Each secret may come from a file named by a YAML key or a variable. Error texts name whichever
  // of the two the operator used, and several failures are joined with ". ".
  ConfigDir dir;
  // Writes the content and sets its mode, by default 0600, since group- or other-writable files
  // are refused.
  auto secret_file = [&dir](const std::string& name, const std::string& content,
                            mode_t mode = 0600) {
    const std::string path = dir.Write(name, content);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
    return path;
  };
  const std::string master = secret_file("master", "file-master-secret\n");
  // Read-only for all (0444) and group/other readable (0644) are both accepted: only write access
  // beyond the owner is refused.
  const std::string pepper = secret_file("pepper", std::string(kPepper) + "\n", 0444);
  const std::string other_pepper = secret_file("pepper2", "OtherPepper012345678", 0644);
  const std::string empty = secret_file("empty", "");
  // 0664 lets the group write, which the "loose mode" case expects to be refused.
  const std::string loose = secret_file("loose", "v", 0664);
  // 4097 bytes: one past the 4096-byte limit the "too large" case reports.
  const std::string large = secret_file("large", std::string(4097, 'x'));
  auto fifo = std::make_unique<files::testing::FifoReleaser>(dir.Path("fifo"));
  ASSERT_TRUE(fifo->ok());

  struct Case {
    std::string name;
    std::string yaml;
    std::vector<std::pair<std::string, std::string>> env;
    // On success the two loaded secrets joined by "|". "file-master-secret\n" loads as
    // "file-master-secret", so the trailing newline is dropped.
    std::string want;  // "master|pepper" loaded, or the whole error text
  };
  // Every secret-file failure, including a value and a file both given, comes under this prefix.
  const std::string both = "load secret files: ";
  const std::vector<Case> cases = {
      {"both files in the file",
       "recordsMasterKeySecretFile: " + master + "\nrecordsPepperFile: " + pepper + "\n",
       {},
       "file-master-secret|" + std::string(kPepper)},
      {"both files by variables",
       "",
       {{"RECORDS_MASTER_KEY_SECRET_FILE", master}, {"RECORDS_PEPPER_FILE", pepper}},
       "file-master-secret|" + std::string(kPepper)},
      {"the variable's file wins over the file's",
       "recordsMasterKeySecret: s\nrecordsPepperFile: " + other_pepper + "\n",
       {{"RECORDS_PEPPER_FILE", pepper}},
       "s|" + std::string(kPepper)},
      {"a file for one, a value for the other",
       "recordsPepper: " + std::string(kPepper) + "\n",
       {{"RECORDS_MASTER_KEY_SECRET_FILE", master}},
       "file-master-secret|" + std::string(kPepper)},
      {"value and file in the file",
       "recordsMasterKeySecret: s\nrecordsMasterKeySecretFile: " + master +
           "\nrecordsPepper: " + kPepper + "\n",
       {},
       both + "recordsMasterKeySecret and recordsMasterKeySecretFile both give the master secret: "
              "set only one of them"},
      {"value by variable, file in the file",
       "recordsPepperFile: " + pepper + "\n",
       {{"RECORDS_MASTER_KEY_SECRET", "s"}, {"RECORDS_PEPPER", kPepper}},
       both + "RECORDS_PEPPER and recordsPepperFile both give the pepper: set only one of them"},
      {"value in the file, file by variable",
       "recordsMasterKeySecret: s\nrecordsPepper: " + std::string(kPepper) + "\n",
       {{"RECORDS_MASTER_KEY_SECRET_FILE", master}},
       both + "recordsMasterKeySecret and RECORDS_MASTER_KEY_SECRET_FILE both give the master "
              "secret: set only one of them"},
      {"missing",
       "recordsPepper: " + std::string(kPepper) + "\n",
       {{"RECORDS_MASTER_KEY_SECRET_FILE", dir.Path("missing")}},
       both + "RECORDS_MASTER_KEY_SECRET_FILE: open " + dir.Path("missing") +
           ": no such file or directory"},
      {"empty",
       "recordsMasterKeySecret: s\nrecordsPepperFile: " + empty + "\n",
       {},
       both + "recordsPepperFile: " + empty + ": file is empty"},
      {"too large",
       "recordsMasterKeySecretFile: " + large + "\nrecordsPepper: " + kPepper + "\n",
       {},
       both + "recordsMasterKeySecretFile: read " + large +
           ": file too large (at most 4096 bytes)"},
      {"named pipe",
       "recordsMasterKeySecretFile: " + dir.Path("fifo") + "\n",
       {},
       both + "recordsMasterKeySecretFile: open " + dir.Path("fifo") +
           ": not a regular file (named pipe)"},
      {"loose mode",
       "recordsMasterKeySecret: s\nrecordsPepperFile: " + loose + "\n",
       {},
       both + "recordsPepperFile: " + loose +
           ": writable by group or others (mode 0664): allow writing to the owner only"},
      {"every failure at once",
       "recordsMasterKeySecretFile: " + empty + "\nrecordsPepperFile: " + loose + "\n",
       {},
       both + "recordsMasterKeySecretFile: " + empty + ": file is empty. recordsPepperFile: " +
           loose + ": writable by group or others (mode 0664): allow writing to the owner only"},
      {"a pepper file of the wrong form is validated like a value",
       "recordsMasterKeySecretFile: " + master + "\nrecordsPepperFile: " + master + "\n",
       {},
       "validate config: Key: 'Config.RecordsPepper' Error:Field validation for 'RecordsPepper' "
       "failed on the 'len' tag"},
  };
  // A case passes either by failing with exactly `want` or by loading exactly the pair in `want`.
  for (const Case& c : cases) {
    EnvGuard env(c.env);
    const absl::StatusOr<std::unique_ptr<Config>> got = NewConfig(dir.Write("c.yaml", c.yaml));
    if (!got.ok()) {
      EXPECT_EQ(got.status().message(), c.want) << c.name;
      continue;
    }
    // view() exposes each secret's text so the pair can be compared.
    EXPECT_EQ(std::string((*got)->records_master_key_secret.view()) + "|" +
                  std::string((*got)->records_pepper.view()),
              c.want)
        << c.name;
    // Both live in locked pages (as root, or under any limit above a few pages).
    EXPECT_TRUE((*got)->records_master_key_secret.Protection().ok()) << c.name;
    // A secret read from a file still goes through validation: the last case uses the 18-character
    // master file as pepper and fails on "len".
    EXPECT_TRUE((*got)->records_pepper.Protection().ok()) << c.name;
  }
}

// Once loaded, the secrets' variables can be taken out of the environment block; paths and
// other settings stay.
TEST(WipeSecretVariablesTest, OnlySecretValuesAreWiped) {
  // Three secret variables and two plain ones. The three wiped ones match the rows marked Secret
  // in the schema: master key secret, pepper and the Consul token.
  EnvGuard env({{"RECORDS_MASTER_KEY_SECRET", "env-secret"},
                {"RECORDS_PEPPER", kPepper},
                {"CONSUL_TOKEN", "token"},
                {"RECORDS_PEPPER_FILE", "/run/pepper"},
                {"HTTP_PORT", "8080"}});
  // Afterwards each wiped name still exists but holds an empty string (getenv returns "" rather
  // than null); the file path and the port keep their values.
  WipeSecretVariables();
  for (const char* name : {"RECORDS_MASTER_KEY_SECRET", "RECORDS_PEPPER", "CONSUL_TOKEN"}) {
    EXPECT_STREQ(std::getenv(name), "") << name;
  }
  EXPECT_STREQ(std::getenv("RECORDS_PEPPER_FILE"), "/run/pepper");
  EXPECT_STREQ(std::getenv("HTTP_PORT"), "8080");
}

// /dev/null is a character device like /dev/zero, yet it is accepted and read as an empty YAML
// document.
TEST(NewConfigTest, NullDeviceReadsAsAnEmptyFile) {
  EnvGuard env({{"RECORDS_MASTER_KEY_SECRET", "m"}, {"RECORDS_PEPPER", kPepper}});
  ASSERT_TRUE(NewConfig("/dev/null").ok());
}

// A relative path is resolved against the working directory at the time of the call.
TEST(NewConfigTest, RelativePathIsFromTheWorkingDirectory) {
  EnvGuard env;
  ConfigDir dir;
  dir.Write("rel.yaml", kSecrets);
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  const absl::StatusOr<std::unique_ptr<Config>> got = NewConfig("rel.yaml");
  // The working directory is restored before any assertion, so a failed check cannot leave it
  // changed for later tests.
  std::filesystem::current_path(before);
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_EQ((*got)->records_master_key_secret, "s");
}

TEST(NewConfigTest, ExampleFileLoads) {
  // No variables are set, so the example file must itself carry both secrets and a 20-character
  // pepper.
  EnvGuard env;
  const absl::StatusOr<std::unique_ptr<Config>> got =
      NewConfig(std::string(KMS_CONFIGS_DIR) + "/example.yaml");
  ASSERT_TRUE(got.ok()) << got.status();
  const Config& c = **got;
  EXPECT_EQ(c.HttpAddress(), "127.0.0.1:8080");
  EXPECT_EQ(c.GrpcAddress(), "127.0.0.1:9090");
  EXPECT_EQ(c.log.level, 0);
  EXPECT_FALSE(c.consul.enabled);
  EXPECT_FALSE(c.metrics.enabled);
  // Passes whether the gRPC tls section is absent or present but disabled.
  EXPECT_FALSE(c.grpc.tls && c.grpc.tls->is_enabled);
  EXPECT_FALSE(c.records_master_key_secret.empty());
  EXPECT_EQ(c.records_pepper.size(), 20u);
}

// ---------------------------------------------------------------------------------------
// The instance identifier.

bool IsCanonicalV4(const std::string& id) {
  // 36 = 32 hex digits + 4 hyphens, with hyphens at indexes 8, 13, 18 and 23 and lower-case hex
  // everywhere else.
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    const char ch = id[i];
    if (hyphen != (ch == '-')) return false;
    if (!hyphen && !((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
  }
  // Characters 15 and 20, counted from 1.
  return id[14] == '4' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
}

// The layout fixes the high nibble of byte 6 to 4 and the top two bits of byte 8 to 10. Example:
// 0xa5 becomes 0x45 (its low nibble kept), and 0x5a becomes 0x5a & 0x3f | 0x80 = 0x9a, giving
// "4500-9a00".
TEST(ServiceNodeIdTest, Format) {
  const struct {
    std::string name;
    std::array<std::uint8_t, 16> bytes;
    std::string want;
  } cases[] = {
      {"zeros get version and variant", {}, "00000000-0000-4000-8000-000000000000"},
      {"ones lose the bits the layout fixes",
       {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
        0xff},
       "ffffffff-ffff-4fff-bfff-ffffffffffff"},
      {"byte order, high half first",
       {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e,
        0x0f},
       "00010203-0405-4607-8809-0a0b0c0d0e0f"},
      {"other bits of bytes 6 and 8 are kept",
       {0, 0, 0, 0, 0, 0, 0xa5, 0, 0x5a, 0, 0, 0, 0, 0, 0, 0},
       "00000000-0000-4500-9a00-000000000000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatUuidV4(c.bytes), c.want) << c.name;
    EXPECT_TRUE(IsCanonicalV4(FormatUuidV4(c.bytes))) << c.name;
  }
}

// A hundred loads of the same empty file. insert reports false on a repeat, so any duplicate
// identifier fails the check.
TEST(ServiceNodeIdTest, EveryLoadDrawsANewIdentifier) {
  EnvGuard env({{"RECORDS_MASTER_KEY_SECRET", "m"}, {"RECORDS_PEPPER", kPepper}});
  ConfigDir dir;
  const std::string path = dir.Write("c.yaml", "");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const absl::StatusOr<std::unique_ptr<Config>> got = NewConfig(path);
    ASSERT_TRUE(got.ok()) << got.status();
    EXPECT_TRUE(IsCanonicalV4((*got)->service_node_id)) << (*got)->service_node_id;
    EXPECT_TRUE(seen.insert((*got)->service_node_id).second) << (*got)->service_node_id;
  }
}

// Neither variable nor either YAML spelling sets the identifier; it is still drawn at random.
TEST(ServiceNodeIdTest, FileAndEnvironmentCannotSetIt) {
  EnvGuard env({{"SERVICE_NODE_ID", "fixed"}, {"SERVICENODEID", "fixed"}});
  ConfigDir dir;
  const absl::StatusOr<std::unique_ptr<Config>> got =
      NewConfig(dir.Write("c.yaml", kSecrets + "serviceNodeID: fixed\nServiceNodeID: fixed\n"));
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_TRUE(IsCanonicalV4((*got)->service_node_id)) << (*got)->service_node_id;
}

// Fails on every call and ignores the buffer, so any draw through it fails with ENOSYS.
absl::Status BrokenSource(std::span<std::uint8_t>) { return errors::OpError("getrandom", ENOSYS); }

// A failed draw comes back as the source's own error, marked for the entry point's exit
// status 2, and stops the load before any other step: not even a missing file is reported.
TEST(ServiceNodeIdTest, SourceFailureIsReturnedUnwrapped) {
  const absl::StatusOr<std::string> id = NewServiceNodeId(BrokenSource);
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(std::string(id.status().message()), "getrandom: function not implemented");
  EXPECT_TRUE(IsRandomSourceFailure(id.status()));

  EnvGuard env;
  // The random source can be passed to NewConfig. The expected message is the source's and not a
  // missing-file error, so the draw comes before the file is read.
  const absl::StatusOr<std::unique_ptr<Config>> got =
      NewConfig("/nonexistent/c.yaml", BrokenSource);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(std::string(got.status().message()), "getrandom: function not implemented");
  EXPECT_TRUE(IsRandomSourceFailure(got.status()));

  // Other failures are not taken for it.
  const absl::StatusOr<std::unique_ptr<Config>> missing = NewConfig("/nonexistent/c.yaml");
  ASSERT_FALSE(missing.ok());
  EXPECT_FALSE(IsRandomSourceFailure(missing.status()));
  EXPECT_FALSE(IsRandomSourceFailure(absl::OkStatus()));
}

TEST(ServiceNodeIdTest, SystemRandomFillsTheWholeBuffer) {
  // One MiB, so a source that fills only part of it would leave zeros in the tail.
  std::vector<std::uint8_t> buf(1 << 20, 0);
  ASSERT_TRUE(SystemRandom(buf).ok());
  // An unfilled tail would stay zero; 64 random zero bytes in a row do not happen.
  const std::span<const std::uint8_t> tail = std::span(buf).last(64);
  // Under a uniform source, 64 zero bytes in a row have probability 2^-512.
  EXPECT_NE(std::count(tail.begin(), tail.end(), 0), 64);
}

// ---------------------------------------------------------------------------------------
// Listening addresses.

TEST(ConfigTest, Addresses) {
  // Expected joins: an empty host gives ":port", a host containing a colon is bracketed unless it
  // already starts bracketed, and a negative port is printed as it is.
  const struct {
    std::string name;
    std::string host;
    std::int64_t port;
    std::string want;
  } cases[] = {
      {"address and port", "127.0.0.1", 8080, "127.0.0.1:8080"},
      {"empty host listens everywhere", "", 8080, ":8080"},
      {"zero values", "", 0, ":0"},
      {"bracketed IPv6 as written", "[::1]", 9090, "[::1]:9090"},
      {"IPv6 wildcard gets brackets", "::", 9090, "[::]:9090"},
      {"IPv6 literal gets brackets", "::1", 9090, "[::1]:9090"},
      {"host name", "kms.local", 443, "kms.local:443"},
      {"negative port as given", "h", -1, "h:-1"},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.grpc.host = c.host;
    cfg.grpc.port = c.port;
    cfg.http.host = c.host;
    cfg.http.port = c.port;
    EXPECT_EQ(cfg.GrpcAddress(), c.want) << c.name;
    EXPECT_EQ(cfg.HttpAddress(), c.want) << c.name;
  }
  // Distinct hosts and ports show that each address reads only its own section.
  Config both;
  both.grpc = {"g", 1, std::nullopt};
  both.http = {"h", 2, std::nullopt};
  EXPECT_EQ(both.GrpcAddress(), "g:1");
  EXPECT_EQ(both.HttpAddress(), "h:2");
}

}  // namespace
}  // namespace kms::configs
