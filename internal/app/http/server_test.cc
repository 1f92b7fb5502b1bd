// The endpoint over loopback sockets: start and listen failures, the start line, socket options,
// accepting under descriptor exhaustion, deadlines, connection and memory pressure, and panic
// reports from many serving threads at once. Replies to request shapes are tested from memory
// (endpoint_test.cc here, request_shapes_test.cc in pkg/http).
#include "internal/app/http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fmt/format.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "nlohmann/json.hpp"
#include "pkg/http/testing/memory_connection.h"

namespace kms::app::endpoint {
namespace {

using ::kms::http::testing::Reply;
using ::kms::http::testing::TakeReply;
using ::testing::StartsWith;

constexpr char kNodeId[] = "6f1c2d3e-4b5a-4c6d-8e7f-0123456789ab";
// Safety net so a broken server fails a test instead of hanging it; not a speed target.
constexpr int kIoTimeoutMs = 10000;

configs::Config TestConfig(std::string version = "1.2.3", std::string host = "127.0.0.1") {
  configs::Config cfg;
  cfg.service_node_id = kNodeId;
  cfg.service_version = std::move(version);
  cfg.http.host = std::move(host);
  cfg.http.port = 0;
  return cfg;
}

// Reads from `fd` until `pred(buffer)` holds, EOF, or the deadline. Returns what was read.
template <typename Pred>
std::string ReadUntil(int fd, int timeout_ms, Pred pred, std::string buffer = {}) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char chunk[16384];
  while (!pred(buffer)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
    const ssize_t n = read(fd, chunk, sizeof(chunk));
    if (n <= 0) break;
    buffer.append(chunk, static_cast<size_t>(n));
  }
  return buffer;
}

// A raw loopback HTTP/1.1 connection with bounded waits.
class Conn {
 public:
  explicit Conn(uint16_t port, int family = AF_INET) {
    fd_ = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (family == AF_INET) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    } else {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port);
      a.sin6_addr = in6addr_loopback;
      connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    }
  }
  ~Conn() {
    if (fd_ >= 0) close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  bool Send(std::string_view raw) {
    while (!raw.empty()) {
      const ssize_t n = ::send(fd_, raw.data(), raw.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      raw.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Parses one reply; `head` when it answers a HEAD request (no body follows).
  Reply Read(bool head = false, int timeout_ms = kIoTimeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (bool ended = false;;) {
      Reply r = TakeReply(pending_, head, ended);
      if (r.ok || ended || !r.error.empty()) return r;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      pollfd pfd{fd_, POLLIN, 0};
      if (left <= 0 || poll(&pfd, 1, static_cast<int>(left)) <= 0) return r;  // timed out
      char chunk[16384];
      const ssize_t n = read(fd_, chunk, sizeof(chunk));
      if (n <= 0) {
        ended = true;
      } else {
        pending_.append(chunk, static_cast<size_t>(n));
      }
    }
  }

  Reply Do(std::string_view method, std::string_view target, std::string_view extra = "") {
    if (!Send(fmt::format("{} {} HTTP/1.1\r\nHost: test\r\n{}\r\n", method, target, extra))) {
      return {};
    }
    return Read(method == "HEAD");
  }

  // Everything until the peer closes (bounded by the timeout).
  std::string ReadToEof() {
    std::string all = std::move(pending_);
    pending_.clear();
    bool eof = false;
    all = ReadUntil(
        fd_, kIoTimeoutMs, [&](const std::string&) { return eof; }, all);
    return all;
  }

  // True when the peer has closed the connection and nothing more is buffered.
  bool PeerClosed() {
    if (!pending_.empty()) return false;
    pollfd pfd{fd_, POLLIN, 0};
    if (poll(&pfd, 1, kIoTimeoutMs) <= 0) return false;
    char c;
    return ::recv(fd_, &c, 1, 0) == 0;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;
};

// A server on loopback with its console captured in a pipe; stopped and joined on destruction.
class Running {
 public:
  explicit Running(configs::Config cfg, std::vector<Route> extra = {}, int out_fd = -1,
                   ConnectionPolicy connections = {})
      : cfg_(std::make_unique<configs::Config>(std::move(cfg))) {
    EXPECT_EQ(pipe2(pipe_, O_CLOEXEC), 0);
    HttpServerOptions options;
    options.output_fd = out_fd >= 0 ? out_fd : pipe_[1];
    options.extra_routes = std::move(extra);
    options.connections = std::move(connections);
    server_ = *NewHttpServer(*cfg_, std::move(options));
    listen_ = server_->Listen();
    if (listen_.ok()) thread_ = std::thread([this] { serve_ = server_->Serve(); });
  }
  ~Running() {
    if (thread_.joinable()) {
      server_->Stop();
      thread_.join();
    }
    server_.reset();
    close(pipe_[0]);
    close(pipe_[1]);
  }

  const absl::Status& listen_status() const { return listen_; }
  HttpServer& server() { return *server_; }
  uint16_t port() const {
    const std::string addr = server_->Addr();
    return static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
  }
  // The next line the server wrote on its console.
  std::string OutputLine() {
    std::string line = ReadUntil(
        pipe_[0], kIoTimeoutMs,
        [this](const std::string& b) { return b.find('\n') != std::string::npos; },
        std::move(console_));
    const size_t nl = line.find('\n');
    if (nl == std::string::npos) return line;
    console_ = line.substr(nl + 1);
    return line.substr(0, nl + 1);
  }
  // Whether nothing (more) was written on the console by now.
  bool ConsoleEmpty() {
    pollfd p{pipe_[0], POLLIN, 0};
    return console_.empty() && poll(&p, 1, 0) == 0;
  }

 private:
  std::unique_ptr<configs::Config> cfg_;
  int pipe_[2] = {-1, -1};
  std::unique_ptr<HttpServer> server_;
  absl::Status listen_;
  absl::Status serve_;
  std::thread thread_;
  std::string console_;
};

TEST(StartTest, StartLineShowsBoundAddress) {
  struct Case {
    std::string name;
    std::string host;
    std::string shown_host;
  };
  const std::vector<Case> cases = {
      {"ipv4 loopback", "127.0.0.1", "127.0.0.1"},
      {"empty host is dual-stack wildcard", "", "[::]"},
      {"ipv4 wildcard is dual-stack too", "0.0.0.0", "[::]"},
      {"bracketed ipv6 wildcard", "[::]", "[::]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Running srv(TestConfig("1.2.3", c.host));
    ASSERT_TRUE(srv.listen_status().ok()) << srv.listen_status();
    EXPECT_NE(srv.port(), 0);
    const std::string want_addr = fmt::format("{}:{}", c.shown_host, srv.port());
    EXPECT_EQ(srv.server().Addr(), want_addr);
    EXPECT_EQ(srv.OutputLine(), "⇨ http server started on " + want_addr + "\n");
    Conn v4(srv.port(), AF_INET);
    ASSERT_TRUE(v4.connected());
    EXPECT_EQ(v4.Do("GET", "/service-info").status, 200);
    if (c.shown_host == "[::]") {
      Conn v6(srv.port(), AF_INET6);
      if (v6.connected()) {
        EXPECT_EQ(v6.Do("GET", "/service-info").status, 200);
      }
    }
  }
}

// Whether this host can listen on the IPv6 loopback at all.
bool HasIpv6Loopback() {
  const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  close(fd);
  return ok;
}

// Every wildcard host takes connections on both loopbacks, "0.0.0.0" included.
TEST(StartTest, WildcardHostsAcceptIPv4AndIPv6) {
  const bool v6 = HasIpv6Loopback();
  for (const std::string host : {"0.0.0.0", "", "::", "[::]"}) {
    SCOPED_TRACE("host \"" + host + "\"");
    Running srv(TestConfig("1.2.3", host));
    ASSERT_TRUE(srv.listen_status().ok()) << srv.listen_status();
    Conn v4(srv.port(), AF_INET);
    ASSERT_TRUE(v4.connected()) << "127.0.0.1 refused";
    EXPECT_EQ(v4.Do("GET", "/service-info").status, 200);
    if (!v6) continue;  // no IPv6 loopback on this host: only the IPv4 half applies
    Conn v6conn(srv.port(), AF_INET6);
    ASSERT_TRUE(v6conn.connected()) << "[::1] refused";
    EXPECT_EQ(v6conn.Do("GET", "/service-info").status, 200);
  }
  if (!v6) GTEST_SKIP() << "no IPv6 loopback: the [::1] half was skipped";
}

TEST(StartTest, StartLineIsGreenOnATerminal) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    GTEST_SKIP() << "no pseudo-terminal available";
  }
  const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  {
    Running srv(TestConfig(), {}, slave);
    ASSERT_TRUE(srv.listen_status().ok());
    const std::string want = fmt::format("\x1b[32m127.0.0.1:{}\x1b[0m", srv.port());
    const std::string got = ReadUntil(master, kIoTimeoutMs, [&](const std::string& b) {
      return b.find('\n') != std::string::npos;
    });
    EXPECT_THAT(got, StartsWith("⇨ http server started on " + want));
  }
  close(slave);
  close(master);
}

TEST(StartTest, ListenFailuresReturnAtOnceWithoutStartLine) {
  // Hold a port so that binding it again fails.
  const int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  socklen_t len = sizeof(a);
  ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const int taken = ntohs(a.sin_port);

  struct Case {
    std::string name;
    std::string host;
    int64_t port;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"port in use", "127.0.0.1", taken,
       fmt::format("listen tcp 127.0.0.1:{}: bind: address already in use", taken)},
      {"port out of range", "127.0.0.1", 70000, "listen tcp: address 70000: invalid port"},
      {"negative port", "127.0.0.1", -1, "listen tcp: address -1: invalid port"},
      {"unclosed bracket", "[::1", 0, "listen tcp: address [::1:0: missing ']' in address"},
      {"stray bracket", "a]b", 0, "listen tcp: address a]b:0: unexpected ']' in address"},
      {"non-local address", "192.0.2.1", 0,
       "listen tcp 192.0.2.1:0: bind: cannot assign requested address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    configs::Config cfg = TestConfig("1.2.3", c.host);
    cfg.http.port = c.port;
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC | O_NONBLOCK), 0);
    HttpServerOptions options;
    options.output_fd = out[1];
    std::unique_ptr<HttpServer> server = *NewHttpServer(cfg, std::move(options));
    const absl::Status s = server->Start();  // must not block
    EXPECT_FALSE(s.ok());
    EXPECT_EQ(s.message(), c.error);
    char buf[64];
    EXPECT_EQ(read(out[0], buf, sizeof(buf)), -1) << "no start line on failure";
    close(out[0]);
    close(out[1]);
  }
  close(holder);
}

TEST(StartTest, ServerSocketsGetKeepAlive) {
  Running srv(TestConfig());
  ASSERT_TRUE(srv.listen_status().ok());
  Conn conn(srv.port());
  ASSERT_EQ(conn.Do("GET", "/service-info").status, 200);  // the server has accepted by now
  sockaddr_in mine{};
  socklen_t len = sizeof(mine);
  ASSERT_EQ(getsockname(conn.fd(), reinterpret_cast<sockaddr*>(&mine), &len), 0);
  // The accepted socket lives in this process: find it by its peer address.
  int found = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_storage peer{};
    socklen_t plen = sizeof(peer);
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0 ||
        peer.ss_family != AF_INET) {
      continue;
    }
    const auto& p = reinterpret_cast<const sockaddr_in&>(peer);
    if (p.sin_port != mine.sin_port || p.sin_addr.s_addr != mine.sin_addr.s_addr) continue;
    int keepalive = 0, idle = 0, nodelay = 0;
    socklen_t ol = sizeof(int);
    getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &keepalive, &ol);
    ol = sizeof(int);
    getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &ol);
    ol = sizeof(int);
    getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &ol);
    EXPECT_EQ(keepalive, 1);
    EXPECT_EQ(idle, 180);
    EXPECT_EQ(nodelay, 1);
    ++found;
  }
  EXPECT_EQ(found, 1) << "exactly one accepted socket for the connection";
}

