// Handles of the three groups of agent endpoints the client calls, over one Transport: the
// catalog (data centres, instances of a service, deregistration), health (an instance's checks)
// and the agent (its local services: registration, listing, deregistration). Each call is one
// request within the given bounds; nothing is retried or cached.
// Immutable after construction and safe for concurrent calls; the Transport must outlive them.
#ifndef KMS_PKG_CONSUL_ENDPOINTS_H_
#define KMS_PKG_CONSUL_ENDPOINTS_H_

#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "pkg/consul/json_bodies.h"
#include "pkg/consul/records.h"
#include "pkg/consul/request_bounds.h"
#include "pkg/consul/transport.h"

namespace kms::consul {

class Catalog {
 public:
  explicit Catalog(const Transport& transport) : transport_(transport) {}
  // GET /v1/catalog/datacenters.
  absl::StatusOr<std::vector<std::string>> Datacenters(const RequestBounds& bounds = {}) const;
  // GET /v1/catalog/service/<name> with "dc" (when options name one) and "tag" (when given).
  absl::StatusOr<std::vector<Service>> ServiceInstances(std::string_view name, std::string_view tag,
                                                        const QueryOptions& options,
                                                        const RequestBounds& bounds = {}) const;
  // PUT /v1/catalog/deregister with the deregistration object.
  absl::Status Deregister(std::string_view node, std::string_view service_id,
                          const RequestBounds& bounds = {}) const;

 private:
  const Transport& transport_;
};

class Health {
 public:
  explicit Health(const Transport& transport) : transport_(transport) {}
  // GET /v1/health/service/<name> with "filter" and, when not empty, "dc".
  absl::StatusOr<std::vector<std::vector<HealthCheck>>> ServiceChecks(
      std::string_view name, std::string_view filter, std::string_view datacenter,
      const RequestBounds& bounds = {}) const;

 private:
  const Transport& transport_;
};

class Agent {
 public:
  explicit Agent(const Transport& transport) : transport_(transport) {}
  // PUT /v1/agent/service/register?replace-existing-checks=true with the registration object.
  absl::Status RegisterService(const Service& service, const HkSettings& check,
                               const RequestBounds& bounds = {}) const;
  // GET /v1/agent/services: the services the agent holds in its local state, the ones its
  // anti-entropy keeps in the catalog (ID, name, address and port of each).
  absl::StatusOr<std::vector<Service>> Services(const RequestBounds& bounds = {}) const;
  // PUT /v1/agent/service/deregister/<id>: the agent drops the service from its local state and
  // the catalog. The ID travels as one path segment; an empty one is refused unsent.
  absl::Status DeregisterService(std::string_view service_id,
                                 const RequestBounds& bounds = {}) const;

 private:
  const Transport& transport_;
};

}  // namespace kms::consul

#endif  // KMS_PKG_CONSUL_ENDPOINTS_H_
