/*
 * Builds the logger's sinks: standard output goes through a StreamSink, a file through its
 * FileWriter, and a dialed UDP address through UdpSink. UdpSink sends each line as one
 * non-blocking datagram and counts lines the socket buffer cannot take. It sends the DropReport
 * line after the next datagram goes through. Each factory hands sole ownership of the new sink to
 * its caller.
 */
#include "pkg/logger/sinks.h"

#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "pkg/errors/errors.h"
#include "pkg/logger/stream_sink.h"
#include "pkg/net/dial.h"

namespace kms::logger {
namespace {

class UdpSink final : public Sink {
 public:
  UdpSink(net::DatagramSocket socket, DropReport report)
      : socket_(std::move(socket)),
        name_(absl::StrCat("udp ", socket_.remote())),
        report_(std::move(report)) {}

  absl::Status Write(std::string_view line) override {
    const ssize_t n = Send(line);
    // With MSG_DONTWAIT, a full buffer shows as EAGAIN or EWOULDBLOCK, so the line is counted
    // rather than waited for.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The socket's send buffer is full: waiting would stall the caller.
      dropped_.fetch_add(1, std::memory_order_relaxed);
      dropped_total_.fetch_add(1, std::memory_order_relaxed);
      return absl::OkStatus();
    }
    if (n < 0) return errors::PathError("write udp", socket_.remote(), errno);
    // A datagram sent only in part is reported as an error, not counted as a drop.
    if (static_cast<size_t>(n) != line.size()) {
      return absl::UnknownError(absl::StrCat("write udp ", socket_.remote(), ": short write"));
    }
    // The relaxed load keeps the common no-drop case from writing the atomic. The exchange lets
    // only one thread claim a count. If the report fails to send, the count is added back, so 3
    // drops stay pending for the next line while dropped_total_ keeps them.
    if (dropped_.load(std::memory_order_relaxed) != 0) {
      const uint64_t dropped = dropped_.exchange(0, std::memory_order_relaxed);
      if (dropped != 0 && Send(report_(name_, dropped)) < 0) {
        dropped_.fetch_add(dropped, std::memory_order_relaxed);
      }
    }
    return absl::OkStatus();
  }

  absl::Status Sync() override { return absl::OkStatus(); }
  uint64_t dropped_total() const override { return dropped_total_.load(std::memory_order_relaxed); }

 private:
  ssize_t Send(std::string_view data) const {
    ssize_t n;
    do {
      // MSG_NOSIGNAL keeps a send error from raising SIGPIPE, and EINTR is retried.
      n = ::send(socket_.fd(), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  const net::DatagramSocket socket_;
  const std::string name_;
  const DropReport report_;
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> dropped_total_{0};
};

class FileSink final : public Sink {
 public:
  explicit FileSink(std::unique_ptr<FileWriter> writer) : writer_(std::move(writer)) {}

  // Only the status of the writer's result is kept.
  absl::Status Write(std::string_view line) override { return writer_->Write(line).status(); }
  absl::Status Sync() override { return absl::OkStatus(); }

 private:
  const std::unique_ptr<FileWriter> writer_;
};

}  // namespace

std::unique_ptr<Sink> NewStdoutSink(DropReport report) {
  return std::make_unique<StreamSink>(STDOUT_FILENO, "/dev/stdout", std::move(report));
}

std::unique_ptr<Sink> NewFileSink(std::unique_ptr<FileWriter> writer) {
  return std::make_unique<FileSink>(std::move(writer));
}

absl::StatusOr<std::unique_ptr<Sink>> DialUdp(std::string_view address, DropReport report) {
  absl::StatusOr<net::DatagramSocket> socket = net::DialUdp(address);
  if (!socket.ok()) return socket.status();
  return std::make_unique<UdpSink>(*std::move(socket), std::move(report));
}

}  // namespace kms::logger
