// kmsctl as operators run it: the built binary against a kms process started on loopback,
// plain and with mutual TLS, its health check against grpc++'s own health service, its
// configuration check next to the service's own loading, the deploy/ examples and the
// development certificate script. No secret may show in any output.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "grpcpp/generic/async_generic_service.h"
#include "grpcpp/grpcpp.h"
#include "grpcpp/health_check_service_interface.h"
#include "gtest/gtest.h"
#include "kms/kms.grpc.pb.h"
#include "pkg/files/fifo_releaser.h"
#include "pkg/rpc/testing/test_certs.h"
#include "tests/support/child_process.h"
#include "tests/support/known_answer.h"
#include "tests/support/loopback.h"

namespace kms::testing {
namespace {

using rpc::testing::IssueCert;
using rpc::testing::MakeCa;
using rpc::testing::PemPair;
using rpc::testing::TempDir;
using ::testing::AllOf;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::Matcher;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

// The built kms and kmsctl binaries and the source tree come from the macros KMS_BINARY,
// KMSCTL_BINARY and KMS_SOURCE_DIR given at compile time; the tests run the binaries as separate
// processes and read the configs/ and deploy/ files from the tree.
const std::string kKms = KMS_BINARY;
const std::string kKmsctl = KMSCTL_BINARY;
const std::string kSourceDir = KMS_SOURCE_DIR;
// These values are given to kms as its master secret, pepper and Consul token. ExpectNoSecret
// checks every kmsctl run for pieces of all three, and WantText derives the expected pair from the
// first two.
const std::string kSecret = "kmsctl-test-master-Qv9mR2xJ3";
const std::string kPepper = "KmsctlPepper0123ABCD";
const std::string kToken = "consul-token-Tk5yH8uN1bV6";

// Fails the test when `text` holds a secret or any 8-character piece of one.
void ExpectNoSecret(const std::string& text, const std::string& label) {
  for (const std::string& secret : {kSecret, kPepper, kToken}) {
    // Windows start at 0 through size - 8, written as i + 8 <= size so the unsigned subtraction
    // cannot wrap. The 20-character kPepper gives 13 windows; a secret shorter than 8 characters
    // gives none.
    for (size_t i = 0; i + 8 <= secret.size(); ++i) {
      EXPECT_THAT(text, Not(HasSubstr(secret.substr(i, 8)))) << label << ": part of " << secret;
    }
  }
}

// What kmsctl must print for `org`.
std::string WantText(const std::string& org) {
  // KnownAnswer gets the same secret and pepper that the test configurations give kms, so the
  // expected key and init vector vary only with org; the text is the two lines kmsctl prints
  // without --json.
  const HexKeyPair want = KnownAnswer(kSecret, kPepper, org);
  return "Key: " + want.key + "\nInitVector: " + want.iv + "\n";
}

std::string WantJson(const std::string& org) {
  std::smatch m;
  const std::string text = WantText(org);
  // The JSON form is built from the text form, not computed again. The regex picks the key and
  // init vector out of WantText's two lines, and the result is the compact object, Key first, with
  // one trailing newline, which kmsctl --json must match byte for byte.
  std::regex_search(text, m, std::regex("Key: (\\w+)\nInitVector: (\\w+)"));
  return "{\"Key\":\"" + m[1].str() + "\",\"InitVector\":\"" + m[2].str() + "\"}\n";
}

// A gRPC server on loopback standing in for kms: its GetRecordsMasterKey sends the serialized
// `replies` in order and then the OK status, or, when `finish` is false, holds the call open
// until the client gives up. grpc++ runs it on its own threads; it is built and destroyed on
// the test thread, and the destructor ends held calls at once.
class FakeKms {
 public:
  // Every call to one fake gets the same already-serialized replies, so a test can send bytes that
  // are not a well-formed answer.
  struct Plan {
    std::vector<std::string> replies;
    bool finish = true;
  };

  explicit FakeKms(Plan plan) : service_(std::move(plan)) {
    grpc::ServerBuilder builder;
    // Port 0 lets the kernel choose a free port, which grpc++ writes into port_ during
    // BuildAndStart; a failed build leaves server_ null, and started() then reports false.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    // A generic callback service receives every call whatever its method name, so each call kmsctl
    // makes lands in a Reactor without the generated KmsService code.
    builder.RegisterCallbackGenericService(&service_);
    server_ = builder.BuildAndStart();
  }
  ~FakeKms() {
    // A deadline of now makes Shutdown cancel calls that are still open at once. A reactor holding
    // its call under finish = false then gets OnCancel, and the destructor does not wait for the
    // client's timeout.
    if (server_ != nullptr) server_->Shutdown(std::chrono::system_clock::now());
  }
  FakeKms(const FakeKms&) = delete;
  FakeKms& operator=(const FakeKms&) = delete;

  bool started() const { return server_ != nullptr && port_ > 0; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  class Reactor : public grpc::ServerGenericBidiReactor {
   public:
    // The reactor reads the one request before writing anything. request_ only receives the
    // request and is never examined, so any organization id gets the plan's replies.
    explicit Reactor(const Plan& plan) : plan_(plan) { StartRead(&request_); }
    void OnReadDone(bool ok) override {
      // A failed read means no request message arrived, because the client closed its side or the
      // call was cancelled; the call then ends with INTERNAL and nothing is written.
      if (!ok) return End(grpc::Status(grpc::StatusCode::INTERNAL, "no request"));
      WriteNext();
    }
    void OnWriteDone(bool ok) override {
      // Each write starts only from the completion of the read or of the previous write, which
      // keeps at most one write outstanding, as a callback reactor requires.
      if (!ok) return End(grpc::Status::CANCELLED);
      WriteNext();
    }
    // Cancellation can arrive on a grpc++ thread while a write is pending; End's flag keeps Finish
    // from being called twice.
    void OnCancel() override { End(grpc::Status::CANCELLED); }
    // OnDone is the last callback of a call, and each reactor was made with new in CreateReactor,
    // so it frees itself here.
    void OnDone() override { delete this; }

   private:
    void WriteNext() {
      // sent_ counts the replies already started. For the plan {good, good} with finish true, the
      // read completes and reply 0 goes out, then reply 1, then sent_ is 2 and the call ends OK.
      // With finish false that last step does nothing and the call stays open until it is
      // cancelled. With no replies the call ends OK right after the read.
      if (sent_ < plan_.replies.size()) {
        grpc::Slice slice(plan_.replies[sent_++]);
        // reply_ is a member rather than a local because the buffer passed to StartWrite must stay
        // valid until OnWriteDone.
        reply_ = grpc::ByteBuffer(&slice, 1);
        StartWrite(&reply_);
      } else if (plan_.finish) {
        End(grpc::Status::OK);
      }
    }
    void End(const grpc::Status& status) {
      // exchange returns the old value, so only the first caller sees false and calls Finish. The
      // flag is atomic because OnCancel and the read and write callbacks may run on different
      // grpc++ threads.
      if (!ended_.exchange(true)) Finish(status);
    }

    const Plan& plan_;
    grpc::ByteBuffer request_;
    grpc::ByteBuffer reply_;
    std::size_t sent_ = 0;
    std::atomic<bool> ended_{false};
  };

  class Service : public grpc::CallbackGenericService {
   public:
    explicit Service(Plan plan) : plan_(std::move(plan)) {}
    // This runs once per incoming call and gives grpc++ a fresh reactor, so repeated or concurrent
    // calls each start from the first reply. The context, and with it the method name, is ignored.
    grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
      return new Reactor(plan_);
    }

   private:
    // The plan is const and shared by every reactor, which only read it, so reactors on different
    // threads need no lock.
    const Plan plan_;
  };

