/*
 * Inspects another process through /proc. ReadMappings parses smaps into Mapping records holding
 * address range, readability, name and VmFlags. FindInMemory reads each readable mapping through
 * /proc/PID/mem and reports every address where a byte string occurs, and MappingAt maps such an
 * address back to its mapping. StatusKilobytes reads one numeric field of /proc/PID/status.
 */
#include "tests/support/process_memory.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "absl/status/status.h"

namespace kms::testing {
namespace {

std::string ProcPath(pid_t pid, std::string_view file) {
  return "/proc/" + std::to_string(pid) + "/" + std::string(file);
}

absl::Status ErrnoStatus(const std::string& what) {
  return absl::UnknownError(what + ": " + std::strerror(errno));
}

// A smaps header line: "start-end perms offset dev inode [name]".
bool ParseHeader(const std::string& line, Mapping& m) {
  std::istringstream in(line);
  std::string range, perms, offset, dev, inode;
  if (!(in >> range >> perms >> offset >> dev >> inode)) return false;
  const size_t dash = range.find('-');
  if (dash == std::string::npos || perms.size() < 4) return false;
  m.start = std::stoull(range.substr(0, dash), nullptr, 16);
  m.end = std::stoull(range.substr(dash + 1), nullptr, 16);
  m.readable = perms[0] == 'r';
  // The name is the rest of the line, so it may hold spaces, or be empty for anonymous memory.
  std::getline(in >> std::ws, m.name);
  return true;
}

}  // namespace

absl::StatusOr<std::vector<Mapping>> ReadMappings(pid_t pid) {
  std::ifstream smaps(ProcPath(pid, "smaps"));
  if (!smaps) return ErrnoStatus("open " + ProcPath(pid, "smaps"));
  std::vector<Mapping> out;
  for (std::string line; std::getline(smaps, line);) {
    // In smaps, the VmFlags line closes each mapping's block, so its flags belong to the mapping
    // parsed last.
    if (line.rfind("VmFlags:", 0) == 0) {
      if (out.empty()) continue;
      std::istringstream flags(line.substr(8));
      for (std::string f; flags >> f;) out.back().flags.insert(f);
      continue;
    }
    // Header lines start with a hexadecimal address; field lines with a name and a colon.
    const size_t space = line.find(' ');
    // A field line such as "Rss: 4 kB" has a colon just before its first space; a header such as
    // "start-end r-xp 0 08:01 12 /bin/x" does not.
    if (space == std::string::npos || line[space - 1] == ':') continue;
    Mapping m;
    if (ParseHeader(line, m)) out.push_back(std::move(m));
  }
  if (out.empty()) return absl::UnknownError("no mappings in " + ProcPath(pid, "smaps"));
  return out;
}

absl::StatusOr<std::vector<std::uintptr_t>> FindInMemory(pid_t pid,
                                                         const std::vector<Mapping>& mappings,
                                                         std::string_view needle) {
  const int fd = ::open(ProcPath(pid, "mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoStatus("open " + ProcPath(pid, "mem"));
  std::vector<std::uintptr_t> found;
  std::string chunk;
  for (const Mapping& m : mappings) {
    if (!m.readable || needle.empty()) continue;
    // The whole mapping is buffered at once, so memory use follows the largest readable mapping.
    chunk.resize(m.end - m.start);
    size_t got = 0;
    while (got < chunk.size()) {
      const ssize_t n =
          ::pread(fd, chunk.data() + got, chunk.size() - got, static_cast<off_t>(m.start + got));
      if (n < 0 && errno == EINTR) continue;
      // A read that fails or returns nothing ends this mapping early, and only the bytes already
      // read are searched.
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    const std::string_view bytes(chunk.data(), got);
    for (size_t at = bytes.find(needle); at != std::string_view::npos;
         at = bytes.find(needle, at + 1)) {
      found.push_back(m.start + at);
    }
  }
  ::close(fd);
  return found;
}

const Mapping* MappingAt(const std::vector<Mapping>& mappings, std::uintptr_t address) {
  for (const Mapping& m : mappings) {
    if (address >= m.start && address < m.end) return &m;
  }
  return nullptr;
}

long StatusKilobytes(pid_t pid, std::string_view field) {
  std::ifstream status(ProcPath(pid, "status"));
  const std::string prefix = std::string(field) + ":";
  for (std::string line; std::getline(status, line);) {
    // For "VmRSS:    1234 kB", stol skips the spaces and stops at " kB", giving 1234; -1 means the
    // field or the file is absent.
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  }
  return -1;
}

}  // namespace kms::testing
