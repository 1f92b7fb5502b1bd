#include "pkg/rpc/method_table.h"

#include "fmt/format.h"

namespace kms::rpc::internal {

absl::Status MethodTable::Add(std::string_view service_name, std::vector<BoundMethod> methods) {
  std::string service(service_name);
  if (services_.contains(service)) {
    return absl::AlreadyExistsError(
        fmt::format("duplicate service registration for \"{}\"", service));
  }
  services_.insert(service);
  for (BoundMethod& m : methods) {
    std::string path = m.full_method;
    methods_[path] = Method{std::move(m.full_method), std::move(m.handler)};
  }
  return absl::OkStatus();
}

const Method* MethodTable::Find(std::string_view path) const {
  // Debian's Abseil has its own string_view type for heterogeneous lookup.
  auto it = methods_.find(absl::string_view(path.data(), path.size()));
  return it == methods_.end() ? nullptr : &it->second;
}

bool MethodTable::HasService(std::string_view service) const {
  return services_.contains(absl::string_view(service.data(), service.size()));
}

}  // namespace kms::rpc::internal
