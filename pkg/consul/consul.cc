/*
 * Wraps a Consul client whose queries all need Connect first. Planning resolves the settings,
 * loads the token and TLS material and splits the address into scheme, host and optional unix
 * socket; Connect then opens the transport and builds the agent, catalog and health clients over
 * it. Queries ask one data centre, or, when scraping all is allowed, walk the cached data centre
 * list and log each failing centre. Service lookups attach each instance's own check status. The
 * data centre list is shared: readers copy it under a shared lock, and a refresh replaces it and
 * its timestamp under an exclusive one.
 */
#include "pkg/consul/consul.h"

#include <utility>

#include "pkg/consul/query.h"
#include "pkg/consul/tls_material.h"
#include "pkg/linelog/linelog.h"

namespace kms::consul {
namespace {

// Only the message is kept, so per-data-centre failures are collected and joined as text.
std::string StatusText(const absl::Status& s) { return std::string(s.message()); }

// The warning sink used when none is supplied: the message as one plain log line.
void PlainLineWarning(std::string_view message) { linelog::Print(message); }

// What Connect builds the transport from.
struct ConnectionPlan {
  // Filled in order by PlanConnection; Connect moves the TLS material into the transport.
  ConnectionConfig config;
  ClientTlsMaterial tls;
  Target target;
};

// Connect's steps up to the transport: nothing is opened or built.
absl::StatusOr<ConnectionPlan> PlanConnection(const Settings& settings,
                                              const Surroundings& surroundings) {
  ConnectionPlan plan;
  ConnectionConfig& cc = plan.config;
  cc = ResolveConnectionConfig(settings, surroundings.env, surroundings.warn);
  // A token file failure stops planning before any TLS file is read.
  if (absl::Status s = LoadTokenFile(cc); !s.ok()) return s;
  // The TLS material is read whatever the scheme, so a bad file shows now.
  absl::StatusOr<ClientTlsMaterial> tls = LoadClientTlsMaterial(cc.tls);
  if (!tls.ok()) return tls.status();
  plan.tls = *std::move(tls);

  Target& target = plan.target;
  target.scheme = cc.scheme;
  target.address = cc.address;
  // An address with a scheme prefix is split. For prefix https the target scheme becomes https,
  // for unix the remainder is also the socket path, http keeps the configured scheme, and any
  // other prefix, such as ftp, is refused. Without a prefix the address and scheme pass through
  // unchanged.
  if (size_t sep = cc.address.find("://"); sep != std::string::npos) {
    const std::string prefix = cc.address.substr(0, sep);
    target.address = cc.address.substr(sep + 3);
    if (prefix == "https") {
      target.scheme = "https";
    } else if (prefix == "unix") {
      target.unix_socket = target.address;
    } else if (prefix != "http") {
      return absl::InvalidArgumentError("Unknown protocol scheme: " + prefix);
    }
  }
  return plan;
}

}  // namespace

std::unique_ptr<Consul> New(const Settings& config, logger::Logger log, Surroundings surroundings) {
  return std::make_unique<Consul>(config, std::move(log), std::move(surroundings));
}

Consul::Consul(const Settings& config, logger::Logger log, Surroundings surroundings)
    : config_(config), logger_(std::move(log)), surroundings_(std::move(surroundings)) {
  // Missing hooks get defaults, so later code calls them without checking. unix_now defaults to
  // wall-clock seconds since the epoch, which the data centre cache ages against.
  if (!surroundings_.env) surroundings_.env = ProcessEnvironment();
  if (!surroundings_.warn) {
    surroundings_.warn = PlainLineWarning;
  }
  if (!surroundings_.unix_now) {
    surroundings_.unix_now = [] {
      return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count());
    };
  }
}

Consul::~Consul() { StopReRegistration(); }

void Consul::SetDeadline(std::chrono::steady_clock::time_point deadline) {
  // Before Connect there is no transport, and the deadline is dropped.
  if (client_ != nullptr) client_->SetDeadline(deadline);
}

absl::Status CheckConnection(const Settings& config, Surroundings surroundings) {
  // Gives env and warn the same defaults as the constructor, then runs the planning Connect runs,
  // so configuration and file errors surface without opening anything.
  if (!surroundings.env) surroundings.env = ProcessEnvironment();
  if (!surroundings.warn) surroundings.warn = PlainLineWarning;
  return PlanConnection(config, surroundings).status();
}

