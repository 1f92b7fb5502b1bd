// What this instance registers in Consul: the service record (ID, group, interface address, gRPC
// port, version tag, metadata) and its HTTP health check that calls the instance probe.
// Pure functions of the configuration, the address and the clock; safe from any thread.
#ifndef KMS_INTERNAL_APP_REGISTRATION_H_
#define KMS_INTERNAL_APP_REGISTRATION_H_

#include <ctime>
#include <string>

#include "configs/config.h"
#include "pkg/consul/records.h"

namespace kms::app {

// The registration of one process, made once and reused by every re-registration.
struct Registration {
  consul::Service service;
  consul::HKSettings check;
};

// `now` in the local time zone as "2024-05-01T13:00:00+03:00", with "Z" for a zero offset and
// no fraction of a second.
std::string DeployAt(std::time_t now);

// consul.serviceCheckProtocol "://" address ":" http.port consul.serviceCheckEndpoint
// "?service_node_id=" service_node_id. An IPv6 address goes in square brackets, as a URL needs.
std::string CheckURL(const configs::Config& config, const std::string& address);

// The record for `config` at `address` (the text form of the interface address), stamped with
// `now`: tag "version-<ServiceVersion>", metadata "version", "organization", "deploy_at", and
// the check "<group> check" with timeout 1s, interval 5s, removal after 1m critical, starting
// "passing".
Registration MakeRegistration(const configs::Config& config, const std::string& address,
                              std::time_t now);

}  // namespace kms::app

#endif  // KMS_INTERNAL_APP_REGISTRATION_H_
