/*
 * Sets the accepted-connection options with one setsockopt each and ignores every result, so a
 * failed option does not stop the ones after it.
 */
#include "pkg/net/socket_options.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace kms::net {

void ConfigureAcceptedTcp(int fd, std::chrono::seconds idle, std::chrono::seconds interval) {
  const int one = 1;
  // The durations are narrowed to int because setsockopt takes int values.
  const int idle_s = static_cast<int>(idle.count());
  const int interval_s = static_cast<int>(interval.count());
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one));
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle_s, sizeof(idle_s));
  // An interval of zero or less leaves the system's interval in place.
  if (interval_s > 0) ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval_s, sizeof(interval_s));
}

}  // namespace kms::net
