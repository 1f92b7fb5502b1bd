// The registration step and its repetition (methods of Consul declared in consul.h).
#include <algorithm>
#include <memory>
#include <utility>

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
  for (const CatalogService& other : *instances) {
    if (other.id == service.id) present = true;
    if (other.address == service.address && other.port == service.port && other.id != service.id) {
      // Another process on this address and port is gone: this one serves it now.
      absl::Status s = catalog_->Deregister(other.node, other.id, bounds);
      if (s.ok()) {
        linelog::Printf("consul-service-instance deregistered id={} \n", other.id);
      } else if (bounds.Spent()) {
        // Out of time (or stopped): the rest of the step could only fail the same way.
        return s;
      } else {
        linelog::Printf("consul-service-instance deregister failed id={} err={} \n", other.id,
                        StatusText(s));
      }
    }
  }
  if (present) return absl::OkStatus();
  if (absl::Status s = Connected(); !s.ok()) return s;
  return agent_->RegisterService(service, check, bounds);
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
