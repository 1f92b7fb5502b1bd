// The destinations of encoded log lines: standard output, a connected UDP socket and the
// self-repairing log file.
//
// A Sink receives one complete line per call; bytes of different lines never interleave. No
// sink makes the logging thread wait on a reader: standard output is a StreamSink
// (stream_sink.h), which writes without blocking and keeps a bounded backlog; the UDP socket
// sends without blocking and drops a datagram the socket cannot take; the file is a regular file,
// which does not block. Dropped lines are counted and announced, once the sink takes lines again,
// with the line a DropReport makes. Sinks are built once by NewLogger, owned by the logger's
// shared output, and never closed before the logger goes.
// Thread-safety: every Sink may be used from any number of threads at once; standard output and
// the file each serialise their writes under a lock of their own, the UDP socket sends each line
// as one datagram and needs none.
#ifndef KMS_PKG_LOGGER_SINKS_H_
#define KMS_PKG_LOGGER_SINKS_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "pkg/logger/file_writer.h"

namespace kms::logger {

// Makes the complete line (ending in a line feed) announcing that the sink named `sink` dropped
// `dropped` lines. Called from any thread, possibly with the sink's lock held: it must not log.
using DropReport = std::function<std::string(std::string_view sink, uint64_t dropped)>;

// One destination of log lines.
class Sink {
 public:
  virtual ~Sink() = default;
  // Writes one encoded line without waiting on the destination. Returns the error of the write,
  // naming the destination; a line dropped because the destination is behind is not an error.
  virtual absl::Status Write(std::string_view line) = 0;
  // Flushes what was written where the destination has such a flush; waits a bounded time.
  virtual absl::Status Sync() = 0;
  // Lines this sink has dropped since it was made, reported or not. Any thread.
  virtual uint64_t dropped_total() const { return 0; }
};

// Standard output (file descriptor 1, as it is now). Sync is fsync(1) after the backlog has
// drained (bounded); on a pipe or terminal it fails with "sync /dev/stdout: invalid argument".
std::unique_ptr<Sink> NewStdoutSink(DropReport report);

// A UDP socket connected to `address` ("host:port", "[v6addr]:port"; an empty host means the
// local system), with the host name resolved now. Sync does nothing. Errors read like
// "dial udp: address foo: missing port in address".
absl::StatusOr<std::unique_ptr<Sink>> DialUdp(std::string_view address, DropReport report);

// The log file kept by `writer`. Sync does nothing: the file is never fsynced.
std::unique_ptr<Sink> NewFileSink(std::unique_ptr<FileWriter> writer);

}  // namespace kms::logger

#endif  // KMS_PKG_LOGGER_SINKS_H_
