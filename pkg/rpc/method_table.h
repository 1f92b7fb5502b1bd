// The server's routing table: full method path -> bound method handler. Filled by
// Server::RegisterService before serving; read-only (and so shared without locks by every event
// loop) while serving. Each method keeps the place it was registered at, which is how observers
// tell methods apart (ObservedMethod).
#ifndef KMS_PKG_RPC_METHOD_TABLE_H_
#define KMS_PKG_RPC_METHOD_TABLE_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "pkg/rpc/observer.h"
#include "pkg/rpc/service.h"

namespace kms::rpc::internal {

// One servable unary method. Its address is stable for the life of its table.
struct Method {
  std::string path;  // "/package.Service/Method"
  std::unique_ptr<MethodHandler> handler;
  ObservedMethod observed;  // its registration index and `path`, as observers are told
};

class MethodTable {
 public:
  // Adds the methods of service `service_name`, numbered on from those already there. Fails,
  // adding nothing, when the service is already there.
  absl::Status Add(std::string_view service_name, std::vector<BoundMethod> methods);
  // The method served at `path`, or null.
  const Method* Find(std::string_view path) const;
  // Whether a service of that name is registered.
  bool HasService(std::string_view service) const;
  // Every method as observers see it, in registration order: the i-th has index i.
  std::vector<ObservedMethod> Observed() const;

 private:
  std::vector<std::unique_ptr<Method>> methods_;  // in registration order
  // Debian's Abseil has its own string_view type for heterogeneous lookup; the keys view the
  // paths of methods_.
  absl::flat_hash_map<absl::string_view, Method*> by_path_;
  absl::flat_hash_set<std::string> services_;
};

}  // namespace kms::rpc::internal

#endif  // KMS_PKG_RPC_METHOD_TABLE_H_
