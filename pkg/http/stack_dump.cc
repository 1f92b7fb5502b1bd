/*
 * Builds a text report of the process for a panic handler. StackDump first lists the calling
 * thread's return addresses, each resolved through dladdr to a module, an offset and a demangled
 * symbol. It then gives the id, name and state of every other thread, read from /proc/self/task.
 * DescribeThread reads the comm and stat files of one task through ReadFirstLine. The text is
 * checked against the byte limit as it grows and is cut to that limit at the end.
 */
#include "pkg/http/stack_dump.h"

#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <vector>

#include "fmt/format.h"

namespace kms::http {
namespace {

std::string ReadFirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The state letter of /proc/.../stat: the field after the parenthesised name.
char ThreadState(const std::string& stat_line) {
  // rfind, not find, because the thread name inside the parentheses may itself contain ')'. For
  // "12 (x) S 1" the last ')' is at index 5, and index 7 holds 'S'. A line too short for that
  // yields '?'.
  const size_t close = stat_line.rfind(')');
  return close != std::string::npos && close + 2 < stat_line.size() ? stat_line[close + 2] : '?';
}

std::string DescribeThread(long tid) {
  const std::string dir = fmt::format("/proc/self/task/{}/", tid);
  return fmt::format("thread {} [{}] state {}", tid, ReadFirstLine(dir + "comm"),
                     ThreadState(ReadFirstLine(dir + "stat")));
}

}  // namespace

std::string Demangle(const char* name) {
  int status = 0;
  // __cxa_demangle allocates its result with malloc, so the owner frees it with std::free. On a
  // non-zero status the raw name is returned instead.
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                             std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

std::string StackDump(size_t limit) {
  // The kernel thread id, which matches the directory names under /proc/self/task; it keeps this
  // thread out of the list of others.
  const long self = static_cast<long>(::syscall(SYS_gettid));
  std::string out = DescribeThread(self) + " (recovering):\n";

  void* frames[64];
  // At most 64 frames are captured, so deeper stacks are truncated.
  const int n = ::backtrace(frames, 64);
  // The limit is checked only between frames, so out may overrun it by one line; the resize at the
  // end cuts it back.
  for (int i = 1; i < n && out.size() < limit; ++i) {  // frame 0 is this function
    Dl_info info{};
    const auto addr = reinterpret_cast<uintptr_t>(frames[i]);
    // A frame that dladdr cannot place in a module gets only its address.
    if (::dladdr(frames[i], &info) != 0 && info.dli_fname != nullptr) {
      const auto base = reinterpret_cast<uintptr_t>(info.dli_fbase);
      std::string symbol = "??";
      if (info.dli_sname != nullptr) {
        symbol = fmt::format("{}+0x{:x}", Demangle(info.dli_sname),
                             addr - reinterpret_cast<uintptr_t>(info.dli_saddr));
      }
      out += fmt::format("  #{} 0x{:x} {} ({}+0x{:x})\n", i - 1, addr, symbol, info.dli_fname,
                         addr - base);
    } else {
      out += fmt::format("  #{} 0x{:x} ??\n", i - 1, addr);
    }
  }

  std::vector<long> others;
  if (DIR* d = ::opendir("/proc/self/task"); d != nullptr) {
    while (const dirent* e = ::readdir(d)) {
      char* end = nullptr;
      // Only wholly numeric names are taken: "." and ".." parse nothing, so end stays at d_name
      // and they are rejected.
      const long tid = std::strtol(e->d_name, &end, 10);
      if (end != e->d_name && *end == '\0' && tid != self) others.push_back(tid);
    }
    ::closedir(d);
  }
  if (!others.empty() && out.size() < limit) {
    out += "\nother threads (stacks not captured):\n";
    for (long tid : others) {
      if (out.size() >= limit) break;
      out += DescribeThread(tid);
      out += '\n';
    }
  }
  // Cuts to exactly limit bytes, so a limit of 0 returns an empty string.
  if (out.size() > limit) out.resize(limit);
  return out;
}

}  // namespace kms::http