absl::Status Consul::Connect() {
  absl::StatusOr<ConnectionPlan> plan = PlanConnection(config_, surroundings_);
  if (!plan.ok()) return plan.status();
  absl::StatusOr<std::unique_ptr<Transport>> transport =
      Transport::New(plan->config, plan->target, std::move(plan->tls));
  if (!transport.ok()) return transport.status();
  client_ = *std::move(transport);
  // The three clients are built over the transport just stored; Connected checks only client_, so
  // these are set whenever it is.
  agent_ = std::make_unique<Agent>(*client_);
  catalog_ = std::make_unique<Catalog>(*client_);
  health_ = std::make_unique<Health>(*client_);
  return absl::OkStatus();
}

absl::Status Consul::Connected() const {
  if (client_ == nullptr) return absl::FailedPreconditionError("consul client is not connected");
  return absl::OkStatus();
}

absl::Status Consul::RegisterService(const ServiceSettings& settings) const {
  if (absl::Status s = Connected(); !s.ok()) return s;
  return agent_->RegisterService(settings.service, settings.health_check);
}

absl::StatusOr<std::vector<CatalogService>> Consul::GetService(std::string_view name,
                                                               std::string_view tag,
                                                               const QueryOptions* options,
                                                               std::string_view own_id) {
  // An unchecked entry is kept only when own_id is non-empty and equals its id, so a caller still
  // finds its own instance while its check is missing; other unchecked entries are dropped.
  return GetServiceWithin(name, tag, options,
                          [own_id](const Service& s) { return !own_id.empty() && s.id == own_id; },
                          {});
}

absl::StatusOr<std::vector<CatalogService>> Consul::GetServiceWithin(
    std::string_view name, std::string_view tag, const QueryOptions* options,
    absl::FunctionRef<bool(const Service&)> keep_unchecked, const RequestBounds& bounds) {
  if (absl::Status s = Connected(); !s.ok()) return s;
  // A copy, so setting datacenter for each centre never changes the caller's options.
  QueryOptions opts = options != nullptr ? *options : QueryOptions{};
  std::vector<Service> found;
  if (config_.allow_scrape_all_data_centers) {
    absl::StatusOr<std::vector<std::string>> dcs = AvailableDataCentersWithin(bounds);
    if (!dcs.ok()) return dcs.status();
    std::vector<std::string> failures;
    for (const std::string& dc : *dcs) {
      opts.datacenter = dc;
      absl::StatusOr<std::vector<Service>> part =
          catalog_->ServiceInstances(name, tag, opts, bounds);
      if (!part.ok()) {
        failures.push_back(StatusText(part.status()));
        logger_.Warnf("Catalog.Service err: {}", failures.back());
        continue;
      }
      for (Service& s : *part) found.push_back(std::move(s));
    }
    // The call fails only when every data centre failed. With some successes their results are
    // used, and an empty data centre list gives no entries and no error.
    if (!failures.empty() && failures.size() == dcs->size()) {
      return absl::UnavailableError("all dcs has errors " + FormatList(failures));
    }
  } else {
    absl::StatusOr<std::vector<Service>> all = catalog_->ServiceInstances(name, tag, opts, bounds);
    if (!all.ok()) return all.status();
    found = *std::move(all);
  }

  std::vector<CatalogService> out;
  out.reserve(found.size());
  for (Service& s : found) {
    // Each instance's own check is looked up with the same bounds; any error other than NotFound
    // fails the whole lookup.
    absl::StatusOr<std::string> health = GetValidCheckWithin(s.name, s.id, bounds);
    if (absl::IsNotFound(health.status())) {
      // An entry without a check of its own says nothing about this caller: one registered by
      // hand, or one removed since the catalog query (a rolling restart), must not fail it.
      if (!keep_unchecked(s)) {
        logger_.Debugf("{}, skipped", StatusText(health.status()));
        continue;
      }
      // A kept unchecked entry carries an empty health status.
      health = std::string();
    }
    if (!health.ok()) return health.status();
    CatalogService entry;
    // The Service part is moved in through a base-class reference, leaving entry.health to be set
    // after.
    static_cast<Service&>(entry) = std::move(s);
    entry.health = *std::move(health);
    out.push_back(std::move(entry));
  }
  return out;
}

