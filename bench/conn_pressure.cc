// conn_pressure: a well-behaved client of the key service while silent connections hold the
// server's descriptors, for bench/conn_pressure.sh. Three phases of --phase-seconds each: before
// the attack, while --silent connections sit on each port, and after they have gone. In every
// phase two paced clients run side by side, each on a fresh connection per call:
//   gRPC:  GetRecordsMasterKey for --org, OK only with exactly the --want-key/--want-iv pair;
//   HTTP:  GET /service-info, OK only with status 200.
// Every call (connect included) must finish within --call-timeout-ms; slower counts as failed.
//
// The silent connections: on the gRPC port half send nothing at all and half only the HTTP/2
// preface and an empty SETTINGS frame; on the HTTP port half send nothing and half the first
// lines of a request that never ends. None ever reads a reply; one the server closes is opened
// again (at most every 20 ms per connection), so the pressure stays on for the whole phase.
//
//   conn_pressure --grpc 127.0.0.1:P --http 127.0.0.1:Q --want-key HEX --want-iv HEX
//                 [--org TEXT] [--silent N] [--phase-seconds S] [--call-timeout-ms T]
//                 [--interval-ms I] [--server-pid PID]
//
// Prints per phase and client: calls, the share answered correctly, p50/p99 in ms; with
// --server-pid the server's resident memory idle (before the attack), peak and after, and its
// open descriptors. Only loopback addresses are accepted; every loop is bounded by the phase
// time. Exits 0 after the run (the figures are the result), 2 on bad usage.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/support/command_line.h"
#include "bench/support/grpc_request.h"
#include "bench/support/loopback_address.h"
#include "bench/support/unary_exchange.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::string_view kEmptySettings("\0\0\0\x04\0\0\0\0\0", 9);
constexpr milliseconds kReopenPause(20);
constexpr milliseconds kOpenBound(15000);  // to open all silent connections

struct Options {
  sockaddr_in grpc{};
  sockaddr_in http{};
  std::string org = "org-123";
  std::string want_key;
  std::string want_iv;
  int silent = 1000;
  int phase_seconds = 10;
  int call_timeout_ms = 2000;
  int interval_ms = 10;
  long server_pid = 0;
};

[[noreturn]] void Usage(const std::string& why) {
  kms::bench::ExitWithUsage("conn_pressure", why,
                            "(see the comment at the top of bench/conn_pressure.cc)");
}

using kms::bench::ParseLong;

Options ParseArgs(int argc, char** argv) {
  Options o;
  bool grpc = false, http = false;
  for (int i = 1; i < argc; i += 2) {
    const std::string name = argv[i];
    if (i + 1 >= argc) Usage("missing value for " + name);
    const char* v = argv[i + 1];
    long n = 0;
    if (name == "--grpc") {
      if (kms::bench::ParseLoopbackAddress(v, &o.grpc) != nullptr)
        Usage("--grpc must be a loopback IPv4 HOST:PORT");
      grpc = true;
    } else if (name == "--http") {
      if (kms::bench::ParseLoopbackAddress(v, &o.http) != nullptr)
        Usage("--http must be a loopback IPv4 HOST:PORT");
      http = true;
    } else if (name == "--org") {
      o.org = v;
      if (o.org.empty() || o.org.size() > 100) Usage("--org must be 1..100 bytes");
    } else if (name == "--want-key") {
      o.want_key = v;
    } else if (name == "--want-iv") {
      o.want_iv = v;
    } else if (name == "--silent") {
      if (!ParseLong(v, 0, 5000, &n)) Usage("--silent must be 0..5000");
      o.silent = static_cast<int>(n);
    } else if (name == "--phase-seconds") {
      if (!ParseLong(v, 1, 300, &n)) Usage("--phase-seconds must be 1..300");
      o.phase_seconds = static_cast<int>(n);
    } else if (name == "--call-timeout-ms") {
      if (!ParseLong(v, 10, 60000, &n)) Usage("--call-timeout-ms must be 10..60000");
      o.call_timeout_ms = static_cast<int>(n);
    } else if (name == "--interval-ms") {
      if (!ParseLong(v, 1, 10000, &n)) Usage("--interval-ms must be 1..10000");
      o.interval_ms = static_cast<int>(n);
    } else if (name == "--server-pid") {
      if (!ParseLong(v, 1, 1L << 30, &o.server_pid)) Usage("--server-pid must be a process id");
    } else {
      Usage("unknown option " + name);
    }
  }
  if (!grpc || !http) Usage("--grpc and --http are required");
  if (o.want_key.size() != 32 || o.want_iv.size() != 32) {
    Usage("--want-key and --want-iv must be 32 hex characters each");
  }
  return o;
}

