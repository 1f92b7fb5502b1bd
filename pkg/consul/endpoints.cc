#include "pkg/consul/endpoints.h"

#include "pkg/consul/query.h"

namespace kms::consul {

absl::StatusOr<std::vector<std::string>> Catalog::Datacenters(const RequestBounds& bounds) const {
  absl::StatusOr<std::string> body =
      transport_.Do({"GET", "/v1/catalog/datacenters", {}, {}}, bounds);
  if (!body.ok()) return body.status();
  return ParseDatacenters(*body);
}

absl::StatusOr<std::vector<Service>> Catalog::ServiceInstances(std::string_view name,
                                                               std::string_view tag,
                                                               const QueryOptions& options,
                                                               const RequestBounds& bounds) const {
  Request r{"GET", "/v1/catalog/service/" + EscapePath(name), {}, {}};
  if (!options.datacenter.empty()) r.query["dc"] = options.datacenter;
  if (!tag.empty()) r.query["tag"] = std::string(tag);
  absl::StatusOr<std::string> body = transport_.Do(r, bounds);
  if (!body.ok()) return body.status();
  return ParseCatalogServices(*body);
}

absl::Status Catalog::Deregister(std::string_view node, std::string_view service_id,
                                 const RequestBounds& bounds) const {
  return transport_
      .Do({"PUT", "/v1/catalog/deregister", {}, DeregistrationBody(node, service_id)}, bounds)
      .status();
}

absl::StatusOr<std::vector<std::vector<HealthCheck>>> Health::ServiceChecks(
    std::string_view name, std::string_view filter, std::string_view datacenter,
    const RequestBounds& bounds) const {
  Request r{"GET", "/v1/health/service/" + EscapePath(name), {{"filter", std::string(filter)}}, {}};
  if (!datacenter.empty()) r.query["dc"] = std::string(datacenter);
  absl::StatusOr<std::string> body = transport_.Do(r, bounds);
  if (!body.ok()) return body.status();
  return ParseHealthEntries(*body);
}

absl::Status Agent::RegisterService(const Service& service, const HkSettings& check,
                                    const RequestBounds& bounds) const {
  return transport_
      .Do({"PUT",
           "/v1/agent/service/register",
           {{"replace-existing-checks", "true"}},
           RegistrationBody(service, check)},
          bounds)
      .status();
}

}  // namespace kms::consul
