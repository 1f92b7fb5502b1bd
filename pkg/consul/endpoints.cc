#include "pkg/consul/endpoints.h"

#include "pkg/consul/query.h"

namespace kms::consul {

absl::StatusOr<std::vector<std::string>> Catalog::Datacenters() const {
  absl::StatusOr<std::string> body = transport_.Do({"GET", "/v1/catalog/datacenters", {}, {}});
  if (!body.ok()) return body.status();
  return ParseDatacenters(*body);
}

absl::StatusOr<std::vector<Service>> Catalog::ServiceInstances(std::string_view name,
                                                               std::string_view tag,
                                                               const QueryOptions& options) const {
  Request r{"GET", "/v1/catalog/service/" + EscapePath(name), {}, {}};
  if (!options.Datacenter.empty()) r.Query["dc"] = options.Datacenter;
  if (!tag.empty()) r.Query["tag"] = std::string(tag);
  absl::StatusOr<std::string> body = transport_.Do(r);
  if (!body.ok()) return body.status();
  return ParseCatalogServices(*body);
}

absl::Status Catalog::Deregister(std::string_view node, std::string_view service_id) const {
  return transport_.Do({"PUT", "/v1/catalog/deregister", {}, DeregistrationBody(node, service_id)})
      .status();
}

absl::StatusOr<std::vector<std::vector<HealthCheck>>> Health::ServiceChecks(
    std::string_view name, std::string_view filter, std::string_view datacenter) const {
  Request r{"GET", "/v1/health/service/" + EscapePath(name), {{"filter", std::string(filter)}}, {}};
  if (!datacenter.empty()) r.Query["dc"] = std::string(datacenter);
  absl::StatusOr<std::string> body = transport_.Do(r);
  if (!body.ok()) return body.status();
  return ParseHealthEntries(*body);
}

absl::Status Agent::RegisterService(const Service& service, const HKSettings& check) const {
  return transport_
      .Do({"PUT",
           "/v1/agent/service/register",
           {{"replace-existing-checks", "true"}},
           RegistrationBody(service, check)})
      .status();
}

}  // namespace kms::consul
