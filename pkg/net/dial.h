// Connected UDP sockets, resolved once when they are made. Stateless; any thread.
#ifndef KMS_PKG_NET_DIAL_H_
#define KMS_PKG_NET_DIAL_H_

#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace kms::net {

// A socket connected to one peer. Owns the descriptor (closed when destroyed).
class DatagramSocket {
 public:
  DatagramSocket(int fd, std::string remote);
  DatagramSocket(DatagramSocket&& other) noexcept;
  DatagramSocket& operator=(DatagramSocket&&) = delete;
  DatagramSocket(const DatagramSocket&) = delete;
  DatagramSocket& operator=(const DatagramSocket&) = delete;
  ~DatagramSocket();

  int fd() const { return fd_; }
  // The peer as "ip:port" or "[ip]:port".
  const std::string& remote() const { return remote_; }

 private:
  int fd_;
  std::string remote_;
};

// Connects a UDP socket to `address` ("host:port", "[v6addr]:port"; an empty host means the
// local system), trying each resolved address in turn. Errors read like "dial udp: address foo:
// missing port in address", "dial udp: lookup h: no such host", "dial udp 1.2.3.4:5: connect:
// network is unreachable".
absl::StatusOr<DatagramSocket> DialUdp(std::string_view address);

}  // namespace kms::net

#endif  // KMS_PKG_NET_DIAL_H_
