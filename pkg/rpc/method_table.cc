/*
 * Keeps the routing table from full method path to handler. Add registers a service's methods,
 * Find resolves a request path, HasService checks a service name and Observed lists the methods
 * for observers. Each Method is heap-allocated and owned by methods_, so the path keys in by_path_
 * and the views in each ObservedMethod stay valid as the vector grows.
 */
#include "pkg/rpc/method_table.h"

#include "fmt/format.h"

namespace kms::rpc::internal {
namespace {

// Converts a standard string_view to absl::string_view so it can be used as a lookup key in the
// map.
absl::string_view AbslView(std::string_view s) { return absl::string_view(s.data(), s.size()); }

}  // namespace

absl::Status MethodTable::Add(std::string_view service_name, std::vector<BoundMethod> methods) {
  std::string service(service_name);
  // The duplicate check comes before any insertion, so a rejected service leaves the table
  // unchanged.
  if (services_.contains(service)) {
    return absl::AlreadyExistsError(
        fmt::format("duplicate service registration for \"{}\"", service));
  }
  services_.insert(service);
  for (BoundMethod& m : methods) {
    // A path bound twice keeps its place and serves with the later handler.
    if (auto it = by_path_.find(AbslView(m.full_method)); it != by_path_.end()) {
      // Reusing the existing Method keeps its index and path, so observers' counters for it stay
      // put.
      it->second->handler = std::move(m.handler);
      continue;
    }
    auto method = std::make_unique<Method>();
    method->path = std::move(m.full_method);
    method->handler = std::move(m.handler);
    // The index is the vector size before the push, which numbers methods densely from 0: the
    // third method added gets 2.
    method->observed = ObservedMethod{methods_.size(), method->path};
    by_path_.emplace(AbslView(method->path), method.get());
    methods_.push_back(std::move(method));
  }
  return absl::OkStatus();
}

const Method* MethodTable::Find(std::string_view path) const {
  auto it = by_path_.find(AbslView(path));
  return it == by_path_.end() ? nullptr : it->second;
}

bool MethodTable::HasService(std::string_view service) const {
  return services_.contains(AbslView(service));
}

std::vector<ObservedMethod> MethodTable::Observed() const {
  std::vector<ObservedMethod> out;
  out.reserve(methods_.size());
  for (const std::unique_ptr<Method>& m : methods_) out.push_back(m->observed);
  return out;
}

}  // namespace kms::rpc::internal
