#include "pkg/consul/environment.h"

#include <string.h>

#include <cstdlib>

#include "pkg/errors/errors.h"
#include "pkg/files/read_file.h"
#include "pkg/secret/wiping_allocator.h"
#include "pkg/text/parse_bool.h"

namespace kms::consul {
namespace {

constexpr std::string_view kDefaultAddress = "127.0.0.1:8500";
// Trimmed from around a token file's content, as editors and `echo` leave a line end.
constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

// The variable's value when it is set and not empty.
std::optional<std::string> NonEmpty(const EnvLookup& env, const std::string& name) {
  std::optional<std::string> v = env(name);
  if (v && v->empty()) return std::nullopt;
  return v;
}

// The first of `names` that holds a value, else empty.
std::string FirstOf(const EnvLookup& env, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (std::optional<std::string> v = NonEmpty(env, name)) return *v;
  }
  return "";
}

// Fills `target` from `name` when the variable is set and `target` is still empty.
void Fill(std::string& target, const EnvLookup& env, const char* name) {
  if (!target.empty()) return;
  if (std::optional<std::string> v = NonEmpty(env, name)) target = *v;
}

// The boolean value of `name`, or nullopt when unset or unparsable (then `warn` is called).
std::optional<bool> BoolVar(const EnvLookup& env, const char* name,
                            const std::function<void(std::string_view)>& warn) {
  std::optional<std::string> v = NonEmpty(env, name);
  if (!v) return std::nullopt;
  std::optional<bool> b = text::ParseBool(*v);
  if (!b) warn(std::string("could not parse ") + name);
  return b;
}

}  // namespace

EnvLookup ProcessEnvironment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

ConnectionConfig ResolveConnectionConfig(const Settings& settings, const EnvLookup& env,
                                         const std::function<void(std::string_view)>& warn) {
  ConnectionConfig c;
  c.address = settings.address;
  c.token = settings.token;
  c.tls.insecure_skip_verify = settings.skip_tls_verify;

  Fill(c.address, env, "CONSUL_HTTP_ADDR");
  if (c.address.empty()) c.address = kDefaultAddress;
  Fill(c.token, env, "CONSUL_HTTP_TOKEN");
  Fill(c.token_file, env, "CONSUL_HTTP_TOKEN_FILE");
  // A token given directly wins; the file is then never opened.
  if (!c.token.empty()) c.token_file.clear();
  if (BoolVar(env, "CONSUL_HTTP_SSL", warn).value_or(false)) c.scheme = "https";

  Fill(c.tls.server_name, env, "CONSUL_TLS_SERVER_NAME");
  // A server name given as "host:port" names the host only.
  if (size_t colon = c.tls.server_name.rfind(':');
      colon != std::string::npos && c.tls.server_name.find(']') == std::string::npos &&
      c.tls.server_name.find(':') == colon) {
    c.tls.server_name.resize(colon);
  }
  Fill(c.tls.ca_file, env, "CONSUL_CACERT");
  Fill(c.tls.ca_path, env, "CONSUL_CAPATH");
  Fill(c.tls.cert_file, env, "CONSUL_CLIENT_CERT");
  Fill(c.tls.key_file, env, "CONSUL_CLIENT_KEY");
  if (std::optional<bool> verify = BoolVar(env, "CONSUL_HTTP_SSL_VERIFY", warn); verify == false) {
    c.tls.insecure_skip_verify = true;
  }
  Fill(c.namespace_name, env, "CONSUL_NAMESPACE");
  Fill(c.partition, env, "CONSUL_PARTITION");

  c.proxy.http_proxy = FirstOf(env, {"HTTP_PROXY", "http_proxy"});
  c.proxy.https_proxy = FirstOf(env, {"HTTPS_PROXY", "https_proxy"});
  c.proxy.no_proxy = FirstOf(env, {"NO_PROXY", "no_proxy"});
  return c;
}

absl::Status LoadTokenFile(ConnectionConfig& c) {
  if (c.token_file.empty() || !c.token.empty()) return absl::OkStatus();
  constexpr std::string_view kPhrase = "read CONSUL_HTTP_TOKEN_FILE";
  // Read into wiped memory: only the trimmed token itself is kept.
  secret::SecretString content;
  if (absl::Status s = files::ReadSecretFile(c.token_file, kMaxTokenFileSize, content); !s.ok()) {
    return errors::Wrap(s, kPhrase);
  }
  const std::string_view all = content;
  const size_t first = all.find_first_not_of(kWhiteSpace);
  if (first != std::string_view::npos) {
    c.token.assign(all.substr(first, all.find_last_not_of(kWhiteSpace) + 1 - first));
  }
  // A short content sits inside the object, where the allocator does not reach.
  ::explicit_bzero(content.data(), content.size());
  // An empty file would silently mean no token; an agent enforcing ACLs would then refuse with
  // a text that does not point at the file.
  if (c.token.empty()) {
    return errors::Wrap(absl::InvalidArgumentError(c.token_file + ": file holds no token"),
                        kPhrase);
  }
  return absl::OkStatus();
}

}  // namespace kms::consul
