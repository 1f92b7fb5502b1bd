// The server's routing table: full method path -> bound method handler. Filled by
// Server::RegisterService before serving; read-only (and so shared without locks by every event
// loop) while serving.
#ifndef KMS_PKG_RPC_METHOD_TABLE_H_
#define KMS_PKG_RPC_METHOD_TABLE_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/status/status.h"
#include "pkg/rpc/service.h"

namespace kms::rpc::internal {

// One servable unary method.
struct Method {
  std::string path;  // "/package.Service/Method"
  std::unique_ptr<MethodHandler> handler;
};

class MethodTable {
 public:
  // Adds the methods of service `service_name`. Fails, adding nothing, when the service is
  // already there.
  absl::Status Add(std::string_view service_name, std::vector<BoundMethod> methods);
  // The method served at `path`, or null.
  const Method* Find(std::string_view path) const;
  // Whether a service of that name is registered.
  bool HasService(std::string_view service) const;

 private:
  absl::flat_hash_map<std::string, Method> methods_;
  absl::flat_hash_set<std::string> services_;
};

}  // namespace kms::rpc::internal

#endif  // KMS_PKG_RPC_METHOD_TABLE_H_
