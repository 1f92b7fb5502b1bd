/*
 * Implements the key service's only call: it rejects an empty organization identifier, asks the
 * store for that organization's pair, and returns the key and init vector as hex strings.
 */
#include <string>

#include "internal/app/proto/server.h"

namespace kms::app::proto {

absl::Status KeyServer::GetRecordsMasterKey(const rpc::CallContext& /*ctx*/,
                                            const GetRecordsMasterKeyRequest& request,
                                            GetRecordsMasterKeyResponse* response) {
  const std::string& organization_id = request.organizationid();
  // Only the empty string is refused; a single blank is accepted as an identifier.
  if (organization_id.empty()) return absl::InvalidArgumentError("empty organization id");
  absl::StatusOr<crypto::Keychain> pair = store_.RecordsKey(organization_id);
  // The store's status code is dropped and only its message is kept.
  if (!pair.ok()) return absl::InternalError(std::string(pair.status().message()));
  response->set_key(pair->KeyHexString());
  response->set_initvector(pair->InitVectorHexString());
  return absl::OkStatus();
}

}  // namespace kms::app::proto
