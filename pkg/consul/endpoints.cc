/*
 * Implements the catalog, health and agent calls. Each call builds a Request from method, path,
 * query map and body, and sends it with the caller's bounds through the shared Transport. A
 * successful reply body goes to the matching parser, so a call fails either with the Transport's
 * status unchanged or with the parser's error. Path parts that callers supply are escaped: service
 * names with EscapePath, and agent service IDs with IdSegment, which also keeps slashes and dot
 * segments inside their one segment.
 */
#include "pkg/consul/endpoints.h"

#include "pkg/consul/query.h"

namespace kms::consul {
namespace {

// `id` as one path segment: nothing in it may reach another path of the agent, so besides what
// EscapePath escapes, "/" becomes %2F and a segment of only dots has them as %2E.
std::string IdSegment(std::string_view id) {
  // Only the exact IDs "." and ".." are rewritten; ".." becomes "%2E%2E", which the agent sees as
  // a literal segment instead of a step up the path.
  if (id == "." || id == "..") return id == "." ? "%2E" : "%2E%2E";
  std::string out;
  // Slashes are replaced after EscapePath has run, so the "%2F" appended here is not escaped a
  // second time.
  for (char c : EscapePath(id)) {
    if (c == '/') {
      out += "%2F";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

absl::StatusOr<std::vector<std::string>> Catalog::Datacenters(const RequestBounds& bounds) const {
  // The Request fields are method, path, query and body, in the order the other calls here fill
  // them.
  absl::StatusOr<std::string> body =
      transport_.Do({"GET", "/v1/catalog/datacenters", {}, {}}, bounds);
  if (!body.ok()) return body.status();
  return ParseDatacenters(*body);
}

absl::StatusOr<std::vector<Service>> Catalog::ServiceInstances(std::string_view name,
                                                               std::string_view tag,
                                                               const QueryOptions& options,
                                                               const RequestBounds& bounds) const {
  // The datacenter comes from the options, while the tag is its own argument; each is added only
  // when not empty, so an empty value sends no parameter at all.
  Request r{"GET", "/v1/catalog/service/" + EscapePath(name), {}, {}};
  if (!options.datacenter.empty()) r.query["dc"] = options.datacenter;
  if (!tag.empty()) r.query["tag"] = std::string(tag);
  absl::StatusOr<std::string> body = transport_.Do(r, bounds);
  if (!body.ok()) return body.status();
  return ParseCatalogServices(*body);
}

absl::Status Catalog::Deregister(std::string_view node, std::string_view service_id,
                                 const RequestBounds& bounds) const {
  // The reply body is dropped; only the Transport's status is returned.
  return transport_
      .Do({"PUT", "/v1/catalog/deregister", {}, DeregistrationBody(node, service_id)}, bounds)
      .status();
}

absl::StatusOr<std::vector<std::vector<HealthCheck>>> Health::ServiceChecks(
    std::string_view name, std::string_view filter, std::string_view datacenter,
    const RequestBounds& bounds) const {
  // "filter" is always sent, even when empty, while "dc" is added only when a datacenter is given.
  Request r{"GET", "/v1/health/service/" + EscapePath(name), {{"filter", std::string(filter)}}, {}};
  if (!datacenter.empty()) r.query["dc"] = std::string(datacenter);
  absl::StatusOr<std::string> body = transport_.Do(r, bounds);
  if (!body.ok()) return body.status();
  return ParseHealthEntries(*body);
}

absl::Status Agent::RegisterService(const Service& service, const HkSettings& check,
                                    const RequestBounds& bounds) const {
  // With replace-existing-checks set, the agent is asked to replace the service's existing checks
  // with the one in the body.
  return transport_
      .Do({"PUT",
           "/v1/agent/service/register",
           {{"replace-existing-checks", "true"}},
           RegistrationBody(service, check)},
          bounds)
      .status();
}

absl::StatusOr<std::vector<Service>> Agent::Services(const RequestBounds& bounds) const {
  absl::StatusOr<std::string> body = transport_.Do({"GET", "/v1/agent/services", {}, {}}, bounds);
  if (!body.ok()) return body.status();
  return ParseAgentServices(*body);
}

absl::Status Agent::DeregisterService(std::string_view service_id,
                                      const RequestBounds& bounds) const {
  // Without this guard the path would end in "/deregister/" with no segment, so the request is
  // refused before anything is sent.
  if (service_id.empty()) return absl::InvalidArgumentError("empty service id");
  return transport_
      .Do({"PUT", "/v1/agent/service/deregister/" + IdSegment(service_id), {}, {}}, bounds)
      .status();
}

}  // namespace kms::consul