int NonBlockingSocket() {
  return ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
}

// Milliseconds left until `deadline`, at least 0.
int Left(Clock::time_point deadline) {
  auto ms = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return ms > 0 ? static_cast<int>(ms) : 0;
}

// A connected non-blocking socket, or -1 when connecting fails or misses `deadline`.
int ConnectBy(const sockaddr_in& addr, Clock::time_point deadline) {
  int fd = NonBlockingSocket();
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    if (errno != EINPROGRESS) {
      ::close(fd);
      return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof(err);
    if (::poll(&p, 1, Left(deadline)) != 1 ||
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

bool SendAllBy(int fd, std::string_view bytes, Clock::time_point deadline) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN) return false;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, Left(deadline)) != 1) return false;
  }
  return true;
}

constexpr ssize_t kTimedOut = -2;

// Reads what is there, waiting until `deadline`; 0 when the peer closed, -1 on an error,
// kTimedOut when the deadline passed.
ssize_t RecvBy(int fd, uint8_t* buf, size_t size, Clock::time_point deadline) {
  for (;;) {
    ssize_t n = ::recv(fd, buf, size, 0);
    if (n >= 0) return n;
    if (errno != EAGAIN) return -1;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, Left(deadline)) != 1) return kTimedOut;
  }
}

// Why a call failed, from what the client saw.
const char* RecvFailure(ssize_t r) {
  return r == 0 ? "closed" : r == kTimedOut ? "timeout" : "reset";
}

nghttp2_nv Nv(std::string_view name, std::string_view value) {
  return kms::bench::HeaderField(name, value,
                                 NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE);
}

// One gRPC call on a fresh connection, judged by its exact reply.
class GrpcCall {
 public:
  GrpcCall(const std::string& request, const std::string& want)
      : exchange_(request, 4096), want_(want) {}

  // Null when answered right, else why not.
  const char* Run(const sockaddr_in& addr, Clock::time_point deadline) {
    int fd = ConnectBy(addr, deadline);
    if (fd < 0) return "connect";
    bool ok = Exchange(fd, deadline);
    ::close(fd);
    if (!ok) return why_;
    return exchange_.status() == "0" && exchange_.data() == want_ ? nullptr : "answer";
  }

 private:
  bool Exchange(int fd, Clock::time_point deadline) {
    nghttp2_session* s = exchange_.NewClientSession();
    if (s == nullptr) return false;
    const nghttp2_nv nva[] = {
        Nv(":method", "POST"),
        Nv(":scheme", "http"),
        Nv(":path", "/kms.KmsService/GetRecordsMasterKey"),
        Nv(":authority", "127.0.0.1"),
        Nv("content-type", "application/grpc"),
        Nv("te", "trailers"),
    };
    nghttp2_data_provider body = exchange_.Body();
    bool ok = nghttp2_submit_settings(s, NGHTTP2_FLAG_NONE, nullptr, 0) == 0 &&
              nghttp2_submit_request(s, nullptr, nva, std::size(nva), &body, nullptr) > 0;
    uint8_t buf[16384];
    while (ok && !exchange_.closed()) {
      const uint8_t* out = nullptr;
      ssize_t n;
      while ((n = nghttp2_session_mem_send(s, &out)) > 0) {
        if (!SendAllBy(fd,
                       std::string_view(reinterpret_cast<const char*>(out), static_cast<size_t>(n)),
                       deadline)) {
          ok = false;
          break;
        }
      }
      if (!ok || n < 0 || exchange_.closed()) break;
      ssize_t r = RecvBy(fd, buf, sizeof(buf), deadline);
      if (r <= 0) why_ = RecvFailure(r);
      if (r <= 0 || nghttp2_session_mem_recv(s, buf, static_cast<size_t>(r)) < 0) ok = false;
    }
    nghttp2_session_del(s);
    return ok && exchange_.closed();
  }

  kms::bench::UnaryExchange exchange_;
  const std::string& want_;
  const char* why_ = "protocol";
};

