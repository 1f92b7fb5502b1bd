// A plain TCP byte transport (see transport.h). Owns the socket; loop thread only.
#ifndef KMS_PKG_RPC_PLAIN_TRANSPORT_H_
#define KMS_PKG_RPC_PLAIN_TRANSPORT_H_

#include "pkg/rpc/transport.h"

namespace kms::rpc::internal {

class PlainTransport final : public Transport {
 public:
  // Takes ownership of the connected non-blocking socket `fd`.
  explicit PlainTransport(int fd) : fd_(fd) {}
  ~PlainTransport() override;
  PlainTransport(const PlainTransport&) = delete;
  PlainTransport& operator=(const PlainTransport&) = delete;

  int fd() const override { return fd_; }
  IoStatus Handshake() override { return IoStatus::kOk; }
  IoResult Read(uint8_t* buf, size_t len) override;
  IoResult Write(const char* data, size_t len) override;
  bool HasPending() const override { return false; }
  int ReadsPerEvent() const override { return 1; }

 private:
  int fd_;
};

}  // namespace kms::rpc::internal

#endif  // KMS_PKG_RPC_PLAIN_TRANSPORT_H_
