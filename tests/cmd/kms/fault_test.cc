// The built kms binary under faults around it: its log directory taken away, a Consul agent
// that fails or stops answering, too few descriptors, garbage and silent peers on both ports,
// and floods of malformed HTTP/2 and gRPC frames. Whatever happens, the process must not end
// and must keep answering well-formed calls with the right key pair; checked with real calls.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "nlohmann/json.hpp"
#include "pkg/consul/testing/fake_agent.h"
#include "pkg/rpc/testing/h2_test_client.h"
#include "tests/support/kms_process.h"
#include "tests/support/known_answer.h"
#include "tests/support/loopback.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kms::consul::testing::FakeAgent;
using kms::consul::testing::RecordedRequest;
using kms::consul::testing::ScriptedReply;
using kms::rpc::testing::GrpcFrame;
using kms::rpc::testing::GrpcPrefix;
using kms::rpc::testing::GrpcRequestHeaders;
using kms::rpc::testing::H2Client;
using kms::testing::KmsProcess;
using kms::testing::ProcessOutcome;
using ::testing::HasSubstr;

const std::string kBinary = KMS_BINARY;
const std::string kSecret = "fault-test-master-secret-Zq81";
const std::string kPepper = "FaultPepper012345678";
const std::string kMethod = "/kms.KmsService/GetRecordsMasterKey";
constexpr std::chrono::seconds kGuard{20};  // only against hanging

using kms::testing::Connect;
using kms::testing::Fd;
using kms::testing::FreePort;

void SendAll(int fd, const std::string& bytes) {
  for (size_t off = 0; off < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;  // the peer may close at any point; that is its right
    off += static_cast<size_t>(n);
  }
}

// Reads and discards until the peer closes or `bound` passes.
void DrainUntilClosed(int fd, std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  char buf[4096];
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    if (::recv(fd, buf, sizeof(buf), 0) <= 0) return;
  }
}

// A protobuf length-delimited field with a short (one-byte length) value.
std::string Field(int number, const std::string& value) {
  return std::string(1, static_cast<char>(number << 3 | 2)) +
         std::string(1, static_cast<char>(value.size())) + value;
}

// One well-formed GetRecordsMasterKey call for `org` on a fresh connection: OK with the pair
// that secret, pepper and `org` give.
::testing::AssertionResult CallAnswers(int port, const std::string& org = "acme") {
  absl::StatusOr<std::unique_ptr<H2Client>> c = H2Client::Connect(static_cast<uint16_t>(port));
  if (!c.ok()) return ::testing::AssertionFailure() << "connect: " << c.status();
  const int32_t id = (*c)->Start(GrpcRequestHeaders(kMethod), GrpcFrame(Field(1, org)), true);
  absl::StatusOr<kms::rpc::testing::H2Reply> r = (*c)->Wait(id);
  if (!r.ok()) return ::testing::AssertionFailure() << "call: " << r.status();
  const auto [key, iv] = kms::testing::KnownAnswer(kSecret, kPepper, org);
  const std::string want = GrpcFrame(Field(1, key) + Field(2, iv));
  if (r->Trailer("grpc-status") != "0" || r->data != want) {
    return ::testing::AssertionFailure()
           << "call for " << org << ": grpc-status \"" << r->Trailer("grpc-status")
           << "\" message \"" << r->Trailer("grpc-message") << "\", " << r->data.size()
           << " body bytes";
  }
  return ::testing::AssertionSuccess();
}

