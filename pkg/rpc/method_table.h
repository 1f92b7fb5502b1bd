// The server's routing table: full method path -> handler and implementation. Filled by
// Server::RegisterService before serving; read-only (and so shared without locks by every event
// loop) while serving.
#ifndef KMS_PKG_RPC_METHOD_TABLE_H_
#define KMS_PKG_RPC_METHOD_TABLE_H_

#include <string>
#include <string_view>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/status/status.h"
#include "pkg/rpc/service.h"

namespace kms::rpc::internal {

// One servable unary method.
struct Method {
  std::string path;  // "/package.Service/Method"
  MethodHandler handler;
  void* impl;
};

class MethodTable {
 public:
  // Adds every unary method of `desc`. Fails, adding nothing, when the service is already there.
  absl::Status Add(const ServiceDesc& desc, void* impl);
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