  Service service_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

// A grpc++ server on loopback with grpc++'s own health service beside a key service that
// implements nothing (a server needs one service of its own to run): "" and "kms.KmsService"
// are SERVING, "down.Service" is NOT_SERVING, any other name unknown.
class StandardHealthServer {
 public:
  explicit StandardHealthServer(std::shared_ptr<grpc::ServerCredentials> credentials) {
    // The switch is process-wide and read when the server is built.
    grpc::EnableDefaultHealthCheckService(true);
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", std::move(credentials), &port_);
    // Every method of the generated KmsService::Service base answers UNIMPLEMENTED, so this server
    // carries the service name without serving keys.
    builder.RegisterService(&unimplemented_);
    server_ = builder.BuildAndStart();
    // Switching the health service off right after the build keeps servers built later in the
    // process, such as FakeKms, without one; each StandardHealthServer turns it on again for its
    // own build.
    grpc::EnableDefaultHealthCheckService(false);
    // ready_ stays false when the build or the health service is missing. The default health
    // service already reports "" as SERVING, so only the two named services are set.
    if (server_ == nullptr) return;
    grpc::HealthCheckServiceInterface* health = server_->GetHealthCheckService();
    if (health == nullptr) return;
    health->SetServingStatus("kms.KmsService", true);
    health->SetServingStatus("down.Service", false);
    ready_ = true;
  }
  ~StandardHealthServer() {
    if (server_ != nullptr) server_->Shutdown(std::chrono::system_clock::now());
  }
  StandardHealthServer(const StandardHealthServer&) = delete;
  StandardHealthServer& operator=(const StandardHealthServer&) = delete;

  bool ready() const { return ready_ && port_ > 0; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  KmsService::Service unimplemented_;
  int port_ = 0;
  bool ready_ = false;
  std::unique_ptr<grpc::Server> server_;
};

// A serialized reply holding `key` and `iv`.
std::string Reply(const std::string& key, const std::string& iv) {
  // The generated setters and SerializeAsString give the wire bytes that FakeKms sends unchanged,
  // so values that are not 32 lowercase hexadecimal characters can reach kmsctl's checks.
  GetRecordsMasterKeyResponse r;
  r.set_key(key);
  r.set_initvector(iv);
  return r.SerializeAsString();
}

// One kmsctl run's expected outcome.
struct Want {
  int status;
  Matcher<std::string> out;
  Matcher<std::string> err;
};

// Each test gets a fresh fixture. dir_ holds the configuration, certificates and kms's log
// directory, and grpc_port_ and kms_ describe the one kms a test starts. kms_ is declared last, so
// it is destroyed before dir_ removes the files kms was started on.
class KmsctlTest : public ::testing::Test {
 protected:
  // Starts kms on free loopback ports with `grpc_tls` (YAML, empty for none) as grpc.tls and
  // waits until its gRPC port accepts connections. Returns the gRPC address.
  std::string StartKms(const std::string& grpc_tls = "") {
    // The port is kept in grpc_port_ so tests can build by-name addresses on it, and StartKmsWith,
    // finding it set, exports the same port as GRPC_PORT. With a tls value the file ends in "
    // port: P" then "  tls: {...}"; the two-space indent places tls under grpc.
    grpc_port_ = FreePort();
    const std::string config = dir_.Write(
        "kms.yaml", "recordsMasterKeySecret: " + kSecret + "\nrecordsPepper: " + kPepper +
                        "\nhttp: {host: 127.0.0.1, port: " + std::to_string(FreePort()) +
                        "}\ngrpc:\n  host: 127.0.0.1\n  port: " + std::to_string(grpc_port_) +
                        "\n" + (grpc_tls.empty() ? "" : "  tls: " + grpc_tls + "\n"));
    return StartKmsWith(config, {});
  }

  // Starts kms on `config` with `env` added to free ports for both endpoints, in `work_dir`.
  std::string StartKmsWith(const std::string& config, Environment env,
                           const std::string& work_dir = "") {
    // A port chosen by StartKms is reused; otherwise one is chosen here. The test then waits on
    // grpc_port_, so a configuration that names no gRPC port, as in HealthOfTheKeyService, must
    // get it from GRPC_PORT.
    if (grpc_port_ == 0) grpc_port_ = FreePort();
    env["GRPC_PORT"] = std::to_string(grpc_port_);
    env["HTTP_PORT"] = std::to_string(FreePort());
    const std::string log_dir = dir_.path() + "/kms-log";
    std::filesystem::create_directories(log_dir);
    kms_ = std::make_unique<BackgroundProcess>(kKms, std::vector<std::string>{"-config", config},
                                               env, log_dir, work_dir);
    // These are EXPECT rather than ASSERT because ASSERT needs a function returning void. When kms
    // does not come up, the address is still returned, the cases fail with their own messages, and
    // kms's output is shown here.
    EXPECT_TRUE(kms_->started());
    EXPECT_TRUE(kms_->WaitListening(grpc_port_)) << kms_->Output();
    return "127.0.0.1:" + std::to_string(grpc_port_);
  }

  // Runs kmsctl with `args` and `env` and checks the outcome and that nothing secret shows.
  void ExpectRun(const std::string& label, const std::vector<std::string>& args, const Want& want,
                 const Environment& env = {}) {
    ProcessResult r = RunProcess(kKmsctl, args, env);
    // ASSERT in this void helper returns only from ExpectRun, so in a loop over cases, a kmsctl
    // that could not start fails only its own case and the remaining cases still run.
    ASSERT_TRUE(r.started) << label << ": " << r.err;
    EXPECT_FALSE(r.timed_out) << label;
    EXPECT_TRUE(r.exited) << label << ": killed by signal " << r.signal;
    EXPECT_EQ(r.status, want.status) << label << "\nstderr: " << r.err;
    EXPECT_THAT(r.out, want.out) << label;
    EXPECT_THAT(r.err, want.err) << label;
    // Output and error are checked together, after the outcome checks, so a secret is caught
    // whatever the exit status.
    ExpectNoSecret(r.out + r.err, label);
  }