// Many serving threads report at once; each report stays one whole JSON line.
TEST(PanicRecoverTest, ConcurrentPanicsKeepLinesWhole) {
  Running srv(
      TestConfig(),
      {{"GET", "/throw", [](Context&) -> absl::Status { throw std::runtime_error("boom <1>"); }}});
  ASSERT_TRUE(srv.listen_status().ok());
  (void)srv.OutputLine();
  constexpr int kClients = 4;
  constexpr int kEach = 10;
  // Reports are read while they are written: a full pipe would block the server.
  std::vector<std::string> lines;
  std::thread reader([&] {
    for (int i = 0; i < kClients * kEach; ++i) lines.push_back(srv.OutputLine());
  });
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&srv] {
      Conn conn(srv.port());
      for (int j = 0; j < kEach; ++j) EXPECT_EQ(conn.Do("GET", "/throw").status, 500);
    });
  }
  for (std::thread& t : clients) t.join();
  reader.join();
  for (size_t i = 0; i < lines.size(); ++i) {
    const nlohmann::json report =
        nlohmann::json::parse(lines[i], nullptr, /*allow_exceptions=*/false);
    ASSERT_TRUE(report.is_object()) << "line " << i << ": " << lines[i];
  }
}

// Lowers the file limit to 256, opens `client`, takes every descriptor left into `filler` and
// connects `client` to `port`, so that the server's accept of it fails for want of a descriptor.
// Returns what went wrong, if anything.
std::string ExhaustAndConnect(int port, int& client, std::vector<int>& filler) {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = 256;
  if (setrlimit(RLIMIT_NOFILE, &rl) != 0) return "setrlimit failed";
  client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (client < 0) return "client socket";
  for (int fd; (fd = dup(0)) >= 0;) filler.push_back(fd);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(client, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return "connect";
  return "";
}

// Sends a probe request on `client`; false if it could not be sent whole.
bool SendPing(int client) {
  const std::string request =
      std::string("GET /ping?service_node_id=") + kNodeId + " HTTP/1.1\r\nHost: a\r\n\r\n";
  return send(client, request.data(), request.size(), MSG_NOSIGNAL) ==
         static_cast<ssize_t>(request.size());
}

// Runs in a child process: lowers the file limit until accept fails, then frees descriptors.
// Returns an empty string on success, else what went wrong.
std::string AcceptSurvivesDescriptorExhaustion() {
  Running srv(TestConfig());
  if (!srv.listen_status().ok()) return "listen: " + std::string(srv.listen_status().message());
  if (srv.OutputLine().find("started on") == std::string::npos) return "no start line";
  int client = -1;
  std::vector<int> filler;
  if (std::string problem = ExhaustAndConnect(srv.port(), client, filler); !problem.empty()) {
    return problem;
  }
  const std::string want = fmt::format(
      "http: Accept error: accept tcp 127.0.0.1:{}: accept4: too many open files; retrying in "
      "5ms\n",
      srv.port());
  const std::string line = srv.OutputLine();
  for (int fd : filler) close(fd);
  if (line != want) return "diagnostic: " + line;
  if (!SendPing(client)) return "send";
  const std::string reply = ReadUntil(client, kIoTimeoutMs, [](const std::string& b) {
    return b.find("\r\n\r\n") != std::string::npos;
  });
  close(client);
  if (reply.rfind("HTTP/1.1 204 No Content\r\n", 0) != 0) return "reply: " + reply;
  return "";
}

// Runs `scenario` in a child process (it lowers the descriptor limit and fills the table, which
// must not leak into the other tests) and fails with what it reports, if anything.
void ExpectPassesInAChild(std::string (*scenario)()) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string problem = scenario();
        if (!problem.empty()) std::fprintf(stderr, "%s\n", problem.c_str());
        std::_Exit(problem.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(AcceptTest, DescriptorExhaustionIsReportedAndSurvived) {
  ExpectPassesInAChild(AcceptSurvivesDescriptorExhaustion);
}

// Runs in a child process: the same exhaustion while nobody reads the console, which then cannot
// take the accept diagnostics. Serving must go on regardless. Returns what went wrong, if
// anything.
std::string AcceptSurvivesExhaustionWithFullConsole() {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return "pipe";
  std::string problem;
  {
    Running srv(TestConfig(), {}, out[1]);
    if (!srv.listen_status().ok()) return "listen: " + std::string(srv.listen_status().message());
    // Fill the console through a non-blocking description of this test's own; the server's
    // descriptor keeps its blocking mode.
    const int fill = open(("/proc/self/fd/" + std::to_string(out[1])).c_str(),
                          O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fill < 0) return "console filler";
    const std::string block(4096, '#');
    for (size_t chunk : {size_t{4096}, size_t{1}}) {
      while (write(fill, block.data(), chunk) > 0) {
      }
    }
    close(fill);
    int client = -1;
    std::vector<int> filler;
    if (std::string problem = ExhaustAndConnect(srv.port(), client, filler); !problem.empty()) {
      return problem;
    }
    if (!SendPing(client)) return "send";
    // Several accept attempts fail, each with a diagnostic the console cannot take.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (int fd : filler) close(fd);
    const std::string reply = ReadUntil(client, kIoTimeoutMs, [](const std::string& b) {
      return b.find("\r\n\r\n") != std::string::npos;
    });
    close(client);
    if (reply.rfind("HTTP/1.1 204 No Content\r\n", 0) != 0) problem = "reply: " + reply;
    // Reading frees a server thread that a blocking console would hold, so the stop below ends.
    const std::string console = ReadUntil(out[0], 1000, [](const std::string&) { return false; });
    if (problem.empty() && console.find("http: Accept error: ") == std::string::npos &&
        console.find("http: console dropped ") == std::string::npos) {
      problem = "the diagnostics were neither kept nor counted";
    }
  }
  close(out[0]);
  close(out[1]);
  return problem;
}

TEST(AcceptTest, FullConsoleDoesNotStallServing) {
  ExpectPassesInAChild(AcceptSurvivesExhaustionWithFullConsole);
}

void RaiseFileLimit(rlim_t want) {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < want && rl.rlim_max >= want) {
    rl.rlim_cur = want;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

// Idle keep-alive connections and half-sent requests hold no thread: the probe still answers.
TEST(StarvationTest, IdleConnectionsDoNotStarveProbe) {
  constexpr int kIdle = 500;
  RaiseFileLimit(4 * kIdle + 256);
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < 2 * kIdle + 64) GTEST_SKIP() << "file limit too low: " << rl.rlim_cur;

  Running srv(TestConfig());
  ASSERT_TRUE(srv.listen_status().ok());
  std::vector<std::unique_ptr<Conn>> idle;
  for (int i = 0; i < kIdle; ++i) {
    auto c = std::make_unique<Conn>(srv.port());
    ASSERT_TRUE(c->connected()) << i;
    if (i % 2 == 0) {
      ASSERT_EQ(c->Do("GET", "/service-info").status, 200);  // now idle between requests
    } else {
      ASSERT_TRUE(c->Send("GET /ping HTTP/1.1\r\nHost: a\r\n"));  // header never finished
    }
    idle.push_back(std::move(c));
  }
  Conn probe(srv.port());
  ASSERT_TRUE(probe.Send(std::string("GET /ping?service_node_id=") + kNodeId +
                         " HTTP/1.1\r\nHost: a\r\n\r\n"));
  const Reply r = probe.Read(false, /*timeout_ms=*/1000);
  ASSERT_TRUE(r.ok) << "probe got no answer within a second";
  EXPECT_EQ(r.status, 204);
  // The idle connections were kept, not dropped.
  EXPECT_EQ(idle.front()->Do("GET", "/service-info").status, 200);
  ASSERT_TRUE(idle[1]->Send("\r\n"));
  EXPECT_EQ(idle[1]->Read().status, 400);  // the half-sent /ping completes, without the id
}

// The reasons the endpoint reports for the connections it ends on its own; thread-safe.
class CloseLog {
 public:
  kms::http::CloseObserver Observer() {
    return [this](kms::http::CloseReason reason) {
      std::lock_guard<std::mutex> lock(mu_);
      reasons_.emplace_back(kms::http::CloseReasonName(reason));
    };
  }
  // The reasons once `n` arrived (bounded wait), sorted.
  std::vector<std::string> WaitFor(size_t n) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kIoTimeoutMs);
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (reasons_.size() >= n || std::chrono::steady_clock::now() > deadline) {
          std::vector<std::string> r = reasons_;
          std::sort(r.begin(), r.end());
          return r;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  std::mutex mu_;
  std::vector<std::string> reasons_;
};

// Connections that send nothing, half a request, or no next request are closed once their
// deadline passes (shortened here): a started request gets a 408 first.
TEST(DeadlineTest, SilentHalfSentAndIdleConnectionsAreClosed) {
  CloseLog closes;
  ConnectionPolicy policy;
  policy.limits.read = std::chrono::milliseconds(300);
  policy.limits.idle = std::chrono::milliseconds(300);
  policy.on_close = closes.Observer();
  Running srv(TestConfig(), {}, -1, std::move(policy));
  ASSERT_TRUE(srv.listen_status().ok());

  Conn silent(srv.port());
  Conn half(srv.port());
  Conn kept(srv.port());
  ASSERT_TRUE(half.Send("GET /ping HTTP/1.1\r\nHost: a\r\n"));
  ASSERT_EQ(kept.Do("GET", "/service-info").status, 200);

  EXPECT_EQ(silent.ReadToEof(), "");
  EXPECT_EQ(half.ReadToEof(),
            "HTTP/1.1 408 Request Timeout\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Connection: close\r\n\r\n408 Request Timeout");
  EXPECT_EQ(kept.ReadToEof(), "");
  for (Conn* c : {&silent, &half, &kept}) EXPECT_TRUE(c->PeerClosed());
  EXPECT_EQ(closes.WaitFor(3),
            (std::vector<std::string>{"header_timeout", "header_timeout", "idle_timeout"}));
  // The server goes on serving.
  Conn after(srv.port());
  EXPECT_EQ(after.Do("GET", "/service-info").status, 200);
}

// A client that sends its request a byte at a time, for twice the read deadline in all, is
// served: each byte restarts that wait.
TEST(DeadlineTest, SlowClientThatKeepsSendingIsServed) {
  ConnectionPolicy policy;
  policy.limits.read = std::chrono::seconds(2);
  Running srv(TestConfig(), {}, -1, std::move(policy));
  ASSERT_TRUE(srv.listen_status().ok());
  Conn conn(srv.port());
  const std::string request = "GET /service-info HTTP/1.1\r\nHost: a\r\n\r\n";
  for (char c : request) {
    ASSERT_TRUE(conn.Send(std::string(1, c)));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const Reply r = conn.Read();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 200);
}

// Past the connection limit, the connection idle longest is closed so the new caller is served.
TEST(PressureTest, ConnectionLimitClosesTheIdlest) {
  CloseLog closes;
  ConnectionPolicy policy;
  policy.max_connections = 3;
  policy.on_close = closes.Observer();
  Running srv(TestConfig(), {}, -1, std::move(policy));
  ASSERT_TRUE(srv.listen_status().ok());
  std::vector<std::unique_ptr<Conn>> old;
  for (int i = 0; i < 3; ++i) {
    old.push_back(std::make_unique<Conn>(srv.port()));
    ASSERT_EQ(old.back()->Do("GET", "/service-info").status, 200) << i;
    // The server marks a connection active again once its reply is written, which a loaded
    // machine may do after the client has read it: keep the first clearly the idlest.
    if (i == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  Conn fresh(srv.port());
  EXPECT_EQ(fresh.Do("GET", "/service-info").status, 200);
  EXPECT_TRUE(old[0]->PeerClosed());
  EXPECT_EQ(closes.WaitFor(1), std::vector<std::string>{"descriptor_pressure"});
  EXPECT_EQ(old[2]->Do("GET", "/service-info").status, 200) << "the others stay";
}

// When the request-memory budget is spent by connections holding large unfinished header
// sections, they are refused with 503 while a small request is served.
TEST(PressureTest, MemoryBudgetShedsBigHoldersNotSmallRequests) {
  CloseLog closes;
  ConnectionPolicy policy;
  policy.request_memory_budget = 64 * 1024;
  policy.on_close = closes.Observer();
  Running srv(TestConfig(), {}, -1, std::move(policy));
  ASSERT_TRUE(srv.listen_status().ok());
  std::vector<std::unique_ptr<Conn>> holders;
  for (int i = 0; i < 3; ++i) {
    holders.push_back(std::make_unique<Conn>(srv.port()));
    // About 60 KiB each, under the header limit; two of them do not fit the budget.
    ASSERT_TRUE(holders.back()->Send("GET /service-info HTTP/1.1\r\nHost: a\r\nX-Pad: " +
                                     std::string(60 * 1024, 'p')));
  }
  Conn small(srv.port());
  ASSERT_TRUE(small.Send(std::string("GET /ping?service_node_id=") + kNodeId +
                         " HTTP/1.1\r\nHost: a\r\n\r\n"));
  const Reply r = small.Read();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 204);

  EXPECT_GE(closes.WaitFor(2).size(), 2u);
  int refused = 0;
  for (auto& h : holders) {
    // A holder the budget kept may finish its request and is served.
    if (!h->Send("\r\n\r\n")) {
      ++refused;
      continue;
    }
    const Reply hr = h->Read();
    if (hr.ok && hr.status == 503) {
      ++refused;
      EXPECT_TRUE(h->PeerClosed());
    } else {
      EXPECT_TRUE(hr.ok);
      EXPECT_EQ(hr.status, 200);
    }
  }
  EXPECT_GE(refused, 2);
  for (const std::string& reason : closes.WaitFor(2)) EXPECT_EQ(reason, "memory_budget");
}

// Runs in a child process: accept fails for want of descriptors while an idle keep-alive
// connection is open. That connection is closed to make room, so a new caller is served with
// every other descriptor still taken. Returns what went wrong, if anything.
std::string ExhaustionMakesRoomForNewCaller() {
  Running srv(TestConfig());
  if (!srv.listen_status().ok()) return "listen: " + std::string(srv.listen_status().message());
  Conn idle(srv.port());
  if (idle.Do("GET", "/service-info").status != 200) return "idle connection not served";
  int client = -1;
  std::vector<int> filler;
  if (std::string problem = ExhaustAndConnect(srv.port(), client, filler); !problem.empty()) {
    return problem;
  }
  std::string problem;
  if (!SendPing(client)) problem = "send";
  const std::string reply = ReadUntil(client, kIoTimeoutMs, [](const std::string& b) {
    return b.find("\r\n\r\n") != std::string::npos;
  });
  if (problem.empty() && reply.rfind("HTTP/1.1 204 No Content\r\n", 0) != 0) {
    problem = "reply: " + reply;
  }
  if (problem.empty() && !idle.PeerClosed()) problem = "the idle connection was kept";
  for (int fd : filler) close(fd);
  close(client);
  return problem;
}

TEST(AcceptTest, DescriptorExhaustionClosesTheIdlestForNewCallers) {
  ExpectPassesInAChild(ExhaustionMakesRoomForNewCaller);
}

}  // namespace
}  // namespace kms::app::endpoint
