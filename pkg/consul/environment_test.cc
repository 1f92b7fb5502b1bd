/*
 * Tests the two environment functions against a fake variable lookup and real temporary files.
 * Each ResolveConnectionConfig case gives Settings and a variable map, then compares every
 * ConnectionConfig field and the warnings collected through the callback. Each LoadTokenFile case
 * points the config at a file of a given shape, then checks the token that results and the exact
 * error text, which must never contain the secret.
 */
#include "pkg/consul/environment.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/support/temp_dir.h"

namespace kms::consul {
namespace {

// The map is moved into the lambda, so the lookup owns its variables and outlives the case table.
// A name that is not listed reads as unset, while a name mapped to "" comes back as "". The rule
// that empty counts as unset is therefore tested in the code under test, not in this fake.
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
  defaults.address = "127.0.0.1:8500";
  auto with = [&](auto change) {
    ConnectionConfig c = defaults;
    change(c);
    return c;
  };
  // Each case lists only the variables it needs, so every other variable reads as unset.
  const std::vector<Case> cases = {
      {"nothing set: local agent, plain http, no token", {}, {}, defaults, {}},
      {"empty variables count as unset",
       {},
       {{"CONSUL_HTTP_ADDR", ""}, {"CONSUL_HTTP_TOKEN", ""}, {"CONSUL_HTTP_SSL", ""}},
       defaults,
       {}},
      {"settings win over the environment",
       {.address = "10.1.1.1:8501", .token = "from-settings"},
       {{"CONSUL_HTTP_ADDR", "10.9.9.9:1"}, {"CONSUL_HTTP_TOKEN", "from-env"}},
       with([](ConnectionConfig& c) {
         // Both values come from Settings, although the environment sets both variables, because
         // Fill skips any target that is already filled.
         c.address = "10.1.1.1:8501";
         c.token = "from-settings";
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
         // "consul.example:8501" has a single colon and no ']', so the port is cut off and only
         // the host is expected as the server name.
         c.address = "agent:8500";
         c.token = "t";
         c.scheme = "https";
         // TlsSettings fields in declaration order. The last is true because
         // CONSUL_HTTP_SSL_VERIFY "0" parses as false, which turns verification off.
         c.tls = {"consul.example", "/ca.pem", "/cas", "/c.pem", "/k.pem", true};
         c.namespace_name = "team";
         c.partition = "part";
       }),
       {}},
      {"unparsable booleans warn and change nothing",
       {},
       {{"CONSUL_HTTP_SSL", "yes"}, {"CONSUL_HTTP_SSL_VERIFY", "no"}},
       defaults,
       {"could not parse CONSUL_HTTP_SSL", "could not parse CONSUL_HTTP_SSL_VERIFY"}},
      {"verification switched off in settings stays off",
       {.skip_tls_verify = true},
       {{"CONSUL_HTTP_SSL_VERIFY", "true"}},
       with([](ConnectionConfig& c) { c.tls.insecure_skip_verify = true; }),
       {}},
      {"token file when no token is given",
       {},
       {{"CONSUL_HTTP_TOKEN_FILE", "/run/secrets/consul-token"}},
       with([](ConnectionConfig& c) { c.token_file = "/run/secrets/consul-token"; }),
       {}},
      {"the token variable wins over the token file",
       {},
       {{"CONSUL_HTTP_TOKEN", "t"}, {"CONSUL_HTTP_TOKEN_FILE", "/run/secrets/consul-token"}},
       with([](ConnectionConfig& c) { c.token = "t"; }),
       {}},
      {"the settings' token wins over the token file",
       {.token = "from-settings"},
       {{"CONSUL_HTTP_TOKEN_FILE", "/run/secrets/consul-token"}},
       with([](ConnectionConfig& c) { c.token = "from-settings"; }),
       {}},
      {"upper-case proxy names win",
       {},
       {{"HTTP_PROXY", "http://up:1"},
        {"http_proxy", "http://low:1"},
        {"https_proxy", "http://low:2"},
        {"no_proxy", "internal"}},
       with([](ConnectionConfig& c) {
         // HTTP_PROXY beats http_proxy, but the HTTPS and NO_PROXY values come from the lower-case
         // names, since only those are set.
         c.proxy = {"http://up:1", "http://low:2", "internal"};
       }),
       {}},
  };
  // Each case collects its warnings in a fresh vector, so a warning from one case cannot leak into
  // the next.
  for (const auto& c : cases) {
    std::vector<std::string> warnings;
    ConnectionConfig got = ResolveConnectionConfig(
        c.settings, EnvOf(c.env), [&](std::string_view w) { warnings.emplace_back(w); });
    // Fields are compared one at a time, so a failure names both the field and the case.
    EXPECT_EQ(got.address, c.want.address) << c.name;
    EXPECT_EQ(got.scheme, c.want.scheme) << c.name;
    EXPECT_EQ(got.token, c.want.token) << c.name;
    EXPECT_EQ(got.token_file, c.want.token_file) << c.name;
    EXPECT_EQ(got.tls.server_name, c.want.tls.server_name) << c.name;
    EXPECT_EQ(got.tls.ca_file, c.want.tls.ca_file) << c.name;
    EXPECT_EQ(got.tls.ca_path, c.want.tls.ca_path) << c.name;
    EXPECT_EQ(got.tls.cert_file, c.want.tls.cert_file) << c.name;
    EXPECT_EQ(got.tls.key_file, c.want.tls.key_file) << c.name;
    EXPECT_EQ(got.tls.insecure_skip_verify, c.want.tls.insecure_skip_verify) << c.name;
    EXPECT_EQ(got.namespace_name, c.want.namespace_name) << c.name;
    EXPECT_EQ(got.partition, c.want.partition) << c.name;
    EXPECT_EQ(got.proxy.http_proxy, c.want.proxy.http_proxy) << c.name;
    EXPECT_EQ(got.proxy.https_proxy, c.want.proxy.https_proxy) << c.name;
    EXPECT_EQ(got.proxy.no_proxy, c.want.proxy.no_proxy) << c.name;
    // The order of the warnings is fixed because CONSUL_HTTP_SSL is read before
    // CONSUL_HTTP_SSL_VERIFY.
    EXPECT_EQ(warnings, c.want_warnings) << c.name;
  }
}

// The file's content, trimmed, becomes the token; a file that cannot serve fails with its name
// and never with any of its content.
TEST(LoadTokenFileTest, ReadsTrimsAndRefuses) {
  // Every file is written into one temporary directory, and the error texts expected below embed
  // its path.
  const kms::testing::TempDir temp("consul_token_");
  const std::string& dir = temp.path();
  auto write = [&](const std::string& name, const std::string& content) {
    return temp.Write(name, content);
  };
  const std::string secret = "5b0e4a1c-7d2f-4e3a-9b8c-1d2e3f4a5b6c";
  // The leading space and tab and the trailing "\r\n\n" are all in the trim set, so the bare
  // secret must remain.
  const std::string padded = write("padded", " \t" + secret + "\r\n\n");
  const std::string blank = write("blank", " \n\t\r\n");
  const std::string empty = write("empty", "");
  // The file is the secret's length plus 4096 spaces, over kMaxTokenFileSize. The read itself must
  // fail, even though trimming would leave a valid token.
  const std::string large = write("large", secret + std::string(kMaxTokenFileSize, ' '));
  const std::string unreadable = write("unreadable", secret);
  ::chmod(unreadable.c_str(), 0);
  const bool root = ::geteuid() == 0;  // root reads it anyway

  struct Case {
    std::string name;
    ConnectionConfig config;
    std::string want_token;
    std::string want_error;  // empty: succeeds
  };
  auto with_file = [](const std::string& path) {
    ConnectionConfig c;
    c.token_file = path;
    return c;
  };
  // The path does not exist, so success in this case shows that the file was never opened when a
  // token was already given.
  ConnectionConfig token_given = with_file(dir + "/missing");
  token_given.token = "given";
  const std::string phrase = "read CONSUL_HTTP_TOKEN_FILE: ";
  std::vector<Case> cases = {
      {"no file", {}, "", ""},
      {"white space around the token", with_file(padded), secret, ""},
      {"a given token leaves the file unread", token_given, "given", ""},
      {"missing", with_file(dir + "/missing"), "",
       phrase + "open " + dir + "/missing: no such file or directory"},
      {"a directory", with_file(dir), "", phrase + "read " + dir + ": is a directory"},
      {"white space only", with_file(blank), "", phrase + blank + ": file holds no token"},
      {"empty", with_file(empty), "", phrase + empty + ": file holds no token"},
      {"too large", with_file(large), "", phrase + "read " + large + ": file too large"},
      {"not a regular file", with_file("/dev/zero"), "",
       phrase + "open /dev/zero: not a regular file (character device)"},
  };
  // Under root the file would open, so this case is added only for other users.
  if (!root) {
    cases.push_back({"unreadable", with_file(unreadable), "",
                     phrase + "open " + unreadable + ": permission denied"});
  }
  // LoadTokenFile writes into the config, so the cases are taken by non-const reference.
  for (auto& c : cases) {
    absl::Status s = LoadTokenFile(c.config);
    if (c.want_error.empty()) {
      EXPECT_TRUE(s.ok()) << c.name << ": " << s;
    } else {
      EXPECT_EQ(s.message(), c.want_error) << c.name;
      // Only the secret's first 8 characters are searched for, which is enough to catch any part
      // of the content leaking into a message.
      EXPECT_THAT(std::string(s.message()),
                  ::testing::Not(::testing::HasSubstr(secret.substr(0, 8))))
          << c.name;
    }
    // The token is checked in every case; on error it must still be empty.
    EXPECT_EQ(c.config.token, c.want_token) << c.name;
  }
}

}  // namespace
}  // namespace kms::consul
