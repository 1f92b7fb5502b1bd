// Test support: a one-line rendering of every Config field, so that tests compare whole
// records and a failure shows the difference. Prints secrets; for tests only.
#ifndef KMS_CONFIGS_CONFIG_TEST_UTIL_H_
#define KMS_CONFIGS_CONFIG_TEST_UTIL_H_

#include <string>

#include "configs/config.h"
#include "fmt/format.h"

namespace kms::configs {

// Renders every field of `s`; an absent TLS section as "none".
inline std::string Dump(const ServerConfig& s) {
  std::string tls = "none";
  if (s.TLS) {
    tls = fmt::format("{{enabled={} ca={} cert={} key={}}}", s.TLS->IsEnabled, s.TLS->CAFile,
                      s.TLS->CertFile, s.TLS->KeyFile);
  }
  return fmt::format("{{host={} port={} tls={}}}", s.Host, s.Port, tls);
}

// Renders every field of `c` except ServiceNodeID, which is random.
inline std::string Dump(const Config& c) {
  return fmt::format(
      "version={} org={} secret={} pepper={} http={} grpc={} log={{level={} write={} path={}}} "
      "consul={{enabled={} addr={} token={} group={} iface={} proto={} endpoint={} rereg={}ns}} "
      "metrics={{enabled={}}}",
      c.ServiceVersion, c.Organization, c.RecordsMasterKeySecret, c.RecordsPepper, Dump(c.HTTP),
      Dump(c.GRPC), static_cast<int>(c.Log.Level), c.Log.WriteToFile, c.Log.FilePath,
      c.Consul.Enabled, c.Consul.AgentHTTPAddr, c.Consul.Token, c.Consul.ServiceGroup,
      c.Consul.ServiceIface, c.Consul.ServiceCheckProtocol, c.Consul.ServiceCheckEndpoint,
      c.Consul.ReRegisterTime.count(), c.Metrics.Enabled);
}

}  // namespace kms::configs

#endif  // KMS_CONFIGS_CONFIG_TEST_UTIL_H_
