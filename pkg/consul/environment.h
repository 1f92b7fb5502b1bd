// The connection settings the client actually uses: the caller's Settings, completed from the
// CONSUL_* environment variables and the usual proxy variables where the Settings leave a value
// empty or false, and the token from the file CONSUL_HTTP_TOKEN_FILE names when no other source
// gives one. Stateless functions; the environment is read through a lookup the caller hands in,
// so tests need not touch the process environment.
#ifndef KMS_PKG_CONSUL_ENVIRONMENT_H_
#define KMS_PKG_CONSUL_ENVIRONMENT_H_

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "pkg/consul/records.h"

namespace kms::consul {

// TLS client settings towards the agent; used whenever the scheme is https.
struct TlsSettings {
  std::string server_name;            // name expected in the agent's certificate; empty: its host
  std::string ca_file;                // PEM CA certificates; preferred over ca_path
  std::string ca_path;                // directory whose every file holds PEM CA certificates
  std::string cert_file;              // client certificate, given together with key_file
  std::string key_file;               // its private key
  bool insecure_skip_verify = false;  // do not verify the agent's certificate
};

// Proxies from the environment (upper-case names first, then lower-case).
struct ProxySettings {
  std::string http_proxy;   // HTTP_PROXY / http_proxy
  std::string https_proxy;  // HTTPS_PROXY / https_proxy
  std::string no_proxy;     // NO_PROXY / no_proxy: hosts reached directly
};

// The completed settings. `address` may still carry a "scheme://" prefix; Connect splits it.
struct ConnectionConfig {
  std::string address;
  std::string scheme = "http";
  std::string token;
  // CONSUL_HTTP_TOKEN_FILE, kept only while `token` is empty; LoadTokenFile reads it.
  std::string token_file;
  TlsSettings tls;
  std::string namespace_name;  // sent as "ns" with every request when not empty
  std::string partition;       // sent as "partition" with every request when not empty
  ProxySettings proxy;
};

// Returns the value of an environment variable, or nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// A lookup over the process environment (getenv).
EnvLookup ProcessEnvironment();

// Settings first, then the environment for every value still empty or false. Without any
// variable: plain http to 127.0.0.1:8500 without a token. A boolean variable takes the
// spellings of text::ParseBool; holding another value, it calls `warn` with "could not parse
// <NAME>" and changes nothing. Variables set to the empty text count as unset.
ConnectionConfig ResolveConnectionConfig(const Settings& settings, const EnvLookup& env,
                                         const std::function<void(std::string_view)>& warn);

// The most a token file may hold: a token is a 36-character UUID, so anything near this bound
// is some other file named by mistake.
inline constexpr std::size_t kMaxTokenFileSize = 4096;

// When `c.token_file` is set (and so `c.token` empty), reads the file and sets `c.token` to its
// content without surrounding white space. Errors, which never show the content: "read
// CONSUL_HTTP_TOKEN_FILE: " followed by the read error ("open PATH: no such file or
// directory", "read PATH: file too large") or "PATH: file holds no token" for a file of white
// space only. On error `c.token` stays empty.
absl::Status LoadTokenFile(ConnectionConfig& c);

}  // namespace kms::consul

#endif  // KMS_PKG_CONSUL_ENVIRONMENT_H_
