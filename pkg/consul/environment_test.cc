#include "pkg/consul/environment.h"

#include <map>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace kms::consul {
namespace {

EnvLookup EnvOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ResolveConnectionConfigTest, SettingsFirstThenEnvironment) {
  struct Case {
    std::string name;
    Settings settings;
    std::map<std::string, std::string> env;
    ConnectionConfig want;
    std::vector<std::string> want_warnings;
  };
  ConnectionConfig defaults;
  defaults.Address = "127.0.0.1:8500";
  auto with = [&](auto change) {
    ConnectionConfig c = defaults;
    change(c);
    return c;
  };
  const std::vector<Case> cases = {
      {"nothing set: local agent, plain http, no token", {}, {}, defaults, {}},
      {"empty variables count as unset",
       {},
       {{"CONSUL_HTTP_ADDR", ""}, {"CONSUL_HTTP_TOKEN", ""}, {"CONSUL_HTTP_SSL", ""}},
       defaults,
       {}},
      {"settings win over the environment",
       {.Address = "10.1.1.1:8501", .Token = "from-settings"},
       {{"CONSUL_HTTP_ADDR", "10.9.9.9:1"}, {"CONSUL_HTTP_TOKEN", "from-env"}},
       with([](ConnectionConfig& c) {
         c.Address = "10.1.1.1:8501";
         c.Token = "from-settings";
       }),
       {}},
      {"environment fills what settings leave empty",
       {},
       {{"CONSUL_HTTP_ADDR", "agent:8500"},
        {"CONSUL_HTTP_TOKEN", "t"},
        {"CONSUL_HTTP_SSL", "true"},
        {"CONSUL_TLS_SERVER_NAME", "consul.example:8501"},
        {"CONSUL_CACERT", "/ca.pem"},
        {"CONSUL_CAPATH", "/cas"},
        {"CONSUL_CLIENT_CERT", "/c.pem"},
        {"CONSUL_CLIENT_KEY", "/k.pem"},
        {"CONSUL_HTTP_SSL_VERIFY", "0"},
        {"CONSUL_NAMESPACE", "team"},
        {"CONSUL_PARTITION", "part"}},
       with([](ConnectionConfig& c) {
         c.Address = "agent:8500";
         c.Token = "t";
         c.Scheme = "https";
         c.TLS = {"consul.example", "/ca.pem", "/cas", "/c.pem", "/k.pem", true};
         c.Namespace = "team";
         c.Partition = "part";
       }),
       {}},
      {"unparsable booleans warn and change nothing",
       {},
       {{"CONSUL_HTTP_SSL", "yes"}, {"CONSUL_HTTP_SSL_VERIFY", "no"}},
       defaults,
       {"could not parse CONSUL_HTTP_SSL", "could not parse CONSUL_HTTP_SSL_VERIFY"}},
      {"verification switched off in settings stays off",
       {.SkipTLSVerify = true},
       {{"CONSUL_HTTP_SSL_VERIFY", "true"}},
       with([](ConnectionConfig& c) { c.TLS.InsecureSkipVerify = true; }),
       {}},
      {"upper-case proxy names win",
       {},
       {{"HTTP_PROXY", "http://up:1"},
        {"http_proxy", "http://low:1"},
        {"https_proxy", "http://low:2"},
        {"no_proxy", "internal"}},
       with([](ConnectionConfig& c) {
         c.Proxy = {"http://up:1", "http://low:2", "internal"};
       }),
       {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> warnings;
    ConnectionConfig got = ResolveConnectionConfig(
        c.settings, EnvOf(c.env), [&](std::string_view w) { warnings.emplace_back(w); });
    EXPECT_EQ(got.Address, c.want.Address) << c.name;
    EXPECT_EQ(got.Scheme, c.want.Scheme) << c.name;
    EXPECT_EQ(got.Token, c.want.Token) << c.name;
    EXPECT_EQ(got.TLS.ServerName, c.want.TLS.ServerName) << c.name;
    EXPECT_EQ(got.TLS.CAFile, c.want.TLS.CAFile) << c.name;
    EXPECT_EQ(got.TLS.CAPath, c.want.TLS.CAPath) << c.name;
    EXPECT_EQ(got.TLS.CertFile, c.want.TLS.CertFile) << c.name;
    EXPECT_EQ(got.TLS.KeyFile, c.want.TLS.KeyFile) << c.name;
    EXPECT_EQ(got.TLS.InsecureSkipVerify, c.want.TLS.InsecureSkipVerify) << c.name;
    EXPECT_EQ(got.Namespace, c.want.Namespace) << c.name;
    EXPECT_EQ(got.Partition, c.want.Partition) << c.name;
    EXPECT_EQ(got.Proxy.HTTPProxy, c.want.Proxy.HTTPProxy) << c.name;
    EXPECT_EQ(got.Proxy.HTTPSProxy, c.want.Proxy.HTTPSProxy) << c.name;
    EXPECT_EQ(got.Proxy.NoProxy, c.want.Proxy.NoProxy) << c.name;
    EXPECT_EQ(warnings, c.want_warnings) << c.name;
  }
}

}  // namespace
}  // namespace kms::consul
