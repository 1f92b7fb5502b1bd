/*
 * Sorts accept(2) errno values into errors of one pending connection and errors of exhausted
 * descriptors or memory, and computes the wait before retrying after the latter. Plain functions
 * with no shared state.
 */
#include "pkg/net/accept_errors.h"

#include <cerrno>

namespace kms::net {

bool IsPerConnectionAcceptError(int err) {
  switch (err) {
    case EINTR:
    case ECONNABORTED:
    case ECONNRESET:
    case EPERM:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

bool IsResourceAcceptError(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

std::chrono::milliseconds NextAcceptBackoff(std::chrono::milliseconds previous) {
  using std::chrono::milliseconds;
  if (previous <= milliseconds(0)) return milliseconds(5);
  // A zero or negative previous restarts at 5 ms. Otherwise the wait doubles and is capped: 320
  // gives 640, and 640 gives 1000 rather than 1280.
  return previous * 2 < milliseconds(1000) ? previous * 2 : milliseconds(1000);
}

}  // namespace kms::net
