#include "pkg/rpc/method_table.h"

#include "fmt/format.h"

namespace kms::rpc::internal {

absl::Status MethodTable::Add(const ServiceDesc& desc, void* impl) {
  std::string service(desc.service_name);
  if (services_.contains(service)) {
    return absl::AlreadyExistsError(
        fmt::format("duplicate service registration for \"{}\"", service));
  }
  services_.insert(service);
  for (const MethodDesc& m : desc.methods) {
    std::string path = fmt::format("/{}/{}", desc.service_name, m.method_name);
    methods_[path] = Method{path, m.handler, impl};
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
