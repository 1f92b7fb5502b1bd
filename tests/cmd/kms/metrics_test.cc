// The built kms binary with metrics on and off: /metrics answers only when metrics.enabled (file
// or METRICS_ENABLED) is true, its text parses as the Prometheus exposition format, its counters
// follow the calls made, and nothing secret appears in it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "grpcpp/grpcpp.h"
#include "gtest/gtest.h"
#include "internal/app/metrics/exposition_test_util.h"
#include "kms/kms.grpc.pb.h"
#include "tests/support/kms_process.h"
#include "tests/support/loopback.h"
#include "tests/support/temp_dir.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

const std::string kBinary = KMS_BINARY;
const std::string kSecret = "metrics-test-master-secret";
const std::string kPepper = "MetricsPepper0123456";
// A distinctive org, so a scrape body can be searched for it.
const std::string kOrg = "org-metrics-7f3a";
// The full gRPC method name, which the exposition uses as the method label.
const std::string kMethod = "/kms.KmsService/GetRecordsMasterKey";

using kms::testing::FreePort;

struct HttpReply {
  // Stays 0 when nothing parseable came back.
  int status = 0;
  std::string head;  // status line and headers
  std::string body;
};

// GET `path` from 127.0.0.1:`port` on a connection of its own; every wait is bounded.
HttpReply HttpGet(int port, const std::string& path) {
  HttpReply reply;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const std::string request =
      "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    // Reading is bounded to 10 s in 100 ms poll slices.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) < 0) break;
      // POLLHUP is also read, so recv returns 0 after the server closes and the loop ends early.
      if (!(p.revents & (POLLIN | POLLHUP))) continue;
      char buf[65536];
      const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  const size_t end = got.find("\r\n\r\n");
  // A reply without a "HTTP/1.1 " status line or a blank line ending the headers is returned as
  // status 0.
  if (got.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return reply;
  // Offset 9 skips "HTTP/1.1 ", and atoi stops at the next space, so "HTTP/1.1 404 Not Found"
  // gives 404.
  reply.status = std::atoi(got.c_str() + 9);
  reply.head = got.substr(0, end);
  reply.body = got.substr(end + 4);
  return reply;
}

class KmsMetricsTest : public kms::testing::TempDirTest {
 protected:
  KmsMetricsTest() : TempDirTest("kms_metrics_test_") {}
  // A process still running is asked to stop before it is released, and the base TearDown runs
  // last, after the process is gone.
  void TearDown() override {
    if (process_) process_->Signal(SIGTERM);
    process_.reset();
    TempDirTest::TearDown();
  }

  // Starts kms with the config lines `extra` and `env` added, on free loopback ports, and waits
  // until both listeners are open and termination signals are caught.
  void Start(const std::string& extra, std::map<std::string, std::string> env) {
    // Fresh ports for each Start, because every case starts a new process.
    grpc_port_ = FreePort();
    http_port_ = FreePort();
    const std::string path =
        kms::testing::WriteKmsConfig(dir_, "4.5.6-metrics", kSecret, grpc_port_, http_port_, extra);
    // env is a copy, so adding the pepper leaves the caller's map unchanged and replaces any
    // pepper in it.
    env["RECORDS_PEPPER"] = kPepper;
    process_ = kms::testing::KmsProcess::Start(kBinary, {"-config", path}, env);
    ASSERT_NE(process_, nullptr);
    // Both listeners report on stdout, so the wait watches only that stream.
    ASSERT_TRUE(process_->WaitFor([](const std::string& out, const std::string&) {
      return out.find("Start serve GRPC at") != std::string::npos &&
             out.find("http server started on") != std::string::npos;
    })) << process_->Out()
        << process_->Err();
    // The listeners open before the service catches termination signals; a SIGTERM sent in
    // between would end it by the signal's default action.
    ASSERT_TRUE(process_->WaitServing()) << process_->Out() << process_->Err();
  }

  grpc::Status GetKey(const std::string& org, kms::GetRecordsMasterKeyResponse* response) {
    // The stub is created on first use and reused; it is reset together with the process, so the
    // next Start's port is used.
    if (!stub_) {
      stub_ = kms::KmsService::NewStub(grpc::CreateChannel(
          "127.0.0.1:" + std::to_string(grpc_port_), grpc::InsecureChannelCredentials()));
    }
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    kms::GetRecordsMasterKeyRequest request;
    request.set_organizationid(org);
    return stub_->GetRecordsMasterKey(&ctx, request, response);
  }

  // Valid only after Start.
  int grpc_port_ = 0;
  int http_port_ = 0;
  std::unique_ptr<kms::testing::KmsProcess> process_;
  std::unique_ptr<kms::KmsService::Stub> stub_;
};

TEST_F(KmsMetricsTest, EndpointOnlyWhenEnabled) {
  struct Case {
    std::string name;
    std::string file;
    std::map<std::string, std::string> env;
    bool enabled;
  };
  // "yes", "on" and "1" enable metrics, and METRICS_ENABLED=false overrides enabled: on in the
  // file.
  const std::vector<Case> cases = {
      {"default", "", {}, false},
      {"file yes", "metrics: {enabled: yes}\n", {}, true},
      {"file on, environment false",
       "metrics: {enabled: on}\n",
       {{"METRICS_ENABLED", "false"}},
       false},
      {"environment 1", "", {{"METRICS_ENABLED", "1"}}, true},
  };
  for (const Case& c : cases) {
    // Stops the test when an ASSERT inside Start failed.
    ASSERT_NO_FATAL_FAILURE(Start(c.file, c.env)) << c.name;
    const HttpReply r = HttpGet(http_port_, "/metrics");
    if (!c.enabled) {
      // Exactly what any unknown path gets.
      EXPECT_EQ(r.status, 404) << c.name;
      EXPECT_EQ(r.body, "{\"code\":404,\"message\":\"Method not found\"}\n") << c.name;
    } else {
      EXPECT_EQ(r.status, 200) << c.name;
      EXPECT_THAT(r.head, HasSubstr("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8"))
          << c.name;
      absl::StatusOr<kms::app::metrics::testing::Exposition> e =
          kms::app::metrics::testing::ParseExposition(r.body);
      ASSERT_TRUE(e.ok()) << c.name << ": " << e.status() << "\n" << r.body;
      // The build-info series carries the version Start writes into the config, with value 1.
      EXPECT_EQ(e->Get("kms_build_info{version=\"4.5.6-metrics\"}"), 1) << c.name;
    }
    // Each case ends its own process and drops the stub, so the next case starts from a new
    // process and a new channel.
    process_->Signal(SIGTERM);
    const kms::testing::ProcessOutcome o = process_->Finish();
    EXPECT_EQ(o.status, 0) << c.name << o.out << o.err;
    process_.reset();
    stub_.reset();
  }
}

TEST_F(KmsMetricsTest, CountersFollowCallsAndShowNoSecret) {
  ASSERT_NO_FATAL_FAILURE(Start("metrics:\n  enabled: true\n", {}));
  std::vector<std::string> keys;
  struct Call {
    std::string org;
    int times;
    grpc::StatusCode want;
  };
  // 3 + 2 + 1 = 6 calls, which the duration count below must match.
  const std::vector<Call> calls = {
      {kOrg, 3, grpc::StatusCode::OK},
      {"", 2, grpc::StatusCode::INVALID_ARGUMENT},
      // Over the 4 MiB request limit.
      {std::string(5 << 20, 'o'), 1, grpc::StatusCode::RESOURCE_EXHAUSTED},
  };
  for (const Call& c : calls) {
    for (int i = 0; i < c.times; ++i) {
      kms::GetRecordsMasterKeyResponse response;
      const grpc::Status s = GetKey(c.org, &response);
      // Only the first 20 bytes of the org are printed, which keeps the 5 MiB value out of failure
      // messages.
      ASSERT_EQ(s.error_code(), c.want) << c.org.substr(0, 20) << ": " << s.error_message();
      if (s.ok()) {
        // Returned keys and IVs are collected so the scrape can be checked for them.
        keys.push_back(response.key());
        keys.push_back(response.initvector());
      }
    }
  }
  // One reply per route; the org-named path counts under route "other", and the /ping query must
  // not appear as a label either.
  EXPECT_EQ(HttpGet(http_port_, "/service-info").status, 200);
  EXPECT_EQ(HttpGet(http_port_, "/ping?service_node_id=" + kOrg).status, 400);
  EXPECT_EQ(HttpGet(http_port_, "/" + kOrg).status, 404);
  EXPECT_EQ(HttpGet(http_port_, "/metrics").status, 200);
  // Scrapes within a second of a rendering get that text again: the next one is fresh, and counts
  // the scrape above.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));

  const HttpReply r = HttpGet(http_port_, "/metrics");
  ASSERT_EQ(r.status, 200);
  absl::StatusOr<kms::app::metrics::testing::Exposition> e =
      kms::app::metrics::testing::ParseExposition(r.body);
  ASSERT_TRUE(e.ok()) << e.status() << "\n" << r.body;
  struct Want {
    std::string series;
    double value;
  };
  // One stub means one plain connection, accepted and still open; no TLS connection is ever made.
  const std::vector<Want> wants = {
      {"kms_grpc_calls_total{code=\"OK\",method=\"" + kMethod + "\"}", 3},
      {"kms_grpc_calls_total{code=\"InvalidArgument\",method=\"" + kMethod + "\"}", 2},
      {"kms_grpc_calls_total{code=\"ResourceExhausted\",method=\"" + kMethod + "\"}", 1},
      {"kms_grpc_call_duration_seconds_count{method=\"" + kMethod + "\"}", 6},
      {"kms_grpc_request_messages_too_large_total", 1},
      {"kms_grpc_connections_accepted_total{transport=\"plain\"}", 1},
      {"kms_grpc_connections_open{transport=\"plain\"}", 1},
      {"kms_grpc_connections_accepted_total{transport=\"tls\"}", 0},
      {"kms_http_replies_total{code=\"200\",route=\"/service-info\"}", 1},
      {"kms_http_replies_total{code=\"400\",route=\"/ping\"}", 1},
      {"kms_http_replies_total{code=\"404\",route=\"other\"}", 1},
      {"kms_http_replies_total{code=\"200\",route=\"/metrics\"}", 1},
      {"kms_consul_registration_steps_total{outcome=\"success\"}", 0},
      {"kms_log_entries_dropped_total", 0},
  };
  for (const Want& w : wants) EXPECT_EQ(e->Get(w.series), w.value) << w.series;
  // The start time must lie within the last 600 s and at most 1 s in the future.
  const double started = e->Get("kms_process_start_time_seconds");
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_GT(started, now - 600);
  EXPECT_LE(started, now + 1);

  // Three OK calls times a key and an IV each gives 6 values.
  ASSERT_EQ(keys.size(), 6u);
  for (const std::string& secret : {kSecret, kPepper, kOrg, keys[0], keys[1]}) {
    EXPECT_THAT(r.body, Not(HasSubstr(secret))) << secret;
  }
}

}  // namespace
