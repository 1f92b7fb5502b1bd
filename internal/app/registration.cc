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
  return config.consul.service_check_protocol + "://" + (ipv6 ? "[" + address + "]" : address) +
         ":" + std::to_string(config.http.port) + config.consul.service_check_endpoint +
         "?service_node_id=" + config.service_node_id;
}

Registration MakeRegistration(const configs::Config& config, const std::string& address,
                              std::time_t now) {
  Registration r;
  r.service.id = config.service_node_id;
  r.service.name = config.consul.service_group;
  r.service.address = address;
  r.service.port = config.grpc.port;
  r.service.tags = {"version-" + config.service_version};
  r.service.meta = {{"version", config.service_version},
                    {"organization", config.organization},
                    {"deploy_at", DeployAt(now)}};
  r.check.name = config.consul.service_group + " check";
  r.check.http = CheckURL(config, address);
  r.check.timeout = "1s";
  r.check.interval = "5s";
  r.check.deregister_after = "1m";
  r.check.skip_tls_verify = false;
  r.check.status = "passing";
  return r;
}

}  // namespace kms::app
