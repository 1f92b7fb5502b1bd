// Durations as the agent reads them in check definitions ("Interval", "Timeout",
// "DeregisterCriticalServiceAfter"): Go duration text. Stateless; safe from any thread.
#ifndef KMS_PKG_CONSUL_DURATION_TEXT_H_
#define KMS_PKG_CONSUL_DURATION_TEXT_H_

#include <chrono>
#include <string>

namespace kms::consul {

// `d` in its shortest exact form that Go's duration parser reads back to the same value: hours,
// minutes and seconds with the zero parts left out ("5s", "1m", "1h30m", "1m0.5s", "1.5s"),
// below one second in ms, us or ns with a fraction where needed ("500ms", "1.5ms", "7ns"),
// "0s" for zero, a leading "-" when negative.
std::string DurationText(std::chrono::nanoseconds d);

}  // namespace kms::consul

#endif  // KMS_PKG_CONSUL_DURATION_TEXT_H_
