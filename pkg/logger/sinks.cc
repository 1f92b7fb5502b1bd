#include "pkg/logger/sinks.h"

#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "pkg/errors/errors.h"
#include "pkg/files/write_all.h"
#include "pkg/net/dial.h"

namespace kms::logger {
namespace {

class StdoutSink final : public Sink {
 public:
  absl::Status Write(std::string_view line) override {
    // A pipe takes writes up to PIPE_BUF atomically only; the lock keeps longer lines whole
    // when a write has to be continued.
    std::lock_guard<std::mutex> lock(mu_);
    return files::WriteAll(STDOUT_FILENO, line, "/dev/stdout");
  }

  absl::Status Sync() override {
    if (::fsync(STDOUT_FILENO) != 0) return errors::PathError("sync", "/dev/stdout", errno);
    return absl::OkStatus();
  }

 private:
  std::mutex mu_;
};

class UDPSink final : public Sink {
 public:
  explicit UDPSink(net::DatagramSocket socket) : socket_(std::move(socket)) {}

  absl::Status Write(std::string_view line) override {
    ssize_t n;
    do {
      n = ::send(socket_.fd(), line.data(), line.size(), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return errors::PathError("write udp", socket_.remote(), errno);
    if (static_cast<size_t>(n) != line.size()) {
      return absl::UnknownError(absl::StrCat("write udp ", socket_.remote(), ": short write"));
    }
    return absl::OkStatus();
  }

  absl::Status Sync() override { return absl::OkStatus(); }

 private:
  const net::DatagramSocket socket_;
};

class FileSink final : public Sink {
 public:
  explicit FileSink(std::unique_ptr<FileWriter> writer) : writer_(std::move(writer)) {}

  absl::Status Write(std::string_view line) override { return writer_->Write(line).status(); }
  absl::Status Sync() override { return absl::OkStatus(); }

 private:
  const std::unique_ptr<FileWriter> writer_;
};

}  // namespace

std::unique_ptr<Sink> NewStdoutSink() { return std::make_unique<StdoutSink>(); }

std::unique_ptr<Sink> NewFileSink(std::unique_ptr<FileWriter> writer) {
  return std::make_unique<FileSink>(std::move(writer));
}

absl::StatusOr<std::unique_ptr<Sink>> DialUDP(std::string_view address) {
  absl::StatusOr<net::DatagramSocket> socket = net::DialUDP(address);
  if (!socket.ok()) return socket.status();
  return std::make_unique<UDPSink>(*std::move(socket));
}

}  // namespace kms::logger
