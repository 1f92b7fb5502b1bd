// How a server treats a failed accept(2): which errors concern only the one pending connection,
// which pass once descriptors or memory are freed, and how long to wait before trying again.
// Shared by every listener of the process so they behave alike. Stateless; any thread.
#ifndef KMS_PKG_NET_ACCEPT_ERRORS_H_
#define KMS_PKG_NET_ACCEPT_ERRORS_H_

#include <chrono>

namespace kms::net {

// True for errors that concern one pending connection only (it died in the queue, the call was
// interrupted): the server takes the next connection at once. EAGAIN is not among them.
bool IsPerConnectionAcceptError(int err);

// True for running out of descriptors or memory (EMFILE, ENFILE, ENOBUFS, ENOMEM): retrying at
// once would spin, so the server reports it, waits NextAcceptBackoff and tries again.
bool IsResourceAcceptError(int err);

// The wait after `previous` (zero for the first failure): 5 ms, doubling up to 1 s.
std::chrono::milliseconds NextAcceptBackoff(std::chrono::milliseconds previous);

}  // namespace kms::net

#endif  // KMS_PKG_NET_ACCEPT_ERRORS_H_
