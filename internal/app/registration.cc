#include "internal/app/registration.h"

#include "pkg/timefmt/local_time.h"

namespace kms::app {

std::string DeployAt(std::time_t now) {
  std::tm local{};
  ::localtime_r(&now, &local);
  std::string out;
  timefmt::AppendLocalTime(local, 0, timefmt::kRFC3339, out);
  return out;
}

std::string CheckURL(const configs::Config& config, const std::string& address) {
  const bool ipv6 = address.find(':') != std::string::npos;
  return config.Consul.ServiceCheckProtocol + "://" + (ipv6 ? "[" + address + "]" : address) + ":" +
         std::to_string(config.HTTP.Port) + config.Consul.ServiceCheckEndpoint +
         "?service_node_id=" + config.ServiceNodeID;
}

Registration MakeRegistration(const configs::Config& config, const std::string& address,
                              std::time_t now) {
  Registration r;
  r.Service.ID = config.ServiceNodeID;
  r.Service.Name = config.Consul.ServiceGroup;
  r.Service.Address = address;
  r.Service.Port = config.GRPC.Port;
  r.Service.Tags = {"version-" + config.ServiceVersion};
  r.Service.Meta = {{"version", config.ServiceVersion},
                    {"organization", config.Organization},
                    {"deploy_at", DeployAt(now)}};
  r.Check.Name = config.Consul.ServiceGroup + " check";
  r.Check.HTTP = CheckURL(config, address);
  r.Check.Timeout = "1s";
  r.Check.Interval = "5s";
  r.Check.DeregisterAfter = "1m";
  r.Check.SkipTLSVerify = false;
  r.Check.Status = "passing";
  return r;
}

}  // namespace kms::app
