// What a process's memory looks like from /proc, for tests of how a process keeps its secrets:
// its mappings with the kernel's flags for them (/proc/PID/smaps), and where a byte string
// occurs in its readable memory (/proc/PID/mem). Reading another process's smaps and mem needs
// ptrace access to it: the same user for a dumpable process, root (CAP_SYS_PTRACE) for one that
// is not. Stateless; any thread.
#ifndef KMS_TESTS_SUPPORT_PROCESS_MEMORY_H_
#define KMS_TESTS_SUPPORT_PROCESS_MEMORY_H_

#include <sys/types.h>

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"

namespace kms::testing {

// One mapping of a process.
struct Mapping {
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
  bool readable = false;
  std::string name;             // the path or [heap], [stack], ...; empty when anonymous
  std::set<std::string> flags;  // VmFlags: "lo" locked, "dd" left out of core dumps, ...
};

// The mappings of `pid`, in address order. Fails when smaps cannot be read.
absl::StatusOr<std::vector<Mapping>> ReadMappings(pid_t pid);

// The addresses in `pid`'s readable mappings where `needle` (not empty) starts. Mappings the
// kernel will not let a reader copy (such as [vvar]) are passed over. Fails when the process's
// memory cannot be opened.
absl::StatusOr<std::vector<std::uintptr_t>> FindInMemory(pid_t pid,
                                                         const std::vector<Mapping>& mappings,
                                                         std::string_view needle);

// The mapping holding `address`, or null.
const Mapping* MappingAt(const std::vector<Mapping>& mappings, std::uintptr_t address);

// The value of `field` in /proc/PID/status in kB ("VmLck"), or -1 when it is not there.
long StatusKilobytes(pid_t pid, std::string_view field);

}  // namespace kms::testing

#endif  // KMS_TESTS_SUPPORT_PROCESS_MEMORY_H_
