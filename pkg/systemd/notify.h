// Telling the service manager how the service is doing, through libsystemd's sd_notify: the
// datagram socket NOTIFY_SOCKET names (set by systemd for a unit of Type=notify). Where the
// variable is unset (a start by hand, a container, a test) every call is a no-op. Stateless;
// safe from any thread.
#ifndef KMS_PKG_SYSTEMD_NOTIFY_H_
#define KMS_PKG_SYSTEMD_NOTIFY_H_

#include <string>

#include "absl/status/status.h"

namespace kms::systemd {

// Sends `state` ("READY=1", "STOPPING=1", ...). OK when sent or when there is no manager to tell;
// otherwise "notify service manager: <reason>".
absl::Status Notify(const std::string& state);

}  // namespace kms::systemd

#endif  // KMS_PKG_SYSTEMD_NOTIFY_H_
