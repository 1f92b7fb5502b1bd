// For tests of local-time text: sets the process's zone rules (TZ) for one scope and puts the
// previous value, or its absence, back afterwards. TZ is process-wide: use it only in tests
// that run their cases on one thread.
#ifndef KMS_PKG_TIMEFMT_TESTING_SCOPED_TZ_H_
#define KMS_PKG_TIMEFMT_TESTING_SCOPED_TZ_H_

#include <time.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace kms::timefmt::testing {

// Sets TZ to `tz` (POSIX rules such as "<+03>-3" need no zone database) and makes the C
// library re-read it; the destructor restores the previous setting.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTZ() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ScopedTZ(const ScopedTZ&) = delete;
  ScopedTZ& operator=(const ScopedTZ&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace kms::timefmt::testing

#endif  // KMS_PKG_TIMEFMT_TESTING_SCOPED_TZ_H_
