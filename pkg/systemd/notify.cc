#include "pkg/systemd/notify.h"

#include <systemd/sd-daemon.h>

#include "pkg/errors/errors.h"

namespace kms::systemd {

absl::Status Notify(const std::string& state) {
  // The variable stays set: the service tells the manager more than once.
  const int r = ::sd_notify(/*unset_environment=*/0, state.c_str());
  if (r < 0) return errors::OpError("notify service manager", -r);
  return absl::OkStatus();
}

}  // namespace kms::systemd
