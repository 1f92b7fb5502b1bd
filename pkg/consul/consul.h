// A client of a Consul agent's HTTP API: register a service instance with one health check,
// keep it registered while removing stale duplicates on the same address and port, list a
// service's instances with the status of each one's own check, remove an instance (through the
// local agent for one it holds, from the catalog for one of another node), and list the data
// centres through a cache. Every decision is taken from a fresh catalog query; the client keeps
// no copy of what it registered.
//
// Why the agent's own endpoint: an agent keeps the services registered through it in its local
// state and, by anti-entropy, puts them back into the catalog at its next sync. A catalog
// removal of such a service reports success and does not hold; only the agent's deregistration
// does.
//
// Usage:
//   std::unique_ptr<Consul> c = consul::New(settings, log.Named("ConsulService"));
//   if (absl::Status s = c->Connect(); !s.ok()) ...;
//   c->RegisterAndRemoveDuplicates({service, check}, std::chrono::seconds(30));
//
// Ownership: the client keeps a reference to the Settings (which must outlive it) and owns its
// HTTP transport, endpoint handles, data-centre cache and re-registration tasks. Its structured
// entries go to the logger handle it is given; the registration loop's three messages go to the
// plain line logger (standard error).
//
// Threads: after Connect every method may be called from any number of threads at once. The
// transport and endpoint handles are not changed after Connect (the transport's deadline is an
// atomic). The data-centre cache is the only shared mutable state: a read-write lock guards the
// list and an atomic holds the time of its last refresh. The logger must never call back into
// the client.
//
// Waits: every registration step, the first and each repetition, ends within
// Settings::registration_step_timeout; StopReRegistration abandons a repetition in flight at once;
// SetDeadline bounds everything else.
#ifndef KMS_PKG_CONSUL_CONSUL_H_
#define KMS_PKG_CONSUL_CONSUL_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "absl/functional/function_ref.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "pkg/consul/endpoints.h"
#include "pkg/consul/environment.h"
#include "pkg/consul/records.h"
#include "pkg/consul/repeating_task.h"
#include "pkg/consul/request_bounds.h"
#include "pkg/consul/transport.h"
#include "pkg/logger/logger.h"

namespace kms::consul {

// What the client reads from its surroundings; tests replace them.
struct Surroundings {
  // The environment Connect completes the settings from.
  EnvLookup env = ProcessEnvironment();
  // Where "could not parse <NAME>" goes; default: the plain line logger.
  std::function<void(std::string_view)> warn;
  // The current Unix time in whole seconds; default: the system clock.
  std::function<int64_t()> unix_now;
  // Told the outcome of every step of RegisterAndRemoveDuplicates, the first and each repeated
  // one, on the thread running it; default: nobody. Must not call back into the client.
  std::function<void(const absl::Status&)> registration_step_done;
};

class Consul {
 public:
  // Prefer New.
  Consul(const Settings& config, logger::Logger log, Surroundings surroundings);
  // Stops the re-registration tasks (waiting for a step in progress).
  ~Consul();
  Consul(const Consul&) = delete;
  Consul& operator=(const Consul&) = delete;

  // Builds the HTTP transport and the endpoint handles from the settings and the environment.
  // Sends nothing: an unreachable agent shows at the first request. Call once, before any other
  // method. Errors: a token file that cannot be read or holds no token (LoadTokenFile),
  // "Unknown protocol scheme: <prefix>", the TLS material's errors (tls_material.h), a token
  // that cannot travel in a header. On failure nothing is kept.
  absl::Status Connect();

  // Registers one instance with its check (PUT /v1/agent/service/register with
  // replace-existing-checks=true).
  absl::Status RegisterService(const ServiceSettings& settings) const;

  // One registration step now: list the instances of the own service, remove every other ID on
  // the own address and port (printing "consul-service-instance deregistered id=<id> " or
  // "consul-service-instance deregister failed id=<id> err=<err> " and going on), and register
  // unless the own ID is listed. When there is one to remove, the step first asks the agent
  // which services it holds (GET /v1/agent/services): those are removed through the agent
  // (a stale entry of an earlier process registered through this same agent), the others from
  // the catalog (entries of other nodes); when the agent cannot tell, each removal fails with
  // that error. Other instances without a health entry do not count (see
  // GetService). The step ends within Settings::registration_step_timeout; past it the request in
  // flight fails with "request deadline exceeded" and so does the step. Its failure is returned
  // and nothing more happens. When `interval` is positive, a task then repeats the step one
  // interval after the end of the last one, printing "error reregister service!! err=<err> "
  // for a failed step, until StopReRegistration or the end of the client. The records are
  // copied for the task.
  absl::Status RegisterAndRemoveDuplicates(const ServiceSettings& settings,
                                           std::chrono::nanoseconds interval);

  // Stops every re-registration task: a step in progress is abandoned at once (its request in
  // flight is cut off; nothing is printed or reported for it), none starts after this returns.
  // Nothing in the client's own flow calls it; an owner that deregisters at shutdown calls it
  // first, so a late step can neither register the instance again nor hold the shutdown.
  void StopReRegistration();