// The status code of GET `target` on 127.0.0.1:`port`, or -1 without a complete status line.
int HttpGetStatus(int port, const std::string& target) {
  Fd fd = Connect(port);
  if (fd.get() < 0) return -1;
  SendAll(fd.get(), "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  std::string reply;
  char buf[1024];
  ssize_t n;
  while (reply.size() < 12 && (n = ::recv(fd.get(), buf, sizeof(buf), 0)) > 0) {
    reply.append(buf, static_cast<size_t>(n));
  }
  if (reply.size() < 12 || reply.rfind("HTTP/1.1 ", 0) != 0) return -1;
  return std::stoi(reply.substr(9, 3));
}

// Polls `done` until it holds or the guard passes.
bool Eventually(const std::function<bool()>& done) {
  const auto until = Clock::now() + kGuard;
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// An HTTP/2 frame: 24-bit length, type, flags, stream id, then `payload`. `length` overrides
// the announced length when not negative.
std::string Frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload,
                  int64_t length = -1) {
  const uint32_t len = length >= 0 ? static_cast<uint32_t>(length) : payload.size();
  std::string f;
  f += static_cast<char>(len >> 16 & 0xff);
  f += static_cast<char>(len >> 8 & 0xff);
  f += static_cast<char>(len & 0xff);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  for (int shift : {24, 16, 8, 0}) f += static_cast<char>(stream >> shift & 0xff);
  return f + payload;
}

const std::string kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr uint8_t kData = 0, kHeaders = 1, kPriority = 2, kRstStream = 3, kSettings = 4, kPing = 6,
                  kGoaway = 7, kWindowUpdate = 8, kContinuation = 9;
constexpr uint8_t kEndStream = 1, kEndHeaders = 4;

class KmsFaultTest : public kms::testing::TempDirTest {
 protected:
  KmsFaultTest() : TempDirTest("kms_fault_test_") {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TempDirTest::SetUp());
    grpc_port_ = FreePort();
    http_port_ = FreePort();
  }
  void TearDown() override {
    kms_.reset();
    TempDirTest::TearDown();
  }

  // Starts kms on both ports with `extra` appended to its configuration and waits until a
  // well-formed call is answered.
  void StartKms(const std::string& extra = "") {
    const std::string config =
        kms::testing::WriteKmsConfig(dir_, "1.0.0", kSecret, grpc_port_, http_port_, extra);
    kms_ = KmsProcess::Start(kBinary, {"-config", config}, {{"RECORDS_PEPPER", kPepper}});
    ASSERT_NE(kms_, nullptr);
    ASSERT_TRUE(kms_->WaitServing()) << kms_->Err();
    ASSERT_TRUE(Eventually([&] { return CallAnswers(grpc_port_, "warm-up"); })) << kms_->Out();
  }

  // Both ports answer well-formed requests with the right answers.
  void ExpectServing(const std::string& when) {
    EXPECT_TRUE(CallAnswers(grpc_port_)) << when;
    EXPECT_EQ(HttpGetStatus(http_port_, "/service-info"), 200) << when;
    EXPECT_EQ(HttpGetStatus(http_port_, "/ping?service_node_id=" + node_id_),
              node_id_.empty() ? 400 : 204)
        << when;
  }

  // Stops the process with SIGTERM and expects a clean exit within the guard.
  ProcessOutcome ExpectCleanStop(const std::string& when) {
    kms_->Signal(SIGTERM);
    ProcessOutcome o = kms_->Finish(kGuard);
    EXPECT_FALSE(o.timed_out) << when << ": no end after SIGTERM";
    EXPECT_TRUE(o.exited) << when << ": killed by signal " << o.signal;
    EXPECT_EQ(o.status, 0) << when << "\nstdout: " << o.out << "\nstderr: " << o.err;
    for (const std::string* s : {&o.out, &o.err}) {
      EXPECT_THAT(*s, ::testing::Not(HasSubstr(kSecret))) << when;
      EXPECT_THAT(*s, ::testing::Not(HasSubstr(kPepper))) << when;
    }
    kms_.reset();
    return o;
  }

  int grpc_port_ = 0;
  int http_port_ = 0;
  std::string node_id_;  // the instance id, when a registration showed it
  std::unique_ptr<KmsProcess> kms_;
};

// A Consul section that registers with `agent` on the loopback interface, re-registering every
// 200 ms.
std::string ConsulConfig(const FakeAgent& agent) {
  return "consul:\n  enabled: true\n  agentHTTPAddr: \"" + agent.address() +
         "\"\n  serviceGroup: kms-fault\n  serviceIface: lo\n  serviceCheckProtocol: http\n"
         "  serviceCheckEndpoint: /ping\n  reRegisterTime: 200ms\n";
}

// The instance id of the first registration the agent received.
std::string RegisteredId(const FakeAgent& agent) {
  for (const RecordedRequest& r : agent.Requests()) {
    if (r.method == "PUT" && r.path == "/v1/agent/service/register") {
      return nlohmann::json::parse(r.body).at("ID");
    }
  }
  return "";
}

