// Durations as Go's duration parser reads them, in the two spellings this system writes: the
// shortest exact one (Consul check definitions) and the one Go's own String() gives (what
// kmsctl prints for the configuration file). Stateless; safe from any thread.
#ifndef KMS_PKG_TIMEFMT_GO_DURATION_H_
#define KMS_PKG_TIMEFMT_GO_DURATION_H_

#include <chrono>
#include <string>

namespace kms::timefmt {

// Whether hours, minutes and seconds that are zero are written.
enum class GoDurationStyle {
  // Zero parts left out: "1m", "1h5s", "1m0.5s".
  kShortest,
  // Below the largest part every part written, as Go's String(): "1m0s", "1h0m5s".
  kString,
};

// `d` as Go duration text: below one second in ns, us or ms with a fraction where needed
// ("7ns", "1.5ms"); from one second on hours, minutes and seconds as `style` says, seconds with
// a fraction where needed; "0s" for zero; a leading "-" when negative.
std::string GoDurationText(std::chrono::nanoseconds d, GoDurationStyle style);

}  // namespace kms::timefmt

#endif  // KMS_PKG_TIMEFMT_GO_DURATION_H_