  // Bounds every request of the client from now on, those in flight included: none lasts past
  // `deadline`; it fails with "request deadline exceeded". For a shutdown that must end even
  // when the agent stopped answering. A later call replaces the deadline. No effect before
  // Connect.
  void SetDeadline(std::chrono::steady_clock::time_point deadline);

  // The instances of service `name` (with `tag` when not empty), each with the status of its
  // own check (GetValidCheck). With allow_scrape_all_data_centers the catalog query runs per cached
  // data centre: a failing one writes the warn entry "Catalog.Service err: <err>" and is
  // skipped; all failing is "all dcs has errors [<err> <err> ...]". An instance without a health
  // entry (registered without a check, or gone between the catalog and the health query) is
  // left out with the debug entry "health check not found for service <name>:<id>, skipped";
  // only instance `own_id`, when given, is then listed with an empty health. Any other failing
  // health lookup fails the whole call.
  absl::StatusOr<std::vector<CatalogService>> GetService(std::string_view name,
                                                         std::string_view tag,
                                                         const QueryOptions* options = nullptr,
                                                         std::string_view own_id = {});

  // The status of check "service:<id>" in the first health entry of instance `id` (the last
  // such check wins; empty when none). No entry: "health check not found for service
  // <name>:<id>". An ID that no filter literal can hold is refused and never sent.
  absl::StatusOr<std::string> GetValidCheck(std::string_view name, std::string_view id);

  // Removes one instance from the catalog (PUT /v1/catalog/deregister). For an instance of
  // another node; one the local agent holds comes back at the agent's next sync.
  absl::Status DeregisterService(std::string_view node, std::string_view id) const;

  // Removes instance `id` that was registered through this agent (PUT
  // /v1/agent/service/deregister/<id>): the agent drops it from its local state and the
  // catalog, so it stays gone. An ID the agent does not hold fails (newer agents answer 404).
  absl::Status DeregisterLocalService(std::string_view id) const;

  // A copy of the cached data-centre names, fetched first when the cache is older than the
  // whole seconds of DatacenterListUpdateInterval. A failed fetch keeps the cache and fails with
  // "consul catalog.Datacenters query err: <err>".
  absl::StatusOr<std::vector<std::string>> AvailableDataCenters();

  // The transport, for inspection by tests; null before Connect.
  const Transport* transport() const { return client_.get(); }

 private:
  // Swaps the cached list in under the write lock, stamps the time, writes the debug entry
  // "availableDataCenters updated: [a b]".
  void SetAvailableDataCenters(std::vector<std::string> list);
  // A re-registration task with the interrupt that abandons its step in flight.
  struct ReRegistration {
    std::unique_ptr<Interrupt> stop;
    std::unique_ptr<RepeatingTask> task;
  };

  // One registration step on copies or on the caller's records, bounded by
  // registration_step_timeout and `stop` (may be null); reported to registration_step_done unless
  // `stop` cut it off.
  absl::Status RegistrationStep(const Service& service, const HkSettings& check, Interrupt* stop);
  // The step itself.
  absl::Status RegistrationStepOnce(const Service& service, const HkSettings& check,
                                    const RequestBounds& bounds);
  // Removes the stale duplicates `stale` within `bounds`, each through the endpoint that makes
  // it stay gone, printing each outcome. Fails only when the bounds are spent.
  absl::Status RemoveStale(const std::vector<const CatalogService*>& stale,
                           const RequestBounds& bounds);
  // The operations with the bounds of their requests.
  // `keep_unchecked` says which instances without a health entry are still listed (with an
  // empty health) instead of skipped.
  absl::StatusOr<std::vector<CatalogService>> GetServiceWithin(
      std::string_view name, std::string_view tag, const QueryOptions* options,
      absl::FunctionRef<bool(const Service&)> keep_unchecked, const RequestBounds& bounds);
  absl::StatusOr<std::string> GetValidCheckWithin(std::string_view name, std::string_view id,
                                                  const RequestBounds& bounds);
  absl::StatusOr<std::vector<std::string>> AvailableDataCentersWithin(const RequestBounds& bounds);
  absl::Status Connected() const;

  const Settings& config_;
  logger::Logger logger_;
  Surroundings surroundings_;
  std::unique_ptr<Transport> client_;
  std::unique_ptr<Catalog> catalog_;
  std::unique_ptr<Health> health_;
  std::unique_ptr<Agent> agent_;

  std::atomic<int64_t> data_centers_list_last_update_at_{0};
  std::shared_mutex available_data_centers_lock_;
  std::vector<std::string> available_data_centers_;  // guarded by available_data_centers_lock_

  std::mutex tasks_mu_;
  std::vector<ReRegistration> tasks_;  // guarded by tasks_mu_
};

// An unconnected client with an empty data-centre list and a zero timestamp. `config` must
// outlive the client.
std::unique_ptr<Consul> New(const Settings& config, logger::Logger log,
                            Surroundings surroundings = {});

// Every step of Connect that opens no socket and builds nothing, for checking settings before
// they are used: the settings completed from the environment, the token file, the TLS material,
// the address's scheme. The same errors as Connect; keeps nothing.
absl::Status CheckConnection(const Settings& config, Surroundings surroundings = {});

}  // namespace kms::consul

#endif  // KMS_PKG_CONSUL_CONSUL_H_