TEST_F(KmsFaultTest, LogDirectoryTakenAwayWhileServing) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& log_dir)> fault;
    bool file_comes_back;     // the shutdown entry recreates the directory and the file
    std::string want_stderr;  // the logger's report of an entry the file could not take
  };
  const std::vector<Case> cases = {
      {"directory removed", [](const fs::path& d) { fs::remove_all(d); }, true, ""},
      {"directory replaced by a file",
       [](const fs::path& d) {
         fs::remove_all(d);
         std::ofstream(d) << "not a directory\n";
       },
       false, "write error: "},
      {"log file replaced by a directory",
       [](const fs::path& d) {
         fs::remove(d / "kms.log");
         fs::create_directory(d / "kms.log");
       },
       false, "write error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto agent = FakeAgent::Start();
    ASSERT_TRUE(agent.ok()) << agent.status();
    const fs::path log_dir = fs::path(dir_) / ("logs-" + std::to_string(&c - cases.data()));
    const fs::path log_file = log_dir / "kms.log";
    ASSERT_NO_FATAL_FAILURE(StartKms(ConsulConfig(**agent) + "log:\n  writeToFile: true\n" +
                                     "  filePath: " + log_file.string() + "\n"));
    node_id_ = RegisteredId(**agent);
    ASSERT_FALSE(node_id_.empty());
    ASSERT_TRUE(Eventually([&] {
      std::ifstream in(log_file);
      std::stringstream s;
      s << in.rdbuf();
      return s.str().find("Start serve GRPC") != std::string::npos;
    }));

    c.fault(log_dir);
    ExpectServing("after the fault");

    // The deregistration at shutdown writes an entry: to a recreated file, or reported.
    const ProcessOutcome o = ExpectCleanStop("stop");
    const std::string done = "deregister service " + node_id_ + " complete";
    EXPECT_THAT(o.out, HasSubstr(done));
    if (c.file_comes_back) {
      std::ifstream in(log_file);
      std::string line, all;
      while (std::getline(in, line)) {
        EXPECT_TRUE(nlohmann::json::accept(line)) << line;
        all += line + "\n";
      }
      EXPECT_THAT(all, HasSubstr(done)) << "the log file was not recreated with the entry";
    }
    if (!c.want_stderr.empty()) {
      EXPECT_THAT(o.err, HasSubstr(c.want_stderr));
    }
    node_id_.clear();
  }
}

TEST_F(KmsFaultTest, FailingConsulAgentNeitherStopsServingNorHoldsTheShutdown) {
  struct Case {
    std::string name;
    ScriptedReply reply;
    std::string want_warning;  // in the shutdown's "error deregister service" entry
  };
  auto reply = [](int status, bool hang, bool close) {
    ScriptedReply r;
    r.status = status;
    r.body = "agent broken";
    r.hang = hang;
    r.close = close;
    return r;
  };
  const std::vector<Case> cases = {
      {"answers 500", reply(500, false, false), "Unexpected response code: 500"},
      {"hangs up without a reply", reply(200, false, true), "PUT \\\"http://"},
      {"stops answering", reply(200, true, false), "request deadline exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto agent = FakeAgent::Start();
    ASSERT_TRUE(agent.ok()) << agent.status();
    ASSERT_NO_FATAL_FAILURE(StartKms(ConsulConfig(**agent)));
    node_id_ = RegisteredId(**agent);
    ASSERT_FALSE(node_id_.empty());

    // From now on every request fails; the re-registration keeps meeting the fault.
    for (const char* method : {"GET", "PUT"}) (*agent)->Script(method, "/v1/", c.reply);
    const size_t before = (*agent)->Requests().size();
    EXPECT_TRUE((*agent)->WaitFor([&](const auto& rs) { return rs.size() > before; }, kGuard));
    ExpectServing("while the agent fails");

    const ProcessOutcome o = ExpectCleanStop("stop");
    EXPECT_THAT(o.out, HasSubstr("error deregister service " + node_id_ + ", err="));
    EXPECT_THAT(o.out, HasSubstr(c.want_warning));
    (*agent)->Stop();
    node_id_.clear();
  }
}

TEST_F(KmsFaultTest, DescriptorLimitReachedAndRecovered) {
  ASSERT_NO_FATAL_FAILURE(StartKms());
  const pid_t pid = kms_->Pid();
  if (!kms::testing::CanSeeDescriptors(pid)) GTEST_SKIP() << kms::testing::kNotDumpableSkip;
  // A few descriptors above what the process holds now: the connections below exhaust them.
  int open = 0;
  for ([[maybe_unused]] const auto& e :
       fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    ++open;
  }
  rlimit low{static_cast<rlim_t>(open + 4), 0};
  rlimit original{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &original), 0) << std::strerror(errno);
  low.rlim_max = original.rlim_max;
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &low, nullptr), 0) << std::strerror(errno);

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    {
      std::vector<Fd> held;
      for (int i = 0; i < 48; ++i) {
        held.push_back(Connect(grpc_port_));
        held.push_back(Connect(http_port_));
      }
      // Long enough for several accept attempts and their back-off.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    // The limit stays low: only the closed connections give the descriptors back.
    EXPECT_TRUE(Eventually([&] { return bool(CallAnswers(grpc_port_)); })) << kms_->Out();
    EXPECT_TRUE(Eventually([&] { return HttpGetStatus(http_port_, "/service-info") == 200; }));
  }
  EXPECT_THAT(kms_->Out(), HasSubstr("accept tcp"));
  ExpectServing("after the connections closed");
  ExpectCleanStop("stop");
}

