// The registration step and its repetition (methods of Consul declared in consul.h).
#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "pkg/consul/consul.h"
#include "pkg/linelog/linelog.h"

namespace kms::consul {
namespace {

std::string StatusText(const absl::Status& s) { return std::string(s.message()); }

}  // namespace

absl::Status Consul::RegistrationStep(const Service& service, const HkSettings& check,
                                      Interrupt* stop) {
  // Far beyond any sensible step, and small enough that "now + timeout" cannot overflow.
  constexpr std::chrono::nanoseconds kLongestStep = std::chrono::hours(24 * 365);
  RequestBounds bounds;
  bounds.deadline =
      std::chrono::steady_clock::now() + std::min(config_.registration_step_timeout, kLongestStep);
  bounds.stop = stop;
  absl::Status s = RegistrationStepOnce(service, check, bounds);
  // A step abandoned for a shutdown neither failed nor succeeded.
  if (stop != nullptr && stop->Tripped()) return s;
  if (surroundings_.registration_step_done) surroundings_.registration_step_done(s);
  return s;
}

absl::Status Consul::RegistrationStepOnce(const Service& service, const HkSettings& check,
                                          const RequestBounds& bounds) {
  absl::StatusOr<std::vector<CatalogService>> instances = GetServiceWithin(
      service.name, "", nullptr,
      [&service](const Service& s) {
        // The own entry, and entries claiming its address and port: those are removed as
        // stale duplicates whether or not they have a check.
        return s.id == service.id || (s.address == service.address && s.port == service.port);
      },
      bounds);
  if (!instances.ok()) return instances.status();
  bool present = false;
  // Other processes on this address and port are gone: this one serves it now.
  std::vector<const CatalogService*> stale;
  for (const CatalogService& other : *instances) {
    if (other.id == service.id) {
      present = true;
    } else if (other.address == service.address && other.port == service.port) {
      stale.push_back(&other);
    }
  }
  if (!stale.empty()) {
    if (absl::Status s = RemoveStale(stale, bounds); !s.ok()) return s;
  }
  if (present) return absl::OkStatus();
  if (absl::Status s = Connected(); !s.ok()) return s;
  return agent_->RegisterService(service, check, bounds);
}

absl::Status Consul::RemoveStale(const std::vector<const CatalogService*>& stale,
                                 const RequestBounds& bounds) {
  // An entry the agent holds would come back at its next sync if only the catalog lost it. The
  // agent's own list says which: a service it holds with the entry's ID, name, address and port
  // is that entry (its copy in the catalog), so no node name has to be known, which would take
  // agent:read, a right registering does not need. Anything else the agent does not keep (an
  // entry of another node) goes from the catalog.
  const absl::StatusOr<std::vector<Service>> held = agent_->Services(bounds);
  for (const CatalogService* other : stale) {
    absl::Status s = held.status();
    if (held.ok()) {
      const bool local = std::any_of(held->begin(), held->end(), [other](const Service& h) {
        return h.id == other->id && h.name == other->name && h.address == other->address &&
               h.port == other->port;
      });
      s = local ? agent_->DeregisterService(other->id, bounds)
                : catalog_->Deregister(other->node, other->id, bounds);
    }
    if (s.ok()) {
      linelog::Printf("consul-service-instance deregistered id={} \n", other->id);
    } else if (bounds.Spent()) {
      // Out of time (or stopped): the rest of the step could only fail the same way.
      return s;
    } else {
      linelog::Printf("consul-service-instance deregister failed id={} err={} \n", other->id,
                      StatusText(s));
    }
  }
  return absl::OkStatus();
}

absl::Status Consul::RegisterAndRemoveDuplicates(const ServiceSettings& settings,
                                                 std::chrono::nanoseconds interval) {
  if (absl::Status s = RegistrationStep(settings.service, settings.health_check, nullptr);
      !s.ok()) {
    return s;
  }
  if (interval <= std::chrono::nanoseconds::zero()) return absl::OkStatus();
  // The task owns copies, so it never reads records the caller has since dropped.
  auto records = std::make_shared<const std::pair<Service, HkSettings>>(settings.service,
                                                                        settings.health_check);
  auto stop = std::make_unique<Interrupt>();
  absl::StatusOr<std::unique_ptr<RepeatingTask>> task =
      RepeatingTask::Start(interval, [this, records, stop = stop.get()] {
        absl::Status s = RegistrationStep(records->first, records->second, stop);
        if (!s.ok() && !stop->Tripped()) {
          linelog::Printf("error reregister service!! err={} \n", StatusText(s));
        }
      });
  if (!task.ok()) return task.status();
  std::lock_guard<std::mutex> lock(tasks_mu_);
  tasks_.push_back({std::move(stop), *std::move(task)});
  return absl::OkStatus();
}

void Consul::StopReRegistration() {
  std::vector<ReRegistration> tasks;
  {
    std::lock_guard<std::mutex> lock(tasks_mu_);
    tasks.swap(tasks_);
  }
  // Trip every interrupt first, so all steps in flight end together rather than one by one.
  for (auto& t : tasks) t.stop->Trip();
  for (auto& t : tasks) t.task->Stop();
}

}  // namespace kms::consul
