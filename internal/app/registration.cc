#include "internal/app/registration.h"

#include <cstdio>
#include <cstdlib>

namespace kms::app {

std::string DeployAt(std::time_t now) {
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof(stamp), "%Y-%m-%dT%H:%M:%S", &local);
  std::string out = stamp;
  long offset = local.tm_gmtoff;
  if (offset == 0) return out + "Z";
  const char sign = offset < 0 ? '-' : '+';
  // Zone offsets stay within a day, so both fields have two digits.
  const int minutes = static_cast<int>(std::labs(offset) / 60 % (24 * 60));
  char zone[8];
  std::snprintf(zone, sizeof(zone), "%c%02d:%02d", sign, minutes / 60, minutes % 60);
  return out + zone;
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