// The service raises its soft descriptor limit to the hard one at start, so the usual 1024 does
// not cap the connections it can hold.
TEST_F(KmsFaultTest, StartRaisesTheDescriptorLimitToTheHardLimit) {
  rlimit mine{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
  ASSERT_GE(mine.rlim_max, 256u);
  // Inherited by the child: a soft limit below the hard one.
  rlimit lowered = mine;
  lowered.rlim_cur = std::min<rlim_t>(mine.rlim_cur, mine.rlim_max / 2);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  StartKms();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &mine), 0);
  if (HasFatalFailure()) return;
  rlimit served{};
  ASSERT_EQ(::prlimit(kms_->Pid(), RLIMIT_NOFILE, nullptr, &served), 0) << std::strerror(errno);
  EXPECT_EQ(served.rlim_cur, mine.rlim_max);
  EXPECT_EQ(served.rlim_max, mine.rlim_max);
  ExpectCleanStop("stop");
}

// More silent gRPC connections than the process has descriptors do not lock callers out: the
// server closes the ones that did least to let each new caller in, and counts them.
TEST_F(KmsFaultTest, SilentConnectionsHoldingEveryDescriptorDoNotLockCallersOut) {
  ASSERT_NO_FATAL_FAILURE(StartKms("metrics: {enabled: true}\n"));
  const pid_t pid = kms_->Pid();
  if (!kms::testing::CanSeeDescriptors(pid)) GTEST_SKIP() << kms::testing::kNotDumpableSkip;
  int open = 0;
  for ([[maybe_unused]] const auto& e :
       fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    ++open;
  }
  rlimit original{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &original), 0) << std::strerror(errno);
  rlimit low{static_cast<rlim_t>(open + 16), original.rlim_max};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &low, nullptr), 0) << std::strerror(errno);

  // Half send nothing, half the HTTP/2 preface and SETTINGS; all of them stay connected.
  std::vector<Fd> held;
  for (int i = 0; i < 64; ++i) {
    held.push_back(Connect(grpc_port_));
    ASSERT_GE(held.back().get(), 0);
    if (i % 2 == 1) SendAll(held.back().get(), kPreface + Frame(kSettings, 0, 0, ""));
  }
  // Long enough for the server to accept until its descriptors run out.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Each caller is answered on its first attempt, with the silent connections still there.
  for (int i = 0; i < 8; ++i) {
    EXPECT_TRUE(CallAnswers(grpc_port_, "caller-" + std::to_string(i))) << "caller " << i;
  }
  held.clear();
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &original, nullptr), 0) << std::strerror(errno);

  std::string metrics;
  ASSERT_TRUE(Eventually([&] {
    Fd fd = Connect(http_port_);
    if (fd.get() < 0) return false;
    SendAll(fd.get(), "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    metrics.clear();
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd.get(), buf, sizeof(buf), 0)) > 0)
      metrics.append(buf, static_cast<size_t>(n));
    return metrics.rfind("HTTP/1.1 200", 0) == 0;
  }));
  const std::string series = "kms_grpc_connections_closed_total{reason=\"pressure\"} ";
  const size_t at = metrics.find(series);
  ASSERT_NE(at, std::string::npos) << metrics;
  // Each caller waited behind silent connections the server could only take by closing others.
  EXPECT_GE(std::stod(metrics.substr(at + series.size())), 8) << metrics;
  ExpectServing("after the silent connections left");
  ExpectCleanStop("stop");
}

