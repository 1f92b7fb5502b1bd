// Options every server sets on an accepted TCP connection. Stateless; any thread.
#ifndef KMS_PKG_NET_SOCKET_OPTIONS_H_
#define KMS_PKG_NET_SOCKET_OPTIONS_H_

#include <chrono>

namespace kms::net {

// Sets TCP_NODELAY (replies are written whole, never worth delaying) and TCP keep-alive with
// probes after `idle` without traffic, repeated every `interval` (zero keeps the system's
// interval). Failures are ignored: they lose only an optimisation or dead-peer detection, and the
// connection still works.
void ConfigureAcceptedTcp(int fd, std::chrono::seconds idle,
                          std::chrono::seconds interval = std::chrono::seconds(0));

}  // namespace kms::net

#endif  // KMS_PKG_NET_SOCKET_OPTIONS_H_