// Null when answered 200, else why not.
const char* HttpProbe(const sockaddr_in& addr, Clock::time_point deadline) {
  int fd = ConnectBy(addr, deadline);
  if (fd < 0) return "connect";
  bool ok = SendAllBy(
      fd, "GET /service-info HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", deadline);
  const char* why = ok ? nullptr : "send";
  std::string reply;
  uint8_t buf[1024];
  while (why == nullptr && reply.size() < 12) {
    ssize_t n = RecvBy(fd, buf, sizeof(buf), deadline);
    if (n <= 0) why = RecvFailure(n);
    if (n <= 0) break;
    reply.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
  }
  ::close(fd);
  if (why != nullptr) return why;
  return reply.rfind("HTTP/1.1 200", 0) == 0 ? nullptr : "answer";
}

// Latencies and outcomes of one client in one phase.
struct Tally {
  uint64_t calls = 0;
  uint64_t ok = 0;
  std::vector<double> ok_ms;                 // latency of the answered calls
  std::map<std::string, uint64_t> failures;  // by what the client saw

  void Print(const char* phase, const char* client) {
    std::sort(ok_ms.begin(), ok_ms.end());
    auto pct = [this](double p) {
      if (ok_ms.empty()) return -1.0;
      size_t i = static_cast<size_t>(p * static_cast<double>(ok_ms.size() - 1) + 0.5);
      return ok_ms[i];
    };
    std::printf("%-7s %-5s calls=%llu ok=%.2f%% p50_ms=%.2f p99_ms=%.2f\n", phase, client,
                static_cast<unsigned long long>(calls),
                calls == 0 ? 0.0 : 100.0 * static_cast<double>(ok) / static_cast<double>(calls),
                pct(0.50), pct(0.99));
    if (!failures.empty()) {
      std::printf("        failed:");
      for (const auto& [why, n] : failures) {
        std::printf(" %s=%llu", why.c_str(), static_cast<unsigned long long>(n));
      }
      std::printf("\n");
    }
  }
};

// Calls `call` on a fresh connection every `interval` until `end`.
template <typename Call>
void Paced(Call call, const Options& o, Clock::time_point end, Tally* t) {
  auto next = Clock::now();
  while (Clock::now() < end) {
    const auto start = Clock::now();
    const char* why = call(start + milliseconds(o.call_timeout_ms));
    ++t->calls;
    if (why != nullptr) ++t->failures[why];
    if (why == nullptr) {
      ++t->ok;
      t->ok_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    next += milliseconds(o.interval_ms);
    if (next > Clock::now()) std::this_thread::sleep_until(next);
  }
}

// The silent connections on both ports, kept open until Stop.
class Attack {
 public:
  explicit Attack(const Options& o) : o_(o) {}
  ~Attack() { Stop(); }

  // Opens the connections (within kOpenBound) and keeps them open from a thread of its own.
  void Start() {
    const auto until = Clock::now() + kOpenBound;
    for (int port = 0; port < 2; ++port) {
      for (int i = 0; i < o_.silent; ++i) slots_.push_back(Slot{port == 0, i % 2 == 1, -1, {}});
    }
    thread_ = std::thread([this, until] { Keep(until); });
  }
  // Waits until every connection is open once, or the open bound has passed.
  void WaitOpen() {
    const auto until = Clock::now() + kOpenBound;
    while (opened_.load() < slots_.size() && Clock::now() < until) {
      std::this_thread::sleep_for(milliseconds(50));
    }
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (Slot& s : slots_) {
      if (s.fd >= 0) ::close(s.fd);
      s.fd = -1;
    }
  }
  uint64_t closed_by_server() const { return closed_by_server_.load(); }
  size_t opened() const { return opened_.load(); }

 private:
  struct Slot {
    bool grpc;
    bool speaks;  // sends the preface (gRPC) or half a request (HTTP)
    int fd;
    Clock::time_point reopen_at;
  };

  void Open(Slot& s) {
    s.fd = NonBlockingSocket();
    if (s.fd < 0) return;
    const sockaddr_in& a = s.grpc ? o_.grpc : o_.http;
    if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0 &&
        errno != EINPROGRESS) {
      ::close(s.fd);
      s.fd = -1;
      return;
    }
    s.reopen_at = {};
  }

  // One pass over the slots: opens missing ones, sends their few bytes once connected, and
  // notices the ones the server closed.
  void Keep(Clock::time_point open_until) {
    std::vector<pollfd> pfds(slots_.size());
    std::vector<char> said(slots_.size(), 0);
    std::vector<char> counted(slots_.size(), 0);
    const std::string grpc_words = std::string(kPreface) + std::string(kEmptySettings);
    const std::string http_words = "GET /service-info HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    while (!stop_) {
      const auto now = Clock::now();
      for (size_t i = 0; i < slots_.size(); ++i) {
        Slot& s = slots_[i];
        if (s.fd < 0 && now >= s.reopen_at && (now < open_until || counted[i])) {
          Open(s);
          said[i] = 0;
        }
        pfds[i] = pollfd{s.fd, static_cast<short>(said[i] ? POLLIN : POLLOUT), 0};
      }
      if (::poll(pfds.data(), pfds.size(), 20) < 0 && errno != EINTR) break;
      for (size_t i = 0; i < slots_.size(); ++i) {
        Slot& s = slots_[i];
        if (s.fd < 0 || pfds[i].revents == 0) continue;
        bool gone = (pfds[i].revents & (POLLERR | POLLHUP)) != 0;
        if (!gone && !said[i] && (pfds[i].revents & POLLOUT)) {
          said[i] = 1;
          if (!counted[i]) {
            counted[i] = 1;
            opened_.fetch_add(1);
          }
          if (s.speaks) {
            const std::string& w = s.grpc ? grpc_words : http_words;
            gone = ::send(s.fd, w.data(), w.size(), MSG_NOSIGNAL) < 0;
          }
        } else if (!gone && (pfds[i].revents & POLLIN)) {
          char buf[4096];
          gone = ::recv(s.fd, buf, sizeof(buf), 0) <= 0;  // what the server says is discarded
        }
        if (gone) {
          ::close(s.fd);
          s.fd = -1;
          s.reopen_at = Clock::now() + kReopenPause;
          closed_by_server_.fetch_add(1);
        }
      }
    }
  }

  const Options& o_;
  std::vector<Slot> slots_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> opened_{0};
  std::atomic<uint64_t> closed_by_server_{0};
};