absl::StatusOr<std::string> Consul::GetValidCheck(std::string_view name, std::string_view id) {
  return GetValidCheckWithin(name, id, {});
}

absl::StatusOr<std::string> Consul::GetValidCheckWithin(std::string_view name, std::string_view id,
                                                        const RequestBounds& bounds) {
  if (absl::Status s = Connected(); !s.ok()) return s;
  // The filter is built from the id before any query, so an id it rejects fails without network
  // traffic.
  absl::StatusOr<std::string> filter = ServiceIDFilter(id);
  if (!filter.ok()) return filter.status();
  std::vector<std::vector<HealthCheck>> entries;
  if (config_.allow_scrape_all_data_centers) {
    absl::StatusOr<std::vector<std::string>> dcs = AvailableDataCentersWithin(bounds);
    if (!dcs.ok()) return dcs.status();
    for (const std::string& dc : *dcs) {
      auto part = health_->ServiceChecks(name, *filter, dc, bounds);
      // A failing data centre is logged and skipped here even when all fail; then no entries
      // remain and the result is NotFound.
      if (!part.ok()) {
        logger_.Warnf("Catalog.Service err: {}", StatusText(part.status()));
        continue;
      }
      for (auto& e : *part) entries.push_back(std::move(e));
    }
  } else {
    auto all = health_->ServiceChecks(name, *filter, "", bounds);
    if (!all.ok()) return all.status();
    entries = *std::move(all);
  }
  if (entries.empty()) {
    return absl::NotFoundError("health check not found for service " + std::string(name) + ":" +
                               std::string(id));
  }
  // Only the first entry's checks are scanned for the one with id "service:" plus id; for web-1
  // that is service:web-1. The last match wins, and when none matches the result is OK with an
  // empty string.
  const std::string own = "service:" + std::string(id);
  std::string status;
  for (const HealthCheck& c : entries.front()) {
    if (c.check_id == own) status = c.status;
  }
  return status;
}

absl::Status Consul::DeregisterService(std::string_view node, std::string_view id) const {
  if (absl::Status s = Connected(); !s.ok()) return s;
  return catalog_->Deregister(node, id);
}

absl::Status Consul::DeregisterLocalService(std::string_view id) const {
  if (absl::Status s = Connected(); !s.ok()) return s;
  return agent_->DeregisterService(id);
}

absl::StatusOr<std::vector<std::string>> Consul::AvailableDataCenters() {
  return AvailableDataCentersWithin({});
}

absl::StatusOr<std::vector<std::string>> Consul::AvailableDataCentersWithin(
    const RequestBounds& bounds) {
  if (absl::Status s = Connected(); !s.ok()) return s;
  // The list is refreshed when it is older than the interval, in whole seconds: with a 30 s
  // interval, a list stamped at 100 is refetched at 131 but served from cache at 130. A failed
  // refresh keeps the status code and prefixes the message.
  const int64_t interval =
      std::chrono::duration_cast<std::chrono::seconds>(config_.datacenter_list_update_interval)
          .count();
  const int64_t age = surroundings_.unix_now() - data_centers_list_last_update_at_.load();
  if (interval < age) {
    absl::StatusOr<std::vector<std::string>> fetched = catalog_->Datacenters(bounds);
    if (!fetched.ok()) {
      return absl::Status(fetched.status().code(),
                          "consul catalog.Datacenters query err: " + StatusText(fetched.status()));
    }
    SetAvailableDataCenters(*std::move(fetched));
  }
  // Readers copy the list under a shared lock, so they never see it half replaced.
  std::shared_lock<std::shared_mutex> lock(available_data_centers_lock_);
  return available_data_centers_;
}

void Consul::SetAvailableDataCenters(std::vector<std::string> list) {
  // The list and its timestamp change together under the exclusive lock.
  std::unique_lock<std::shared_mutex> lock(available_data_centers_lock_);
  available_data_centers_ = std::move(list);
  data_centers_list_last_update_at_.store(surroundings_.unix_now());
  logger_.Debugf("availableDataCenters updated: {}", FormatList(available_data_centers_));
}

}  // namespace kms::consul
