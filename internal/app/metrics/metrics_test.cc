/*
 * Exercises Metrics from the outside: each test builds one from Sources, whose dropped-entry count
 * is read through a pointer to a local, drives it through the gRPC loop observers, the HTTP
 * recorder and the registration, TLS and drain hooks, then scrapes and parses the text with
 * ParseExposition and looks up whole series strings. A series that was never written comes back
 * from Get as NaN, so absence and zero are told apart. The gRPC tests call RegisterMethods before
 * counting, since only registered methods get their own label. The last tests check that counting
 * and scraping together lose nothing, and that the parser itself refuses malformed text.
 */
#include "internal/app/metrics/metrics.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/app/metrics/exposition_test_util.h"

namespace kms::app::metrics {
namespace {

using namespace std::chrono_literals;
using testing::Exposition;
using ::testing::HasSubstr;
using testing::ParseExposition;

// The method label that calls on kServed are counted under.
constexpr char kMethod[] = "/kms.KmsService/GetRecordsMasterKey";
// The one method the gRPC server registers, and one it does not serve.
const rpc::ObservedMethod kServed{0, kMethod};
// Calls ended with this, or with a null method, are counted under method "unknown", as
// LoopsAreSummedAtScrape expects: two such calls give a count of 2.
const rpc::ObservedMethod kNotServed{7, "/not.Served/Method"};
// The routes by id.
constexpr http::RouteId kPingRoute = 1;

// The lambda reads `*dropped` at each scrape, so a test can change the count after construction
// (LoopsAreSummedAtScrape sets 7 and expects 7); `dropped` must outlive the Metrics.
MetricsSources Sources(uint64_t* dropped) {
  MetricsSources s;
  // FreshRegistryShowsEveryFamily expects the parsed label to equal this exact string, so the
  // quote, line feed and backslash must be escaped on output and unescaped by the parser.
  s.version = "1.2.3 \"rc\"\nnext\\";  // every character the format must escape
  s.started = std::chrono::system_clock::time_point(1700000000s);
  // Route ids index this list: kPingRoute 1 is "/ping".
  s.http_routes = {"/service-info", "/ping", "/metrics"};
  s.dropped_log_entries = [dropped] { return *dropped; };
  return s;
}

// What the gRPC server tells the metrics when it registers its service.
void RegisterMethods(Metrics& m) { m.grpc().MethodsRegistered({&kServed, 1}); }

// On a parse failure the test fails with the raw text attached, and an empty Exposition is
// returned, so every later Get yields NaN and the value checks fail too instead of crashing.
Exposition Scrape(const Metrics& m) {
  const std::string text = m.Scrape();
  absl::StatusOr<Exposition> e = ParseExposition(text);
  EXPECT_TRUE(e.ok()) << e.status() << "\n" << text;
  return e.ok() ? *e : Exposition{};
}

// Labels are written in alphabetical order (le before method), as every series key in these tests
// is.
std::string Bucket(std::string_view method, std::string_view le) {
  return "kms_grpc_call_duration_seconds_bucket{le=\"" + std::string(le) + "\",method=\"" +
         std::string(method) + "\"}";
}

// None of the TLS or drain flags is set in Sources, so only the families that are always present
// should appear.
TEST(MetricsTest, FreshRegistryShowsEveryFamily) {
  uint64_t dropped = 0;
  Metrics m(Sources(&dropped));
  RegisterMethods(m);
  const Exposition e = Scrape(m);
  const std::map<std::string, std::string> want_types = {
      {"kms_build_info", "gauge"},
      {"kms_process_start_time_seconds", "gauge"},
      {"kms_consul_registration_steps_total", "counter"},
      {"kms_consul_registration_last_success_timestamp_seconds", "gauge"},
      {"kms_grpc_calls_total", "counter"},
      {"kms_grpc_call_duration_seconds", "histogram"},
      {"kms_grpc_request_messages_too_large_total", "counter"},
      {"kms_grpc_connections_accepted_total", "counter"},
      {"kms_grpc_connections_open", "gauge"},
      {"kms_grpc_tls_handshakes_failed_total", "counter"},
      {"kms_grpc_connections_closed_total", "counter"},
      {"kms_grpc_streams_shed_total", "counter"},
      {"kms_http_replies_total", "counter"},
      {"kms_http_connections_closed_total", "counter"},
      {"kms_log_entries_dropped_total", "counter"},
  };
  // A whole-map comparison: any extra family, such as kms_tls_reloads_total, fails the test as
  // surely as a missing one.
  EXPECT_EQ(e.types, want_types);
  EXPECT_EQ(e.Get("kms_build_info{version=\"1.2.3 \"rc\"\nnext\\\"}"), 1);
  EXPECT_EQ(e.Get("kms_process_start_time_seconds"), 1700000000);
  // The served method's OK series exists at 0 before any call; other codes appear only once
  // counted (NotFound stays NaN in the next test).
  EXPECT_EQ(e.Get("kms_grpc_calls_total{code=\"OK\",method=\"" + std::string(kMethod) + "\"}"), 0);
  EXPECT_EQ(e.Get("kms_grpc_call_duration_seconds_count{method=\"" + std::string(kMethod) + "\"}"),
            0);
  EXPECT_EQ(e.Get(Bucket(kMethod, "+Inf")), 0);
  // Every handshake failure reason is present at 0 from the start, as are the close and shed
  // reasons below.
  for (const char* reason : {"no_certificate", "unknown_ca", "protocol_version", "other"}) {
    EXPECT_EQ(e.Get("kms_grpc_tls_handshakes_failed_total{reason=\"" + std::string(reason) + "\"}"),
              0)
        << reason;
  }
  for (const char* reason : {"handshake_timeout", "idle", "pressure"}) {
    EXPECT_EQ(e.Get("kms_grpc_connections_closed_total{reason=\"" + std::string(reason) + "\"}"), 0)
        << reason;
  }
  for (const char* reason : {"budget", "deadline", "reply_backlog"}) {
    EXPECT_EQ(e.Get("kms_grpc_streams_shed_total{reason=\"" + std::string(reason) + "\"}"), 0)
        << reason;
  }
  // 0 until the first successful registration step.
  EXPECT_EQ(e.Get("kms_consul_registration_last_success_timestamp_seconds"), 0);
}

// Two loops count separately; the scrape must add them up.
TEST(MetricsTest, LoopsAreSummedAtScrape) {
  uint64_t dropped = 0;
  Metrics m(Sources(&dropped));
  RegisterMethods(m);
  rpc::LoopObserver* a = m.grpc().NewLoop();
  rpc::LoopObserver* b = m.grpc().NewLoop();
  // ConnectionOpened(false) counts plain and ConnectionOpened(true) counts TLS: a opens 2 plain
  // and closes 1, b opens 1 TLS, giving accepted plain 2 and TLS 1, and open 1 each.
  a->ConnectionOpened(false);
  a->ConnectionOpened(false);
  a->ConnectionClosed(false);
  b->ConnectionOpened(true);
  a->CallEnded(&kServed, absl::StatusCode::kOk, 30us);
  // Buckets are inclusive: 30us and 50us both land in le 5e-05 (2), 2ms first appears at 0.0025
  // (3), and 5s only at +Inf (4).
  b->CallEnded(&kServed, absl::StatusCode::kOk, 50us);  // on a bound: in that bucket
  a->CallEnded(&kServed, absl::StatusCode::kInvalidArgument, 2ms);
  b->CallEnded(&kServed, absl::StatusCode::kOk, 5s);
  // Neither a null method nor an unregistered one gets its own label; both are 10us, so the
  // unknown 5e-05 bucket reads 2.
  a->CallEnded(nullptr, absl::StatusCode::kUnimplemented, 10us);
  b->CallEnded(&kNotServed, absl::StatusCode::kUnimplemented, 10us);
  b->MessageTooLarge();
  a->HandshakeFailed(rpc::HandshakeFailure::kUnknownCa);
  b->HandshakeFailed(rpc::HandshakeFailure::kNoCertificate);
  b->HandshakeFailed(rpc::HandshakeFailure::kNoCertificate);
  a->ConnectionReclaimed(rpc::ReclaimReason::kIdle);
  b->ConnectionReclaimed(rpc::ReclaimReason::kIdle);
  b->ConnectionReclaimed(rpc::ReclaimReason::kPressure);
  a->StreamShed(rpc::ShedReason::kBudget);
  b->StreamShed(rpc::ShedReason::kBudget);
  b->StreamShed(rpc::ShedReason::kDeadline);
  m.http().Record(kPingRoute, 204);
  m.http().Record(kPingRoute, 400);
  m.http().Record(kPingRoute, 400);
  // kNoRoute is reported with route "other".
  m.http().Record(http::kNoRoute, 404);
  m.RegistrationStepDone(absl::UnavailableError("agent down"));
  // `before` is taken between the failed and the successful step, so the success stamp can be
  // checked against it, allowing one second of slack.
  const auto before = std::chrono::system_clock::now();
  m.RegistrationStepDone(absl::OkStatus());
  // Set after construction but before the scrape, which proves the source is called at scrape
  // time.
  dropped = 7;

  const Exposition e = Scrape(m);
  const std::string method = kMethod;
  struct Want {
    std::string series;
    double value;
  };
  const std::vector<Want> wants = {
      {"kms_grpc_calls_total{code=\"OK\",method=\"" + method + "\"}", 3},
      {"kms_grpc_calls_total{code=\"InvalidArgument\",method=\"" + method + "\"}", 1},
      {"kms_grpc_calls_total{code=\"Unimplemented\",method=\"unknown\"}", 2},
      {Bucket(method, "5e-05"), 2},
      {Bucket(method, "0.001"), 2},
      {Bucket(method, "0.0025"), 3},
      {Bucket(method, "1"), 3},
      {Bucket(method, "+Inf"), 4},
      {"kms_grpc_call_duration_seconds_count{method=\"" + method + "\"}", 4},
      {Bucket("unknown", "5e-05"), 2},
      {"kms_grpc_request_messages_too_large_total", 1},
      {"kms_grpc_connections_accepted_total{transport=\"plain\"}", 2},
      {"kms_grpc_connections_accepted_total{transport=\"tls\"}", 1},
      {"kms_grpc_connections_open{transport=\"plain\"}", 1},
      {"kms_grpc_connections_open{transport=\"tls\"}", 1},
      {"kms_grpc_tls_handshakes_failed_total{reason=\"unknown_ca\"}", 1},
      {"kms_grpc_tls_handshakes_failed_total{reason=\"no_certificate\"}", 2},
      {"kms_grpc_tls_handshakes_failed_total{reason=\"other\"}", 0},
      {"kms_grpc_connections_closed_total{reason=\"idle\"}", 2},
      {"kms_grpc_connections_closed_total{reason=\"pressure\"}", 1},
      {"kms_grpc_connections_closed_total{reason=\"handshake_timeout\"}", 0},
      {"kms_grpc_streams_shed_total{reason=\"budget\"}", 2},
      {"kms_grpc_streams_shed_total{reason=\"deadline\"}", 1},
      {"kms_grpc_streams_shed_total{reason=\"reply_backlog\"}", 0},
      {"kms_http_replies_total{code=\"204\",route=\"/ping\"}", 1},
      {"kms_http_replies_total{code=\"400\",route=\"/ping\"}", 2},
      {"kms_http_replies_total{code=\"404\",route=\"other\"}", 1},
      {"kms_consul_registration_steps_total{outcome=\"success\"}", 1},
      {"kms_consul_registration_steps_total{outcome=\"failure\"}", 1},
      {"kms_log_entries_dropped_total", 7},
  };
  for (const Want& w : wants) EXPECT_EQ(e.Get(w.series), w.value) << w.series;
  // 0.00003 + 0.00005 + 0.002 + 5 = 5.00208, compared within 1e-9 because the sum is floating
  // point.
  EXPECT_NEAR(e.Get("kms_grpc_call_duration_seconds_sum{method=\"" + method + "\"}"),
              0.00003 + 0.00005 + 0.002 + 5, 1e-9);
  EXPECT_GE(e.Get("kms_consul_registration_last_success_timestamp_seconds"),
            std::chrono::duration<double>(before.time_since_epoch()).count() - 1);
  // Series that never counted stay out, so the output grows only with what happened.
  EXPECT_TRUE(
      std::isnan(e.Get("kms_grpc_calls_total{code=\"NotFound\",method=\"" + method + "\"}")));
}

// The TLS reload counter exists only where the files are reloaded: both outcomes from the
// start, each attempt counted once. Elsewhere the attempts are ignored and the family absent.
TEST(MetricsTest, TLSReloadsAreCountedOnlyWhereTheyHappen) {
  // The same steps run once with reloads exported and once without.
  for (bool reloads : {true, false}) {
    uint64_t dropped = 0;
    MetricsSources s = Sources(&dropped);
    s.tls_reloads = reloads;
    Metrics m(std::move(s));
    const std::string ok = "kms_tls_reloads_total{outcome=\"success\"}";
    const std::string failed = "kms_tls_reloads_total{outcome=\"failure\"}";
    // Both outcomes should read 0 before any attempt, so a first failure is not the first sign of
    // the family.
    if (reloads) {
      Exposition fresh = Scrape(m);
      EXPECT_EQ(fresh.types["kms_tls_reloads_total"], "counter");
      EXPECT_EQ(fresh.Get(ok), 0);
      EXPECT_EQ(fresh.Get(failed), 0);
    }
    // Called in both runs; with `reloads` false the calls must leave no trace.
    m.TlsReloadDone(false);
    m.TlsReloadDone(true);
    m.TlsReloadDone(true);
    const Exposition e = Scrape(m);
    if (reloads) {
      EXPECT_EQ(e.Get(ok), 2);
      EXPECT_EQ(e.Get(failed), 1);
    } else {
      EXPECT_EQ(e.types.count("kms_tls_reloads_total"), 0u);
    }
  }
}

// Connections the HTTP endpoint ends on its own are counted by reason; every known reason is
// shown from the start, and a value outside them counts as "other" instead of becoming a label.
TEST(MetricsTest, HttpClosesAreCountedByReason) {
  uint64_t dropped = 0;
  Metrics m(Sources(&dropped));
  const Exposition fresh = Scrape(m);
  // kHttpCloseReasons lists the known reasons; "other" must stay absent until an unknown value
  // arrives.
  for (std::string_view reason : kHttpCloseReasons) {
    EXPECT_EQ(
        fresh.Get("kms_http_connections_closed_total{reason=\"" + std::string(reason) + "\"}"), 0)
        << reason;
  }
  EXPECT_TRUE(std::isnan(fresh.Get("kms_http_connections_closed_total{reason=\"other\"}")));

  for (http::CloseReason reason :
       {http::CloseReason::kHeaderTimeout, http::CloseReason::kHeaderTimeout,
        http::CloseReason::kDescriptorPressure, http::CloseReason::kMemoryBudget,
        static_cast<http::CloseReason>(kHttpCloseReasons.size()),
        static_cast<http::CloseReason>(99)}) {
    m.http().RecordClose(reason);
  }
  const Exposition e = Scrape(m);
  const std::vector<std::pair<std::string, double>> wants = {
      {"header_timeout", 2},      {"body_timeout", 0},  {"idle_timeout", 0}, {"write_timeout", 0},
      {"descriptor_pressure", 1}, {"memory_budget", 1}, {"other", 2},
  };
  for (const auto& [reason, n] : wants) {
    EXPECT_EQ(e.Get("kms_http_connections_closed_total{reason=\"" + reason + "\"}"), n) << reason;
  }
}

// Loops count on their own threads while scrapes run; no count is lost and none goes backwards.
TEST(MetricsTest, ConcurrentCountingAndScraping) {
  uint64_t dropped = 0;
  Metrics m(Sources(&dropped));
  RegisterMethods(m);
  // Two loops, each ending 100000 calls on its own thread, must give exactly 200000.
  constexpr int kLoops = 2;
  constexpr int kCalls = 100000;
  std::vector<rpc::LoopObserver*> loops;
  for (int i = 0; i < kLoops; ++i) loops.push_back(m.grpc().NewLoop());
  std::atomic<bool> done{false};
  const std::string ok =
      "kms_grpc_calls_total{code=\"OK\",method=\"" + std::string(kMethod) + "\"}";
  std::thread scraper([&] {
    double last = 0;
    // `done` is set only after both writers have joined, so the scraper runs for the whole
    // counting phase; each scrape must read at least the previous value.
    while (!done.load()) {
      const double now = Scrape(m).Get(ok);
      EXPECT_GE(now, last);
      last = now;
    }
  });
  std::vector<std::thread> threads;
  for (rpc::LoopObserver* loop : loops) {
    threads.emplace_back([loop] {
      for (int i = 0; i < kCalls; ++i) loop->CallEnded(&kServed, absl::StatusCode::kOk, 100us);
    });
  }
  for (std::thread& t : threads) t.join();
  done = true;
  scraper.join();
  const Exposition e = Scrape(m);
  EXPECT_EQ(e.Get(ok), kLoops * kCalls);
  // 100us sits exactly on the 0.0001 bound, so every call falls in that bucket.
  EXPECT_EQ(e.Get(Bucket(kMethod, "0.0001")), kLoops * kCalls);
}

TEST(ExpositionParserTest, RefusesMalformedText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"no final line feed", "a 1"},
      {"bad name", "1a 1\n"},
      {"bad value", "a one\n"},
      {"unterminated labels", "a{b=\"c\" 1\n"},
      {"bad escape", "a{b=\"\\t\"} 1\n"},
      {"duplicate series", "a 1\na 2\n"},
      {"type after samples", "a 1\n# TYPE a counter\n"},
      {"histogram bucket without le", "# TYPE h histogram\nh_bucket 1\n"},
  };
  // Each case breaks one rule and must be refused; the text after the loop must be accepted, with
  // escaped label characters and an exponent value.
  for (const auto& [name, text] : cases) {
    EXPECT_FALSE(ParseExposition(text).ok()) << name;
  }
  EXPECT_TRUE(ParseExposition("# HELP a x\n# TYPE a counter\na{b=\"\\\"\\n\\\\\"} 1.5e3\n").ok());
}

// With `drains`, the gauge exists at 0 and SetDraining turns it to 1.
TEST(MetricsTest, DrainingGaugeOnlyWhenTheProcessDrains) {
  uint64_t dropped = 0;
  MetricsSources sources = Sources(&dropped);
  sources.drains = true;
  Metrics m(std::move(sources));
  Exposition e = Scrape(m);
  EXPECT_EQ(e.types.at("kms_draining"), "gauge");
  EXPECT_EQ(e.Get("kms_draining"), 0);
  m.SetDraining();
  e = Scrape(m);
  EXPECT_EQ(e.Get("kms_draining"), 1);
  // Without a drain there is no such series, and the call changes nothing.
  Metrics plain(Sources(&dropped));
  // Without `drains`, SetDraining must neither fail nor create the family.
  plain.SetDraining();
  EXPECT_EQ(Scrape(plain).types.count("kms_draining"), 0u);
}

}  // namespace
}  // namespace kms::app::metrics