// A "Name: value kB" line of /proc/PID/status in MiB, or -1.
double StatusMiB(long pid, const std::string& name) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::atof(line.c_str() + name.size() + 1) / 1024.0;
  }
  return -1;
}

long OpenDescriptors(long pid) {
  std::error_code ec;
  long n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return ec ? -1 : n;
}

void RunPhase(const char* name, const Options& o, const std::string& request,
              const std::string& want) {
  const auto end = Clock::now() + std::chrono::seconds(o.phase_seconds);
  Tally grpc, http;
  std::thread g([&] {
    Paced([&](Clock::time_point d) { return GrpcCall(request, want).Run(o.grpc, d); }, o, end,
          &grpc);
  });
  std::thread h(
      [&] { Paced([&](Clock::time_point d) { return HttpProbe(o.http, d); }, o, end, &http); });
  g.join();
  h.join();
  grpc.Print(name, "grpc");
  http.Print(name, "http");
}

}  // namespace

int main(int argc, char** argv) {
  Options o = ParseArgs(argc, argv);
  // Two thousand sockets of our own need more than the usual soft limit.
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  const std::string request = kms::bench::GrpcFrame(kms::bench::ProtoStringField(1, o.org));
  const std::string want = kms::bench::GrpcFrame(kms::bench::ProtoStringField(1, o.want_key) +
                                                 kms::bench::ProtoStringField(2, o.want_iv));

  RunPhase("before", o, request, want);
  const double idle_rss = o.server_pid ? StatusMiB(o.server_pid, "VmRSS") : -1;

  Attack attack(o);
  attack.Start();
  attack.WaitOpen();
  std::printf("attack: %zu of %d silent connections opened; server descriptors %ld\n",
              attack.opened(), 2 * o.silent, o.server_pid ? OpenDescriptors(o.server_pid) : -1);
  std::fflush(stdout);
  RunPhase("during", o, request, want);
  const long during_fds = o.server_pid ? OpenDescriptors(o.server_pid) : -1;
  const uint64_t closed = attack.closed_by_server();
  attack.Stop();
  std::printf("attack: server closed %llu silent connections; server descriptors at end %ld\n",
              static_cast<unsigned long long>(closed), during_fds);
  std::this_thread::sleep_for(milliseconds(500));

  RunPhase("after", o, request, want);
  if (o.server_pid) {
    std::printf("rss_mib idle=%.1f peak=%.1f after=%.1f\n", idle_rss,
                StatusMiB(o.server_pid, "VmHWM"), StatusMiB(o.server_pid, "VmRSS"));
  }
  return 0;
}