  TempDir dir_;
  int grpc_port_ = 0;
  std::unique_ptr<BackgroundProcess> kms_;
};

TEST_F(KmsctlTest, GetFromPlainService) {
  const std::string addr = StartKms();
  // A port nothing listens on, and one that accepts connections but never answers.
  const std::string closed = "127.0.0.1:" + std::to_string(FreePort());
  int silent_port = 0;
  // The listening socket is held in silent for the whole test. The kernel completes TCP
  // connections into its backlog although nothing accepts them, so kmsctl connects and then waits
  // for an answer that never comes.
  const Fd silent = Listen(0, &silent_port);
  ASSERT_GE(silent.get(), 0);
  const std::string silent_addr = "127.0.0.1:" + std::to_string(silent_port);
  // This CA signed nothing kms serves; its only use is to make kmsctl speak TLS to the plaintext
  // kms, so that the handshake fails.
  const std::string ca = dir_.Write("ca.pem", MakeCa("kmsctl test CA").cert);

  struct Case {
    std::string name;
    std::vector<std::string> args;
    Want want;
  };
  // Exit statuses across these tests are 0 for success, 1 for a file or configuration error, 2 for
  // a usage error, 3 for INVALID_ARGUMENT from the service, 4 for UNAVAILABLE or
  // DEADLINE_EXCEEDED, and 5 for an answer that is not the wanted one. "--" ends the options, so
  // "-org-7" is taken as the identifier, and a single blank counts as a non-empty identifier.
  const std::vector<Case> cases = {
      {"text", {"get", "acme", "--addr", addr}, {0, Eq(WantText("acme")), Eq("")}},
      {"json, options first",
       {"get", "--json", "--addr=" + addr, "acme"},
       {0, Eq(WantJson("acme")), Eq("")}},
      {"a blank is an identifier", {"get", " ", "--addr", addr}, {0, Eq(WantText(" ")), Eq("")}},
      {"identifier after --",
       {"get", "--addr", addr, "--", "-org-7"},
       {0, Eq(WantText("-org-7")), Eq("")}},
      {"empty identifier refused",
       {"get", "", "--addr", addr},
       {3, Eq(""), Eq("kmsctl: INVALID_ARGUMENT: empty organization id\n")}},
      {"TLS against a plain service",
       {"get", "acme", "--addr", addr, "--ca", ca},
       {4, Eq(""), StartsWith("kmsctl: UNAVAILABLE: ")}},
      {"nothing listening",
       {"get", "acme", "--addr", closed},
       {4, Eq(""), StartsWith("kmsctl: UNAVAILABLE: ")}},
      {"no answer before the deadline",
       {"get", "acme", "--addr", silent_addr, "--timeout", "300ms"},
       {4, Eq(""), Eq("kmsctl: DEADLINE_EXCEEDED: Deadline Exceeded\n")}},
  };
  for (const auto& c : cases) ExpectRun(c.name, c.args, c.want);
}

TEST_F(KmsctlTest, GetOverMutualTLS) {
  const PemPair ca = MakeCa("kmsctl test CA");
  const PemPair server = IssueCert(ca, "localhost", true);
  const PemPair client = IssueCert(ca, "kmsctl-client", false);
  const PemPair other_ca = MakeCa("another CA");
  const PemPair other_client = IssueCert(other_ca, "stranger", false);
  const std::string ca_file = dir_.Write("ca.pem", ca.cert);
  const std::string other_ca_file = dir_.Write("other-ca.pem", other_ca.cert);
  const std::string cert_file = dir_.Write("client.pem", client.cert);
  const std::string key_file = dir_.Write("client.key", client.key);
  const std::string other_cert = dir_.Write("stranger.pem", other_client.cert);
  const std::string other_key = dir_.Write("stranger.key", other_client.key);
  const std::string addr = StartKms("{isEnabled: true, caFile: " + ca_file +
                                    ", certFile: " + dir_.Write("server.pem", server.cert) +
                                    ", keyFile: " + dir_.Write("server.key", server.key) + "}");
  // This reaches the same port through the name localhost, which the server certificate is issued
  // for, so host-name checking passes without --server-name.
  const std::string by_name = "localhost:" + std::to_string(grpc_port_);
  const std::vector<std::string> mtls = {"--ca", ca_file, "--cert", cert_file, "--key", key_file};
  // a is taken by value, so each case gets its own copy of the base arguments with the TLS options
  // appended.
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& more) {
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  const Matcher<std::string> unavailable = StartsWith("kmsctl: UNAVAILABLE: ");

  struct Case {
    std::string name;
    std::vector<std::string> args;
    Want want;
  };
  // A failed handshake exits 4. Causes include a wrong server name, a missing or foreign client
  // certificate, an untrusted server, or plaintext against TLS. A TLS file that cannot be read
  // exits 1 before any connection, with the file named.
  const std::vector<Case> cases = {
      {"client certificate, address by IP",
       with({"get", "acme", "--addr", addr}, mtls),
       {0, Eq(WantText("acme")), Eq("")}},
      {"address by name",
       with({"get", "acme", "--json", "--addr", by_name}, mtls),
       {0, Eq(WantJson("acme")), Eq("")}},
      {"server name given",
       with({"get", "acme", "--addr", addr, "--server-name", "localhost"}, mtls),
       {0, Eq(WantText("acme")), Eq("")}},
      {"server name the certificate lacks",
       with({"get", "acme", "--addr", addr, "--server-name", "kms.example.org"}, mtls),
       {4, Eq(""), unavailable}},
      {"no client certificate",
       {"get", "acme", "--addr", addr, "--ca", ca_file},
       {4, Eq(""), unavailable}},
      {"client certificate of another CA",
       {"get", "acme", "--addr", addr, "--ca", ca_file, "--cert", other_cert, "--key", other_key},
       {4, Eq(""), unavailable}},
      {"server not trusted",
       {"get", "acme", "--addr", addr, "--ca", other_ca_file, "--cert", cert_file, "--key",
        key_file},
       {4, Eq(""), unavailable}},
      {"plaintext against TLS", {"get", "acme", "--addr", addr}, {4, Eq(""), unavailable}},
      {"key file missing",
       {"get", "acme", "--addr", addr, "--ca", ca_file, "--cert", cert_file, "--key",
        dir_.path() + "/none.key"},
       {1, Eq(""),
        Eq("kmsctl: read key file: open " + dir_.path() +
           "/none.key: no such file or directory\n")}},
      {"CA file is a directory",
       with({"get", "acme", "--addr", addr}, {"--ca", dir_.path()}),
       {1, Eq(""), Eq("kmsctl: read ca file: read " + dir_.path() + ": is a directory\n")}},
  };
  for (const auto& c : cases) ExpectRun(c.name, c.args, c.want);
}

// A reply is printed only when it is exactly one message with two 32-character lowercase
// hexadecimal values; anything else is an error that shows none of the reply.
TEST_F(KmsctlTest, GetRefusesMalformedReplies) {
  const std::string key = "00112233445566778899aabbccddeeff";
  const std::string iv = "ffeeddccbbaa99887766554433221100";
  const std::string good = Reply(key, iv);
  const std::string bad_key =
      "kmsctl: invalid reply: Key is not 32 lowercase hexadecimal characters\n";
  const std::string bad_iv =
      "kmsctl: invalid reply: InitVector is not 32 lowercase hexadecimal characters\n";
  const std::string two_messages = "kmsctl: invalid reply: more than one reply message\n";
  struct Case {
    std::string name;
    FakeKms::Plan plan;
    std::vector<std::string> extra_args;
    Want want;
  };
  // "terminal controls" keeps the key at 32 characters (four control-sequence characters, then 28
  // hexadecimal ones), so only the character check can refuse it, and with --json it shows the
  // refusal comes before any formatting. An empty message parses as a reply with empty fields, so
  // the Key check fails first.
  const std::vector<Case> cases = {
      {"well-formed", {{good}}, {}, {0, Eq("Key: " + key + "\nInitVector: " + iv + "\n"), Eq("")}},
      {"well-formed as JSON",
       {{good}},
       {"--json"},
       {0, Eq("{\"Key\":\"" + key + "\",\"InitVector\":\"" + iv + "\"}\n"), Eq("")}},
      {"capital letters",
       {{Reply("00112233445566778899AABBCCDDEEFF", iv)}},
       {},
       {5, Eq(""), Eq(bad_key)}},
      {"not hexadecimal", {{Reply(std::string(32, 'z'), iv)}}, {}, {5, Eq(""), Eq(bad_key)}},
      {"one character too many", {{Reply(key + "0", iv)}}, {}, {5, Eq(""), Eq(bad_key)}},
      {"terminal controls",
       {{Reply("\x1b[2J" + key.substr(4), iv)}},
       {"--json"},
       {5, Eq(""), Eq(bad_key)}},
      {"short init vector", {{Reply(key, iv.substr(1))}}, {}, {5, Eq(""), Eq(bad_iv)}},
      {"empty message", {{""}}, {}, {5, Eq(""), Eq(bad_key)}},
      {"two messages, then OK", {{good, good}}, {}, {5, Eq(""), Eq(two_messages)}},
      // Seen as the second message arrives, not when the long deadline passes.
      {"two messages, then nothing",
       {{good, good}, false},
       {"--timeout", "1h"},
       {5, Eq(""), Eq(two_messages)}},
      {"no message, then OK",
       {{}},
       {},
       {5, Eq(""), Eq("kmsctl: invalid reply: no reply message\n")}},
  };
  for (const auto& c : cases) {
    // A fresh fake is made for each case and destroyed at the end of the iteration, which ends any
    // call it still holds.
    FakeKms fake(c.plan);
    // ASSERT stops the whole test here, since a fake that could not bind would fail every case
    // after it.
    ASSERT_TRUE(fake.started()) << c.name;
    std::vector<std::string> args = {"get", "acme", "--addr", fake.address()};
    args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
    ExpectRun(c.name, args, c.want);
  }
}

// Unusable TLS files are found before connecting and named, instead of showing as an
// unreachable service; a path that is not a regular file is refused without blocking.
TEST_F(KmsctlTest, GetChecksTLSFilesFirst) {
  const PemPair ca = MakeCa("kmsctl test CA");
  const PemPair client = IssueCert(ca, "kmsctl-client", false);
  const PemPair other = IssueCert(ca, "someone-else", false);
  const std::string ca_file = dir_.Write("ca.pem", ca.cert);
  const std::string cert_file = dir_.Write("client.pem", client.cert);
  const std::string key_file = dir_.Write("client.key", client.key);
  const std::string other_key = dir_.Write("other.key", other.key);
  const std::string garbage = dir_.Write("garbage.pem", "not a certificate\n");
  // corrupt holds the good CA certificate followed by a PEM block whose body is not a certificate,
  // so the expected "bad certificate" shows that blocks after the first are parsed too.
  const std::string corrupt = dir_.Write(
      "corrupt.pem", ca.cert + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  // Opening a named pipe for reading waits for a writer, so kmsctl has to refuse it by its file
  // type before opening it. ok() is asserted because two cases depend on the pipe existing.
  const files::testing::FifoReleaser fifo(dir_.path() + "/fifo.pem");
  ASSERT_TRUE(fifo.ok());
  // Nothing listens there: a check that passed would end in UNAVAILABLE, exit status 4.
  const std::string addr = "127.0.0.1:" + std::to_string(FreePort());
  // Builds one argument list. --cert and --key are added together, an empty CA leaves kmsctl on
  // the system CAs, and the 2s timeout bounds the one case whose files pass and which then tries
  // to connect.
  auto get = [&](const std::string& ca, const std::string& cert, const std::string& key) {
    std::vector<std::string> args = {"get", "acme", "--addr", addr, "--timeout", "2s"};
    if (!ca.empty()) args.insert(args.end(), {"--ca", ca});
    if (!cert.empty()) args.insert(args.end(), {"--cert", cert, "--key", key});
    return args;
  };
  struct Case {
    std::string name;
    std::vector<std::string> args;
    Want want;
  };
  // Each file is checked in its own role, so a key file holding a certificate fails as a key. A
  // key of another certificate from the same CA is caught only by comparing it with --cert.
  // /dev/zero would never end a read, so like the pipe it must be refused by its type.
  const std::vector<Case> cases = {
      {"CA file without a certificate",
       get(garbage, "", ""),
       {1, Eq(""), Eq("kmsctl: check ca file: " + garbage + ": no PEM certificate found\n")}},
      {"CA file holding a key",
       get(key_file, "", ""),
       {1, Eq(""), Eq("kmsctl: check ca file: " + key_file + ": no PEM certificate found\n")}},
      {"CA file with a corrupt certificate",
       get(corrupt, "", ""),
       {1, Eq(""), StartsWith("kmsctl: check ca file: " + corrupt + ": bad certificate: ")}},
      {"certificate file without a certificate",
       get(ca_file, garbage, key_file),
       {1, Eq(""), Eq("kmsctl: check cert file: " + garbage + ": no PEM certificate found\n")}},
      {"key file holding a certificate",
       get(ca_file, cert_file, cert_file),
       {1, Eq(""), Eq("kmsctl: check key file: " + cert_file + ": no PEM private key found\n")}},
      {"key of another certificate",
       get(ca_file, cert_file, other_key),
       {1, Eq(""),
        Eq("kmsctl: check key file: " + other_key +
           ": private key does not match the certificate in " + cert_file + "\n")}},
      {"key of another certificate, system CAs",
       get("", cert_file, other_key),
       {1, Eq(""), StartsWith("kmsctl: check key file: " + other_key + ": private key")}},
      {"CA file is a named pipe",
       get(fifo.path(), "", ""),
       {1, Eq(""),
        Eq("kmsctl: read ca file: open " + fifo.path() + ": not a regular file (named pipe)\n")}},
      {"key file is a named pipe",
       get(ca_file, cert_file, fifo.path()),
       {1, Eq(""),
        Eq("kmsctl: read key file: open " + fifo.path() + ": not a regular file (named pipe)\n")}},
      {"certificate file is an endless device",
       get(ca_file, "/dev/zero", key_file),
       {1, Eq(""),
        Eq("kmsctl: read cert file: open /dev/zero: not a regular file (character device)\n")}},
      {"usable files pass the checks",
       get(ca_file, cert_file, key_file),
       {4, Eq(""), StartsWith("kmsctl: UNAVAILABLE: ")}},
  };
  for (const auto& c : cases) ExpectRun(c.name, c.args, c.want);
}

// `kmsctl health` against grpc++'s own health service: exit 0 only for SERVING, 5 for any other
// answer, 4 when nothing answers in time; over mutual TLS with the options `get` takes.
TEST_F(KmsctlTest, HealthAgainstAStandardHealthService) {
  StandardHealthServer plain(grpc::InsecureServerCredentials());
  ASSERT_TRUE(plain.ready());
  const PemPair ca = MakeCa("kmsctl test CA");
  const PemPair server = IssueCert(ca, "localhost", true);
  const PemPair client = IssueCert(ca, "kmsctl-client", false);
  // The server asks for a client certificate, refuses a connection without one, and verifies it
  // against ca.cert, the CA that also signed the client certificate kmsctl presents.
  grpc::SslServerCredentialsOptions ssl(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  ssl.pem_root_certs = ca.cert;
  // PemKeyCertPair is {private key, certificate chain}, key first.
  ssl.pem_key_cert_pairs.push_back({server.key, server.cert});
  StandardHealthServer mtls(grpc::SslServerCredentials(ssl));
  ASSERT_TRUE(mtls.ready());
  const std::string ca_file = dir_.Write("ca.pem", ca.cert);
  const std::string cert_file = dir_.Write("client.pem", client.cert);
  const std::string key_file = dir_.Write("client.key", client.key);
  // A port nothing listens on, and one that accepts connections but never answers.
  const std::string closed = "127.0.0.1:" + std::to_string(FreePort());
  int silent_port = 0;
  const Fd silent = Listen(0, &silent_port);
  ASSERT_GE(silent.get(), 0);
  const std::string silent_addr = "127.0.0.1:" + std::to_string(silent_port);
  // The key service without a health service of its own.
  const std::string kms = StartKms();

  const std::string addr = plain.address();
  struct Case {
    std::string name;
    std::vector<std::string> args;
    Want want;
  };
  const std::vector<Case> cases = {
      {"the server as a whole", {"health", "--addr", addr}, {0, Eq("SERVING\n"), Eq("")}},
      {"a serving service",
       {"health", "--addr", addr, "--service", "kms.KmsService"},
       {0, Eq("SERVING\n"), Eq("")}},
      {"a service not serving",
       {"health", "--service=down.Service", "--addr", addr},
       {5, Eq("NOT_SERVING\n"), Eq("")}},
      {"a service the server does not know",
       {"health", "--addr", addr, "--service", "other.Service"},
       {5, Eq(""), StartsWith("kmsctl: NOT_FOUND: ")}},
      {"no health service",
       {"health", "--addr", kms},
       {5, Eq(""), StartsWith("kmsctl: UNIMPLEMENTED: ")}},
      {"nothing listening",
       {"health", "--addr", closed},
       {4, Eq(""), StartsWith("kmsctl: UNAVAILABLE: ")}},
      {"no answer before the deadline",
       {"health", "--addr", silent_addr, "--timeout", "300ms"},
       {4, Eq(""), Eq("kmsctl: DEADLINE_EXCEEDED: Deadline Exceeded\n")}},
      {"mutual TLS",
       {"health", "--addr", "localhost:" + mtls.address().substr(10), "--ca", ca_file, "--cert",
        cert_file, "--key", key_file, "--service", "kms.KmsService"},
       {0, Eq("SERVING\n"), Eq("")}},
      {"TLS without the client certificate",
       {"health", "--addr", mtls.address(), "--ca", ca_file},
       {4, Eq(""), StartsWith("kmsctl: UNAVAILABLE: ")}},
      {"a TLS file that cannot be read",
       {"health", "--addr", mtls.address(), "--ca", dir_.path() + "/none.pem"},
       {1, Eq(""),
        Eq("kmsctl: read ca file: open " + dir_.path() +
           "/none.pem: no such file or directory\n")}},
      {"an argument instead of --service",
       {"health", "kms.KmsService", "--addr", addr},
       {2, Eq(""),
        Eq("kmsctl health: unexpected argument \"kms.KmsService\"\n"
           "Run 'kmsctl health --help' for usage.\n")}},
  };
  for (const auto& c : cases) ExpectRun(c.name, c.args, c.want);
}

// `kmsctl health` against the key service's own health service.
TEST_F(KmsctlTest, HealthOfTheKeyService) {
  // healthService: true turns on the key service's own health service. The file names no ports, so
  // kms takes both from the variables StartKmsWith sets.
  const std::string config = dir_.Write(
      "kms.yaml", "recordsMasterKeySecret: " + kSecret + "\nrecordsPepper: " + kPepper +
                      "\ngrpc: {host: 127.0.0.1, healthService: true}\nhttp: {host: 127.0.0.1}\n");
  const std::string addr = StartKmsWith(config, {});
  ExpectRun("the server as a whole", {"health", "--addr", addr}, {0, Eq("SERVING\n"), Eq("")});
  ExpectRun("the key service", {"health", "--addr", addr, "--service", "kms.KmsService"},
            {0, Eq("SERVING\n"), Eq("")});
  // Unlike the grpc++ server's text, which is matched only by prefix, the key service's answer for
  // an unknown service is pinned exactly.
  ExpectRun("another service", {"health", "--addr", addr, "--service", "other.Service"},
            {5, Eq(""), Eq("kmsctl: NOT_FOUND: unknown service\n")});
}

// The pair the README shows for `make run` (configs/example.yaml) and for its mutual TLS
// walk-through (deploy/dev-mtls.yaml, same public development secret and pepper).
const std::string kExamplePair =
    "Key: abe5c288e49cc7e641e9353e1379f128\nInitVector: 3738c7a75ed5582ec549c781ccab1d19\n";

TEST_F(KmsctlTest, QuickStartExample) {
  // The repository's example configuration is used as it is, with the ports added through
  // StartKmsWith's variables; the output must be exactly kExamplePair.
  const std::string addr = StartKmsWith(kSourceDir + "/configs/example.yaml", {});
  ExpectRun("example configuration", {"get", "acme", "--addr", addr},
            {0, Eq(kExamplePair), Eq("")});
}

// The README's mutual TLS walk-through: the script's certificates in ./dev-certs and
// deploy/dev-mtls.yaml, started from the same directory.
TEST_F(KmsctlTest, DevelopmentCertificatesWork) {
  const std::string script = kSourceDir + "/deploy/make-dev-certs.sh";
  const std::string certs = dir_.path() + "/dev-certs";
  const Environment path = {{"PATH", "/usr/bin:/bin"}};
  // The script runs with PATH set to /usr/bin:/bin and writes its certificates into dev-certs
  // under the test directory.
  ProcessResult made = RunProcess("/bin/bash", {script, certs}, path);
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  // kms starts with the test directory as its working directory, so the dev-certs directory made
  // just above is where the example configuration, run from one directory as the README has it,
  // finds its files.
  StartKmsWith(kSourceDir + "/deploy/dev-mtls.yaml", {}, dir_.path());
  // Both the name and the IP address must pass, so the script's server certificate has to cover
  // localhost and 127.0.0.1.
  for (const std::string& host : {std::string("localhost"), std::string("127.0.0.1")}) {
    ExpectRun("dev certificates via " + host,
              {"get", "acme", "--addr", host + ":" + std::to_string(grpc_port_), "--ca",
               certs + "/ca.pem", "--cert", certs + "/client.pem", "--key", certs + "/client.key"},
              {0, Eq(kExamplePair), Eq("")});
  }
  ExpectRun("dev CA without the client certificate",
            {"get", "acme", "--addr", "localhost:" + std::to_string(grpc_port_), "--ca",
             certs + "/ca.pem"},
            {4, Eq(""), StartsWith("kmsctl: UNAVAILABLE: ")});
  // The script never overwrites what it made.
  ProcessResult again = RunProcess("/bin/bash", {script, certs}, path);
  EXPECT_EQ(again.status, 1);
  EXPECT_THAT(again.err, HasSubstr("exists"));
}

TEST_F(KmsctlTest, CheckConfigMasksSecrets) {
  // The file gives the secret and the Consul token; the pepper comes only from RECORDS_PEPPER, so
  // the output marks its source. The summary line states the plaintext gRPC address.
  const std::string path = dir_.Write("kms.yaml", "recordsMasterKeySecret: " + kSecret +
                                                      "\nhttp: {host: 127.0.0.1, port: 8080}\n"
                                                      "grpc: {host: 127.0.0.1, port: 9090}\n"
                                                      "consul: {enabled: true, token: " +
                                                      kToken + "}\n");
  // Each expected line starts after a newline, which pins the keys to the start of a line; the two
  // spaces before token and enabled place them under consul.
  const Matcher<std::string> masked =
      AllOf(HasSubstr("\nrecordsMasterKeySecret: <masked>\n"),
            HasSubstr("\nrecordsPepper: <masked>  # from RECORDS_PEPPER\n"),
            HasSubstr("\n  token: <masked>\n"), HasSubstr("\n  enabled: true\n"),
            HasSubstr("\n# gRPC listens on 127.0.0.1:9090 without TLS;"));
  ExpectRun("secret and token in the file", {"check-config", path}, {0, masked, Eq("")},
            {{"RECORDS_PEPPER", kPepper}});
  // CONSUL_TOKEN takes the place of the file's token and is marked as its source. Its value
  // contains kToken, so ExpectNoSecret's pieces of kToken also cover it.
  ExpectRun("token from the environment", {"check-config", path},
            {0, HasSubstr("\n  token: <masked>  # from CONSUL_TOKEN\n"), Eq("")},
            {{"RECORDS_PEPPER", kPepper}, {"CONSUL_TOKEN", kToken + "x"}});
}

// check-config fails exactly where the service fails, with the service's own error text.
TEST_F(KmsctlTest, CheckConfigFailsLikeTheService) {
  const std::string missing = dir_.path() + "/missing.yaml";
  const std::string good = dir_.Write("good.yaml", "recordsMasterKeySecret: " + kSecret + "\n");
  const std::string syntax = dir_.Write("syntax.yaml", "recordsMasterKeySecret: x\nhttp: [\n");
  const std::string types =
      dir_.Write("types.yaml", "recordsMasterKeySecret: " + kSecret +
                                   "\nlog:\n  level: 200\nconsul:\n  reRegisterTime: soon\n");
  const std::string empty = dir_.Write("empty.yaml", "");
  struct Case {
    std::string name;
    std::string path;
    Environment env;
  };
  // Each case fails the start in a different way: no file, a directory, bad YAML, wrong types, no
  // secret, no pepper, a pepper one character longer than the 20-character kPepper, or a port
  // variable that is not a number.
  const std::vector<Case> cases = {
      {"missing file", missing, {{"RECORDS_PEPPER", kPepper}}},
      {"directory", dir_.path(), {{"RECORDS_PEPPER", kPepper}}},
      {"syntax error", syntax, {{"RECORDS_PEPPER", kPepper}}},
      {"type mismatches", types, {{"RECORDS_PEPPER", kPepper}}},
      {"no secret", empty, {{"RECORDS_PEPPER", kPepper}}},
      {"pepper missing", good, {}},
      {"pepper of the wrong length", good, {{"RECORDS_PEPPER", kPepper + "0"}}},
      {"bad port variable", good, {{"RECORDS_PEPPER", kPepper}, {"GRPC_PORT", "90a"}}},
  };
  // Matches the "YYYY/MM/DD hh:mm:ss " prefix kms puts before its error line; format_first_only
  // removes only the first occurrence, so the rest of the text stays as kms wrote it.
  const std::regex date(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  for (const auto& c : cases) {
    ProcessResult service = RunProcess(kKms, {"-config", c.path}, c.env);
    // Each case first proves that kms itself refuses the input with status 1, so kmsctl is
    // compared against a real failure.
    ASSERT_EQ(service.status, 1) << c.name << ": " << service.err;
    const std::string service_text =
        std::regex_replace(service.err, date, "", std::regex_constants::format_first_only);
    // kmsctl must print exactly kms's error text, without the timestamp, after "kmsctl: ", and
    // exit with the same status 1.
    ExpectRun(c.name, {"check-config", c.path}, {1, Eq(""), Eq("kmsctl: " + service_text)}, c.env);
  }
}

// Whatever the start checks before it opens a socket or writes a file, check-config checks too,
// failing with the start's own text and a non-zero status: the text the service writes after
// "failed to start app: ", or the warning it writes for a certificate out of its validity
// (the service then serves it, and every handshake fails).
TEST_F(KmsctlTest, CheckConfigFailsWhereTheStartFails) {
  const PemPair server_ca = MakeCa("server ca");
  const PemPair client_ca = MakeCa("client ca");
  const PemPair server = IssueCert(server_ca, "kms server", true);
  const PemPair other = IssueCert(server_ca, "other server", true);
  // This is seconds in a day, for validity windows given as offsets. As the expected expired and
  // near-end messages require, {-2 * day, -day} ended a day ago, and {-day, 6 * day} began a day
  // ago with six days to run.
  const long day = 24 * 3600;
  const std::string ca = dir_.Write("ca.pem", client_ca.cert);
  const std::string cert = dir_.Write("server.pem", server.cert);
  const std::string key = dir_.Write("server.key", server.key);
  const std::string other_key = dir_.Write("other.key", other.key);
  const std::string garbage = dir_.Write("garbage.pem", "not a certificate\n");
  const PemPair lapsed = IssueCert(server_ca, "kms server", true, {-2 * day, -day});
  const std::string expired = dir_.Write("expired.pem", lapsed.cert);
  const std::string expired_key = dir_.Write("expired.key", lapsed.key);
  const std::string old_ca =
      dir_.Write("old-ca.pem", MakeCa("old client ca", {-2 * day, -day}).cert);
  // Port 0 lets a start whose checks all pass bind any free port. The line tls() returns is
  // appended after this block, indented under grpc.
  const std::string base = "recordsMasterKeySecret: " + kSecret +
                           "\nhttp: {host: 127.0.0.1, port: 0}\ngrpc:\n  host: 127.0.0.1\n"
                           "  port: 0\n";
  auto tls = [&](const std::string& ca_file, const std::string& cert_file,
                 const std::string& key_file) {
    return "  tls: {isEnabled: true, caFile: " + ca_file + ", certFile: " + cert_file +
           ", keyFile: " + key_file + "}\n";
  };
  // The brace is left open so each case adds its own fields, or just "}".
  const std::string consul =
      "consul: {enabled: true, agentHTTPAddr: \"127.0.0.1:1\", serviceGroup: kms";
  struct Case {
    std::string name;
    std::string yaml;  // after `base`
    Environment env;
    std::string want;  // the start's text
  };
  const std::vector<Case> cases = {
      {"log file without a path",
       "log: {writeToFile: true}\n",
       {},
       "init logger: empty logs file path"},
      {"CA file missing",
       tls(dir_.path() + "/none.pem", cert, key),
       {},
       "init grpc server: load tls creds: read ca file: open " + dir_.path() +
           "/none.pem: no such file or directory"},
      {"certificate file unparsable",
       tls(ca, garbage, key),
       {},
       "init grpc server: load tls creds: tls: failed to find any PEM data in certificate input"},
      {"key of another certificate",
       tls(ca, cert, other_key),
       {},
       "init grpc server: load tls creds: tls: private key does not match public key"},
      {"Consul token file missing",
       consul + "}\n",
       {{"CONSUL_HTTP_TOKEN_FILE", dir_.path() + "/no-token"}},
       "init consul: connect to consul: read CONSUL_HTTP_TOKEN_FILE: open " + dir_.path() +
           "/no-token: no such file or directory"},
      {"Consul service address with a port",
       consul + ", serviceAddress: \"10.0.0.5:9090\"}\n",
       {},
       "init consul: check ServiceAddress: \"10.0.0.5:9090\" is not a host: it holds a port"},
      {"server certificate expired",
       tls(ca, expired, expired_key),
       {},
       "TLS cert file " + expired + ": certificate \"CN=kms server\" is expired (notBefore 20"},
      {"client CA expired",
       tls(old_ca, cert, key),
       {},
       "TLS ca file " + old_ca + ": CA certificate \"CN=old client ca\" is expired (notBefore 20"},
  };
  // The service's start failure follows this text on its stderr line; the leading space separates
  // it from what comes before it on that line.
  const std::string prefix = " failed to start app: ";
  // Matches a JSON log line at level [WARN] whose msg starts with "TLS cert file" or "TLS ca
  // file", capturing the message.
  const std::regex warning(R"re(\{"level":"\[WARN\]".*"msg":"(TLS (cert|ca) file .*)"\}\n?)re");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.Write("check.yaml", base + c.yaml);
    Environment env = c.env;
    env["RECORDS_PEPPER"] = kPepper;
    // The start's own words: its failure after the prefix, or its certificate warning.
    ProcessResult service = RunProcess(kKms, {"-config", path}, env, std::chrono::seconds(3));
    std::string start_text;
    std::smatch m;
    // The warning is looked for first: when it is there, kms went on to serve, so its exit status
    // means nothing and is not checked.
    if (std::regex_search(service.out, m, warning)) {
      // Inside the JSON log, each quote in msg is written as a backslash followed by a quote, as
      // around CN=kms server; the replacement turns these back into the plain quotes kmsctl
      // prints.
      start_text = std::regex_replace(m[1].str(), std::regex(R"(\\")"), "\"");
    } else {
      ASSERT_EQ(service.status, 1) << service.out << service.err;
      const size_t at = service.err.find(prefix);
      ASSERT_NE(at, std::string::npos) << service.err;
      start_text = service.err.substr(at + prefix.size());
      // Drops the newline ending the line so the text can be framed as "kmsctl: " + text + newline
      // below.
      if (!start_text.empty() && start_text.back() == '\n') start_text.pop_back();
    }
    // Only a prefix of the start's text is pinned, because the expiry texts go on with validity
    // times that change from run to run; kmsctl must still print the whole text exactly.
    EXPECT_THAT(start_text, StartsWith(c.want)) << service.out << service.err;
    ExpectRun(c.name, {"check-config", path}, {1, Eq(""), Eq("kmsctl: " + start_text + "\n")}, env);
  }

  // A certificate near its end is only a warning, as at start, and the settings still print.
  const PemPair near = IssueCert(server_ca, "near end", true, {-day, 6 * day});
  const std::string near_cert = dir_.Write("near.pem", near.cert);
  const std::string near_key = dir_.Write("near.key", near.key);
  // The warning goes to stderr while the masked settings still print on stdout, with exit status
  // 0.
  ExpectRun("six days left",
            {"check-config", dir_.Write("near.yaml", base + tls(ca, near_cert, near_key))},
            {0, HasSubstr("\nrecordsMasterKeySecret: <masked>\n"),
             AllOf(StartsWith("kmsctl: warning: TLS cert file " + near_cert +
                              ": certificate \"CN=near end\" expires within 6 days "
                              "(notAfter 20"),
                   HasSubstr("): renew it\n"))},
            {{"RECORDS_PEPPER", kPepper}});
}

// Secret files fail check-config as they fail the start: with the loader's text.
TEST_F(KmsctlTest, CheckConfigReadsTheSecretFiles) {
  // The secret file ends in a newline, which the loader accepts, as the successful first run
  // shows.
  const std::string secret = dir_.Write("secret", kSecret + "\n");
  const std::string loose = dir_.Write("loose", kPepper);
  // The mode is set explicitly because files are created with mode 0666 minus the umask, which may
  // clear the group and other write bits.
  ASSERT_EQ(::chmod(loose.c_str(), 0666), 0);
  const std::string empty = dir_.Write("empty", "");
  // The configuration names only the secret file; each case adds the pepper, or a second secret,
  // through the environment.
  const std::string path = dir_.Write("kms.yaml", "recordsMasterKeySecretFile: " + secret + "\n");
  ExpectRun("secret from a file, pepper from one named by a variable", {"check-config", path},
            {0,
             AllOf(HasSubstr("\nrecordsMasterKeySecret: <masked>\nrecordsMasterKeySecretFile: \"" +
                             secret + "\"\n"),
                   HasSubstr("\nrecordsPepper: <masked>\nrecordsPepperFile: \"" + dir_.path() +
                             "/pepper\"  # from RECORDS_PEPPER_FILE\n")),
             Eq("")},
            {{"RECORDS_PEPPER_FILE", dir_.Write("pepper", kPepper + "\n")}});
  const struct {
    std::string name;
    Environment env;
    std::string want;
  } cases[] = {
      {"pepper file missing",
       {{"RECORDS_PEPPER_FILE", dir_.path() + "/none"}},
       "load secret files: RECORDS_PEPPER_FILE: open " + dir_.path() +
           "/none: no such file or directory"},
      {"pepper file empty",
       {{"RECORDS_PEPPER_FILE", empty}},
       "load secret files: RECORDS_PEPPER_FILE: " + empty + ": file is empty"},
      {"pepper file others may write",
       {{"RECORDS_PEPPER_FILE", loose}},
       "load secret files: RECORDS_PEPPER_FILE: " + loose +
           ": writable by group or others (mode 0666): allow writing to the owner only"},
      {"secret given twice",
       {{"RECORDS_MASTER_KEY_SECRET", kSecret}, {"RECORDS_PEPPER", kPepper}},
       "load secret files: RECORDS_MASTER_KEY_SECRET and recordsMasterKeySecretFile both give "
       "the master secret: set only one of them"},
  };
  const std::regex date(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  for (const auto& c : cases) {
    ProcessResult service = RunProcess(kKms, {"-config", path}, c.env);
    // Here every match of the timestamp pattern is removed, and kms's whole stderr must then equal
    // the expected text. EXPECT rather than ASSERT lets kmsctl's run be checked even when kms's
    // text differs.
    EXPECT_EQ(std::regex_replace(service.err, date, ""), c.want + "\n") << c.name;
    ExpectRun(c.name, {"check-config", path}, {1, Eq(""), Eq("kmsctl: " + c.want + "\n")}, c.env);
  }
}

// The check opens no socket and writes no file: it may run on a production host next to the
// service, as any user that can read the files.
TEST_F(KmsctlTest, CheckConfigOpensNoSocketAndWritesNoFile) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  const PemPair server_ca = MakeCa("server ca");
  const PemPair server = IssueCert(server_ca, "kms server", true);
  // The configuration names everything a start would open or write: TLS files, a log file to
  // create, and a Consul agent on a Unix socket. Acting on any of them would show in the trace.
  const std::string path =
      dir_.Write("kms.yaml", "recordsMasterKeySecret: " + kSecret +
                                 "\ngrpc:\n  tls: {isEnabled: true, caFile: " +
                                 dir_.Write("ca.pem", MakeCa("client ca").cert) +
                                 ", certFile: " + dir_.Write("server.pem", server.cert) +
                                 ", keyFile: " + dir_.Write("server.key", server.key) +
                                 "}\nlog: {writeToFile: true, filePath: " + dir_.path() +
                                 "/kms.log}\nconsul: {enabled: true, serviceAddress: kms.internal, "
                                 "agentHTTPAddr: unix:///run/consul.sock}\n");
  const std::string trace = dir_.path() + "/trace";
  // -f follows every thread and child of kmsctl, -o sends the trace to a file instead of stderr,
  // and -e limits it to calls that create sockets, connect, or change files. The trace file is
  // written by strace, not kmsctl.
  ProcessResult r = RunProcess("/usr/bin/strace",
                               {"-f", "-qq", "-o", trace, "-e",
                                "trace=socket,connect,bind,open,openat,creat,mkdir,rename,unlink,"
                                "truncate",
                                kKmsctl, "check-config", path},
                               {{"RECORDS_PEPPER", kPepper}});
  ASSERT_EQ(r.status, 0) << r.err;
  std::ifstream in(trace);
  int opens = 0;
  for (std::string line; std::getline(in, line);) {
    EXPECT_THAT(line, Not(HasSubstr("socket("))) << line;
    EXPECT_THAT(line, Not(HasSubstr("connect("))) << line;
    // A file opened for writing or creation shows O_WRONLY, O_RDWR or O_CREAT in its open or
    // openat line.
    EXPECT_THAT(
        line, AllOf(Not(HasSubstr("O_WRONLY")), Not(HasSubstr("O_RDWR")), Not(HasSubstr("O_CREAT")),
                    Not(HasSubstr("creat(")), Not(HasSubstr("mkdir(")), Not(HasSubstr("rename(")),
                    Not(HasSubstr("unlink("))))
        << line;
    if (line.find("server.key") != std::string::npos) ++opens;
  }
  // The trace saw the files being read, so it did see the check at work.
  EXPECT_GT(opens, 0);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/kms.log"));
}

TEST_F(KmsctlTest, DeployExamplesLoad) {
  // The examples take their secrets and Consul token from these variables; the second run of each
  // example leaves them out.
  const Environment env = {{"RECORDS_MASTER_KEY_SECRET", kSecret},
                           {"RECORDS_PEPPER", kPepper},
                           {"CONSUL_TOKEN", kToken}};
  // The examples' TLS files are handed over by systemd; here the test's stand in for them.
  const PemPair server_ca = MakeCa("server ca");
  const PemPair server = IssueCert(server_ca, "kms server", true);
  const std::string credentials = dir_.path() + "/credentials";
  std::filesystem::create_directories(credentials);
  // Each ofstream is a temporary, so its file is complete and closed at the end of its statement,
  // before kmsctl reads it.
  std::ofstream(credentials + "/ca.pem") << MakeCa("client ca").cert;
  std::ofstream(credentials + "/server.pem") << server.cert;
  std::ofstream(credentials + "/server.key") << server.key;
  struct Case {
    std::string file;
    Matcher<std::string> out;
  };
  const std::vector<Case> cases = {
      {"plain.yaml", HasSubstr("# gRPC listens on 127.0.0.1:9090 without TLS;")},
      {"mtls.yaml", AllOf(HasSubstr("# gRPC listens on :9443 with mutual TLS;"),
                          HasSubstr("filePath: \"/var/log/kms/kms.log\""))},
      {"consul.yaml", AllOf(HasSubstr("# Consul registration on\n"),
                            HasSubstr("  token: <masked>  # from CONSUL_TOKEN\n"),
                            HasSubstr("  reRegisterTime: 30s\n"))},
  };
  for (const auto& c : cases) {
    std::ifstream example(kSourceDir + "/deploy/examples/" + c.file);
    // The example is read whole, and every /run/credentials/kms.service path in it is pointed at
    // the test's credentials directory, so its TLS files exist and pass the checks.
    const std::string text =
        std::regex_replace(std::string(std::istreambuf_iterator<char>(example), {}),
                           std::regex("/run/credentials/kms\\.service"), credentials);
    const std::string path = dir_.Write(c.file, text);
    // With the variables set, the secret is shown masked and marked as coming from
    // RECORDS_MASTER_KEY_SECRET.
    ExpectRun(c.file, {"check-config", path},
              {0,
               AllOf(HasSubstr("recordsMasterKeySecret: <masked>  # from "
                               "RECORDS_MASTER_KEY_SECRET\n"),
                     c.out),
               Eq("")},
              env);
    // Without the secrets file's values an example does not load.
    ExpectRun(c.file + " without secrets", {"check-config", path},
              {1, Eq(""), StartsWith("kmsctl: validate config: ")});
  }
}

TEST_F(KmsctlTest, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    Want want;
  };
  // Usage errors exit 2 with the hint to run --help, and help exits 0 with its text on stdout. The
  // expected text names the unknown flag with one dash, "-bogus". The bytes 0xff and 0xfe never
  // occur in UTF-8, and "acm\xc3" ends with the lead byte of a two-byte sequence whose second byte
  // never comes.
  const std::vector<Case> cases = {
      {{}, {2, Eq(""), Eq("kmsctl: missing COMMAND\nRun 'kmsctl --help' for usage.\n")}},
      {{"--help"}, {0, StartsWith("Usage: kmsctl COMMAND [ARGS]\n"), Eq("")}},
      {{"help", "get"}, {0, StartsWith("Usage: kmsctl get ORG_ID [OPTIONS]\n"), Eq("")}},
      {{"check-config", "--help"}, {0, StartsWith("Usage: kmsctl check-config FILE\n"), Eq("")}},
      {{"health", "--help"}, {0, StartsWith("Usage: kmsctl health [OPTIONS]\n"), Eq("")}},
      {{"fetch", "acme"},
       {2, Eq(""), Eq("kmsctl: unknown command \"fetch\"\nRun 'kmsctl --help' for usage.\n")}},
      {{"get", "acme", "--bogus"},
       {2, Eq(""),
        Eq("kmsctl get: flag provided but not defined: -bogus\n"
           "Run 'kmsctl get --help' for usage.\n")}},
      {{"get", "acme", "--timeout", "soon"},
       {2, Eq(""), StartsWith("kmsctl get: invalid value \"soon\" for --timeout: ")}},
      {{"get", "acme", "--key", "k.pem"},
       {2, Eq(""), StartsWith("kmsctl get: --cert and --key must be given together\n")}},
      {{"check-config"}, {2, Eq(""), StartsWith("kmsctl check-config: missing FILE\n")}},
      {{"get", "\xff\xfe", "--addr", "127.0.0.1:1"},
       {2, Eq(""),
        Eq("kmsctl get: ORG_ID is not valid UTF-8\nRun 'kmsctl get --help' for usage.\n")}},
      {{"get", "acm\xc3"}, {2, Eq(""), StartsWith("kmsctl get: ORG_ID is not valid UTF-8\n")}},
  };
  // The cases carry no names, so the printed argument list labels each run in failure messages.
  for (const auto& c : cases) ExpectRun(::testing::PrintToString(c.args), c.args, c.want);
}

}  // namespace
}  // namespace kms::testing
