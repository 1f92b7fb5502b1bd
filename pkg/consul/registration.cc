// The registration step and its repetition (methods of Consul declared in consul.h).
#include <memory>
#include <utility>

#include "pkg/consul/consul.h"
#include "pkg/linelog/linelog.h"

namespace kms::consul {
namespace {

std::string text(const absl::Status& s) { return std::string(s.message()); }

}  // namespace

absl::Status Consul::RegistrationStep(const Service& service, const HKSettings& check) {
  absl::Status s = RegistrationStepOnce(service, check);
  if (surroundings_.RegistrationStepDone) surroundings_.RegistrationStepDone(s);
  return s;
}

absl::Status Consul::RegistrationStepOnce(const Service& service, const HKSettings& check) {
  absl::StatusOr<std::vector<CatalogService>> instances = GetService(service.Name, "");
  if (!instances.ok()) return instances.status();
  bool present = false;
  for (const CatalogService& other : *instances) {
    if (other.ID == service.ID) present = true;
    if (other.Address == service.Address && other.Port == service.Port && other.ID != service.ID) {
      // Another process on this address and port is gone: this one serves it now.
      if (absl::Status s = DeregisterService(other.Node, other.ID); s.ok()) {
        linelog::Printf("consul-service-instance deregistered id={} \n", other.ID);
      } else {
        linelog::Printf("consul-service-instance deregister failed id={} err={} \n", other.ID,
                        text(s));
      }
    }
  }
  if (present) return absl::OkStatus();
  return RegisterService({service, check});
}

absl::Status Consul::RegisterAndRemoveDuplicates(const ServiceSettings& settings,
                                                 std::chrono::nanoseconds interval) {
  if (absl::Status s = RegistrationStep(settings.Service, settings.HealthCheck); !s.ok()) return s;
  if (interval <= std::chrono::nanoseconds::zero()) return absl::OkStatus();
  // The task owns copies, so it never reads records the caller has since dropped.
  auto records = std::make_shared<const std::pair<Service, HKSettings>>(settings.Service,
                                                                        settings.HealthCheck);
  absl::StatusOr<std::unique_ptr<RepeatingTask>> task =
      RepeatingTask::Start(interval, [this, records] {
        if (absl::Status s = RegistrationStep(records->first, records->second); !s.ok()) {
          linelog::Printf("error reregister service!! err={} \n", text(s));
        }
      });
  if (!task.ok()) return task.status();
  std::lock_guard<std::mutex> lock(tasksMu_);
  tasks_.push_back(*std::move(task));
  return absl::OkStatus();
}

void Consul::StopReRegistration() {
  std::vector<std::unique_ptr<RepeatingTask>> tasks;
  {
    std::lock_guard<std::mutex> lock(tasksMu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t->Stop();
}

}  // namespace kms::consul
