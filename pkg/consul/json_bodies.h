// The JSON the client exchanges with the agent: the registration and deregistration bodies it
// sends, and what it reads from the replies of the data-centre, catalog, health and local
// service queries.
// Stateless; any thread.
#ifndef KMS_PKG_CONSUL_JSON_BODIES_H_
#define KMS_PKG_CONSUL_JSON_BODIES_H_

#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "pkg/consul/records.h"

namespace kms::consul {

// The registration object: "ID", "Name", "Tags", "Port", "Address", "Meta" (each left out when
// empty or zero; "Meta" with its keys ascending), then "Check" (always) and "Checks": null.
// The check object holds "Name", "Interval", "Timeout", "HTTP", "TCP", "Status",
// "TLSSkipVerify" (only when true), "DeregisterCriticalServiceAfter", each left out when empty.
// No "CheckID": the agent names the check "service:<ID>". Invalid UTF-8 is sent as U+FFFD.
std::string RegistrationBody(const Service& service, const HkSettings& check);

// {"Node":<node>,"Datacenter":"","ServiceID":<id>,"CheckID":""}: the empty data centre lets
// the agent use its own.
std::string DeregistrationBody(std::string_view node, std::string_view service_id);

// One check of a health entry, as far as the client reads it.
struct HealthCheck {
  std::string check_id;
  std::string status;
};

// A JSON array of data-centre names.
absl::StatusOr<std::vector<std::string>> ParseDatacenters(std::string_view body);

// A JSON array of catalog entries; "ServiceID", "ServiceName", "Node", "ServiceAddress",
// "ServicePort", "ServiceTags", "ServiceMeta" and "Datacenter" fill the Service fields. Absent
// or null members stay empty; members of another type are an error.
absl::StatusOr<std::vector<Service>> ParseCatalogServices(std::string_view body);

// A JSON array of service health entries; the "Checks" of each, in order.
absl::StatusOr<std::vector<std::vector<HealthCheck>>> ParseHealthEntries(std::string_view body);

// The JSON object of the services an agent holds (its local state), keyed by service ID: of
// each, "ID" (its key when it has none), "Service", "Address" and "Port" fill the Service
// fields of those names; in the object's order. Null reads as none.
absl::StatusOr<std::vector<Service>> ParseAgentServices(std::string_view body);

}  // namespace kms::consul

#endif  // KMS_PKG_CONSUL_JSON_BODIES_H_
