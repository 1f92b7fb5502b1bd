// The load programs' command lines: whole numbers checked against their ranges, and the exit
// with status 2 that a bad command line ends in. Header-only, like the rest of bench/support.
#ifndef KMS_BENCH_SUPPORT_COMMAND_LINE_H_
#define KMS_BENCH_SUPPORT_COMMAND_LINE_H_

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace kms::bench {

// Reads all of `text` as a decimal number from `lo` to `hi` into `out`; false, leaving `out`
// as it was, for anything else (no digits, trailing characters, out of range).
inline bool ParseLong(const std::string& text, long lo, long hi, long* out) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str() || *end != '\0' || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// Prints "`program`: `why`" and then `usage` on standard error, each on a line, and ends the
// program with status 2.
[[noreturn]] inline void ExitWithUsage(const char* program, const std::string& why,
                                       const char* usage) {
  std::fprintf(stderr, "%s: %s\n%s\n", program, why.c_str(), usage);
  std::exit(2);
}

}  // namespace kms::bench

#endif  // KMS_BENCH_SUPPORT_COMMAND_LINE_H_