TEST_F(KmsFaultTest, GarbageAndSilentPeersOnBothPorts) {
  ASSERT_NO_FATAL_FAILURE(StartKms());
  std::mt19937 random(15);
  std::string noise(64 * 1024, '\0');
  for (char& b : noise) b = static_cast<char>(random());
  struct Peer {
    std::string name;
    bool grpc;           // which port
    std::string bytes;   // sent at once
    bool reset = false;  // then abort the connection (RST)
  };
  const std::vector<Peer> peers = {
      {"random bytes", true, noise},
      {"random bytes", false, noise},
      {"silent", true, ""},
      {"silent", false, ""},
      {"half a preface", true, kPreface.substr(0, 12)},
      {"preface without SETTINGS", true, kPreface},
      {"a TLS ClientHello start", true, std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc", 9)},
      {"an HTTP/1.1 request", true, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"half a request line", false, "GET /service-in"},
      {"headers never ending", false, "GET /ping HTTP/1.1\r\nHost: x\r\nX-A: "},
      {"an HTTP/2 preface", false, kPreface},
      {"a body shorter than announced", false,
       "POST /service-info HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nshort"},
      {"connect and reset", true, "", true},
      {"connect and reset", false, "", true},
      {"random bytes then reset", true, noise.substr(0, 4096), true},
      {"random bytes then reset", false, noise.substr(0, 4096), true},
  };
  // Every peer at once, several times over; the silent ones stay while the checks run.
  std::vector<Fd> held;
  for (int copy = 0; copy < 4; ++copy) {
    for (const Peer& p : peers) {
      Fd fd = Connect(p.grpc ? grpc_port_ : http_port_);
      ASSERT_GE(fd.get(), 0) << p.name;
      SendAll(fd.get(), p.bytes);
      if (p.reset) {
        linger hard{1, 0};
        ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
        fd.reset();
        continue;
      }
      held.push_back(std::move(fd));
    }
  }
  ExpectServing("while the peers hold their connections");
  held.clear();
  ExpectServing("after the peers left");
  ExpectCleanStop("stop");
}

TEST_F(KmsFaultTest, FloodOfMalformedFrames) {
  ASSERT_NO_FATAL_FAILURE(StartKms());
  const std::string settings = Frame(kSettings, 0, 0, "");
  // A header block the server cannot decode (an indexed field beyond every table).
  const std::string bad_hpack = "\xff\xff\xff\xff\x0f";
  struct Bad {
    std::string name;
    std::string frames;  // after the preface and an empty SETTINGS
  };
  const std::vector<Bad> frames = {
      {"DATA on stream 0", Frame(kData, 0, 0, "xxxx")},
      {"HEADERS on stream 0", Frame(kHeaders, kEndHeaders, 0, "\x82")},
      {"DATA before HEADERS", Frame(kData, kEndStream, 1, GrpcFrame("x"))},
      {"length beyond the frame size", Frame(kData, 0, 1, "", 0xffffff)},
      {"SETTINGS of 5 bytes", Frame(kSettings, 0, 0, "\x00\x04\x00\x00\x00")},
      {"SETTINGS on a stream", Frame(kSettings, 0, 1, "")},
      {"window size beyond 2^31-1",
       Frame(kSettings, 0, 0, std::string("\x00\x04\xff\xff\xff\xff", 6))},
      {"zero WINDOW_UPDATE", Frame(kWindowUpdate, 0, 0, std::string(4, '\0'))},
      {"PING of 7 bytes", Frame(kPing, 0, 0, std::string(7, '\0'))},
      {"undecodable header block", Frame(kHeaders, kEndHeaders | kEndStream, 1, bad_hpack)},
      {"even stream id", Frame(kHeaders, kEndHeaders, 2, "\x83\x86")},
      {"CONTINUATION without HEADERS", Frame(kContinuation, kEndHeaders, 1, "\x82")},
      {"RST_STREAM on an idle stream", Frame(kRstStream, 0, 3, std::string(4, '\0'))},
      {"PRIORITY on itself", Frame(kPriority, 0, 1, std::string("\x00\x00\x00\x01\x10", 5))},
      {"GOAWAY from the client then HEADERS",
       Frame(kGoaway, 0, 0, std::string(8, '\0')) + Frame(kHeaders, kEndHeaders, 1, "\x82")},
      {"unknown frame types", Frame(0x42, 0xff, 1, "abc") + Frame(0xfe, 0, 0, "")},
      {"random payloads of every type",
       [] {
         std::mt19937 random(7);
         std::string all;
         for (uint8_t type = 0; type < 12; ++type) {
           std::string payload(random() % 64, '\0');
           for (char& b : payload) b = static_cast<char>(random());
           all += Frame(type, static_cast<uint8_t>(random()), random() % 8, payload);
         }
         return all;
       }()},
  };
  // Each on a connection of its own, many times over, without waiting for the answers; then
  // the same frames repeated on one connection each.
  for (int round = 0; round < 20; ++round) {
    std::vector<Fd> open;
    for (const Bad& b : frames) {
      Fd fd = Connect(grpc_port_);
      ASSERT_GE(fd.get(), 0) << b.name;
      SendAll(fd.get(), kPreface + settings + b.frames);
      open.push_back(std::move(fd));
    }
  }
  for (const Bad& b : frames) {
    SCOPED_TRACE(b.name);
    Fd fd = Connect(grpc_port_);
    ASSERT_GE(fd.get(), 0);
    std::string repeated = kPreface + settings;
    for (int i = 0; i < 200; ++i) repeated += b.frames;
    SendAll(fd.get(), repeated);
    DrainUntilClosed(fd.get(), std::chrono::milliseconds(300));
    ASSERT_TRUE(CallAnswers(grpc_port_)) << "after " << b.name;
  }

  // Well-formed HTTP/2, malformed gRPC: each call must end with an error status, never hang.
  struct BadCall {
    std::string name;
    kms::rpc::testing::HeaderList headers;
    std::string body;
  };
  const std::string request = GrpcFrame(Field(1, "acme"));
  const std::vector<BadCall> calls = {
      {"prefix announcing 4 GiB", GrpcRequestHeaders(kMethod), GrpcPrefix(0xffffffff)},
      {"prefix announcing more than sent", GrpcRequestHeaders(kMethod), GrpcPrefix(100) + "short"},
      {"three bytes of a prefix", GrpcRequestHeaders(kMethod), std::string("\x00\x00\x00", 3)},
      {"compressed without an encoding", GrpcRequestHeaders(kMethod),
       GrpcFrame(Field(1, "acme"), true)},
      {"compression flag 7", GrpcRequestHeaders(kMethod), "\x07" + request.substr(1)},
      {"two messages in a unary call", GrpcRequestHeaders(kMethod), request + request},
      {"bytes after the message", GrpcRequestHeaders(kMethod), request + "\x01"},
      {"message that does not decode", GrpcRequestHeaders(kMethod), GrpcFrame("\xff\xff\xff")},
      {"no message", GrpcRequestHeaders(kMethod), ""},
      {"unknown method", GrpcRequestHeaders("/kms.KmsService/Nope"), request},
      {"no path",
       {{":method", "POST"}, {":scheme", "http"}, {"content-type", "application/grpc"}},
       request},
      {"wrong content type", GrpcRequestHeaders(kMethod, {{"content-type", "text/plain"}}),
       request},
  };
  for (int round = 0; round < 5; ++round) {
    absl::StatusOr<std::unique_ptr<H2Client>> c =
        H2Client::Connect(static_cast<uint16_t>(grpc_port_));
    ASSERT_TRUE(c.ok()) << c.status();
    for (const BadCall& b : calls) {
      SCOPED_TRACE(b.name);
      const int32_t id = (*c)->Start(b.headers, b.body, true);
      absl::StatusOr<kms::rpc::testing::H2Reply> r = (*c)->Wait(id);
      ASSERT_TRUE(r.ok()) << r.status();
      EXPECT_TRUE(r->reset ||
                  (!r->Trailer("grpc-status").empty() && r->Trailer("grpc-status") != "0") ||
                  r->Header(":status") != "200")
          << "grpc-status " << r->Trailer("grpc-status");
    }
  }
  ExpectServing("after the flood");
  ExpectCleanStop("stop");
}

}  // namespace
