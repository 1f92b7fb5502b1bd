// What this instance registers in Consul: the service record (ID, group, address, gRPC port,
// version tag, metadata) and its HTTP health check that calls the instance probe, and the
// address it registers under. Pure functions of the configuration, the address and the clock
// (RegisteredAddress also reads the interface list); safe from any thread.
#ifndef KMS_INTERNAL_APP_REGISTRATION_H_
#define KMS_INTERNAL_APP_REGISTRATION_H_

#include <ctime>
#include <string>

#include "absl/status/statusor.h"
#include "configs/config.h"
#include "pkg/consul/records.h"

namespace kms::app {

// The registration of one process, made once and reused by every re-registration.
struct Registration {
  consul::Service service;
  consul::HkSettings check;
};

// `now` in the local time zone as "2024-05-01T13:00:00+03:00", with "Z" for a zero offset and
// no fraction of a second.
std::string DeployAt(std::time_t now);

// consul.serviceCheckProtocol "://" address ":" http.port consul.serviceCheckEndpoint
// "?service_node_id=" service_node_id. An IPv6 address goes in square brackets, as a URL needs.
std::string CheckUrl(const configs::Config& config, const std::string& address);

// The address text this instance registers and its check calls. With consul.serviceAddress
// set, that address, which wins over consul.serviceIface (the interface is then not looked at,
// so it may be empty or absent on this host); the value must be a bare host: an IPv4 address,
// an IPv6 address without brackets (registered in its short form), or a DNS name; no port,
// scheme or path. Otherwise the first address of consul.serviceIface. Errors: "check
// ServiceAddress: <quoted value> is not a host: <why>", "resolve address of ServiceIface:
// <cause>".
absl::StatusOr<std::string> RegisteredAddress(const configs::ConsulConfig& consul);

// The record for `config` at `address` (RegisteredAddress), stamped with `now`: tag
// "version-<ServiceVersion>", metadata "version", "organization", "deploy_at", and the check
// "<group> check" starting "passing", with consul.checkInterval, consul.checkTimeout and
// consul.deregisterCriticalServiceAfter as Go duration texts (the defaults give "5s", "1s",
// "1m"); a zero deregisterCriticalServiceAfter leaves the check's removal time empty (never).
Registration MakeRegistration(const configs::Config& config, const std::string& address,
                              std::time_t now);

}  // namespace kms::app

#endif  // KMS_INTERNAL_APP_REGISTRATION_H_
