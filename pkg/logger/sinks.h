// The destinations of encoded log lines: standard output, a connected UDP socket and the
// self-repairing log file.
//
// A Sink receives one complete line per call and hands it to the operating system in one write
// call (continued only to finish the same line after a partial write). Sinks are built once by
// NewLogger, owned by the logger's shared output, and never closed before the process ends.
// Thread-safety: every Sink may be used from any number of threads at once; standard output and
// the file each serialise their writes under a lock of their own, the UDP socket sends each line
// as one datagram and needs none.
#ifndef KMS_PKG_LOGGER_SINKS_H_
#define KMS_PKG_LOGGER_SINKS_H_

#include <memory>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "pkg/logger/file_writer.h"

namespace kms::logger {

// One destination of log lines.
class Sink {
 public:
  virtual ~Sink() = default;
  // Writes one encoded line. Returns the error of the write, naming the destination.
  virtual absl::Status Write(std::string_view line) = 0;
  // Flushes what was written to stable storage where the destination has such a flush.
  virtual absl::Status Sync() = 0;
};

// Standard output (file descriptor 1). Sync is fsync(1); on a pipe or terminal it fails with
// "sync /dev/stdout: invalid argument".
std::unique_ptr<Sink> NewStdoutSink();

// A UDP socket connected to `address` ("host:port", "[v6addr]:port"; an empty host means the
// local system), with the host name resolved now. Sync does nothing. Errors read like
// "dial udp: address foo: missing port in address".
absl::StatusOr<std::unique_ptr<Sink>> DialUDP(std::string_view address);

// The log file kept by `writer`. Sync does nothing: the file is never fsynced.
std::unique_ptr<Sink> NewFileSink(std::unique_ptr<FileWriter> writer);

}  // namespace kms::logger

#endif  // KMS_PKG_LOGGER_SINKS_H_
