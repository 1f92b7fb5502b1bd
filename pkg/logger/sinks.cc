#include "pkg/logger/sinks.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <mutex>
#include <string>
#include <utility>

#include "pkg/errors/errors.h"

namespace kms::logger {
namespace {

class StdoutSink final : public Sink {
 public:
  absl::Status Write(std::string_view line) override {
    // A pipe takes writes up to PIPE_BUF atomically only; the lock keeps longer lines whole
    // when a write has to be continued.
    std::lock_guard<std::mutex> lock(mu_);
    return WriteAll(STDOUT_FILENO, line, "/dev/stdout");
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
  UDPSink(File socket, std::string remote)
      : socket_(std::move(socket)), remote_(std::move(remote)) {}

  absl::Status Write(std::string_view line) override {
    ssize_t n;
    do {
      n = ::send(socket_.fd(), line.data(), line.size(), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return errors::PathError("write udp", remote_, errno);
    if (static_cast<size_t>(n) != line.size()) {
      return absl::UnknownError("write udp " + remote_ + ": short write");
    }
    return absl::OkStatus();
  }

  absl::Status Sync() override { return absl::OkStatus(); }

 private:
  const File socket_;
  const std::string remote_;
};

class FileSink final : public Sink {
 public:
  explicit FileSink(std::unique_ptr<fileWriter> writer) : writer_(std::move(writer)) {}

  absl::Status Write(std::string_view line) override { return writer_->Write(line).status(); }
  absl::Status Sync() override { return absl::OkStatus(); }

 private:
  const std::unique_ptr<fileWriter> writer_;
};

absl::Status DialError(std::string_view detail) {
  return absl::UnknownError("dial udp: " + std::string(detail));
}

absl::Status AddrError(std::string_view address, std::string_view why) {
  return DialError("address " + std::string(address) + ": " + std::string(why));
}

// Splits "host:port" or "[host]:port" with the rules of the usual network address syntax.
absl::Status SplitHostPort(std::string_view address, std::string& host, std::string& port) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return AddrError(address, kMissingPort);
  size_t host_begin = 0, after_host = 0;
  if (address.front() == '[') {
    const size_t close = address.find(']');
    if (close == std::string_view::npos) return AddrError(address, "missing ']' in address");
    if (close + 1 == address.size()) return AddrError(address, kMissingPort);
    if (close + 1 != colon) {
      return AddrError(address, address[close + 1] == ':' ? kTooManyColons : kMissingPort);
    }
    host = std::string(address.substr(1, close - 1));
    host_begin = 1;
    after_host = close + 1;
  } else {
    host = std::string(address.substr(0, colon));
    if (host.find(':') != std::string::npos) return AddrError(address, kTooManyColons);
  }
  if (address.find('[', host_begin) != std::string_view::npos) {
    return AddrError(address, "unexpected '[' in address");
  }
  if (address.find(']', after_host) != std::string_view::npos) {
    return AddrError(address, "unexpected ']' in address");
  }
  port = std::string(address.substr(colon + 1));
  return absl::OkStatus();
}

std::string LowerFirst(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// "ip:port" or "[ip]:port" of a resolved address.
std::string NumericAddress(const addrinfo& ai) {
  char host[NI_MAXHOST] = "";
  char serv[NI_MAXSERV] = "";
  if (::getnameinfo(ai.ai_addr, ai.ai_addrlen, host, sizeof(host), serv, sizeof(serv),
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "?";
  }
  if (ai.ai_family == AF_INET6) return "[" + std::string(host) + "]:" + serv;
  return std::string(host) + ":" + serv;
}

}  // namespace

std::unique_ptr<Sink> NewStdoutSink() { return std::make_unique<StdoutSink>(); }

std::unique_ptr<Sink> NewFileSink(std::unique_ptr<fileWriter> writer) {
  return std::make_unique<FileSink>(std::move(writer));
}

absl::StatusOr<std::unique_ptr<Sink>> DialUDP(std::string_view address) {
  std::string host, port;
  if (absl::Status split = SplitHostPort(address, host, port); !split.ok()) return split;

  // The resolver would stop at a NUL byte and look up some other name.
  if (host.find('\0') != std::string::npos) return DialError("lookup " + host + ": no such host");
  if (port.find('\0') != std::string::npos) return AddrError(port, "invalid port");

  const bool numeric_port =
      !port.empty() && port.find_first_not_of("0123456789") == std::string::npos;
  if (port.empty() || (numeric_port && (port.size() > 5 || std::stoi(port) > 65535))) {
    return AddrError(port, "invalid port");
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  if (numeric_port) hints.ai_flags |= AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    if (rc == EAI_SERVICE) return DialError("lookup udp/" + port + ": unknown port");
    if (rc == EAI_NONAME) return DialError("lookup " + host + ": no such host");
    if (rc == EAI_SYSTEM) return DialError("lookup " + host + ": " + errors::ErrnoText(errno));
    return DialError("lookup " + host + ": " + LowerFirst(::gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);

  absl::Status last = DialError("no suitable address found");
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    const std::string remote = NumericAddress(*ai);
    File socket(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (!socket.is_open()) {
      last = absl::UnknownError("dial udp " + remote + ": socket: " + errors::ErrnoText(errno));
      continue;
    }
    if (::connect(socket.fd(), ai->ai_addr, ai->ai_addrlen) != 0) {
      last = absl::UnknownError("dial udp " + remote + ": connect: " + errors::ErrnoText(errno));
      continue;
    }
    return std::make_unique<UDPSink>(std::move(socket), remote);
  }
  return last;
}

}  // namespace kms::logger
