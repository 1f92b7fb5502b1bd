// Runs the built kms binary as a child process and checks what it writes and how it ends.
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "grpcpp/grpcpp.h"
#include "gtest/gtest.h"
#include "kms/kms.grpc.pb.h"
#include "tests/support/kms_process.h"
#include "tests/support/known_answer.h"
#include "tests/support/loopback.h"
#include "tests/support/temp_dir.h"

namespace {

using ::testing::AllOf;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::Matcher;
using ::testing::Not;
using ::testing::StartsWith;

const std::string kBinary = KMS_BINARY;
const std::string kSecret = "test-master-secret-do-not-print";
const std::string kPepper = "TestPepper0123456789";
const std::string kUsage =
    "Usage of " + kBinary + ":\n  -config string\n    \tpath for yaml config\n";

using Outcome = kms::testing::ProcessOutcome;

// How to run the binary.
struct Run {
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  // Sent in order once the process serves, that is once it has written its version line and
  // its handlers for all three termination signals are in place.
  std::vector<int> signals_when_serving;
};

// Runs the binary with exactly `run.env` as its environment and collects what it writes and how
// it ends. A run that outlives the guard is killed.
Outcome RunKms(const Run& run) {
  // Start returns null when the process could not be started, and the run then yields a default
  // Outcome for the callers' expectations to reject.
  std::unique_ptr<kms::testing::KmsProcess> p =
      kms::testing::KmsProcess::Start(kBinary, run.args, run.env);
  if (!p) return {};
  // Signals go out only once WaitServing reports success, so a run that exits on its own during
  // startup, such as on a configuration error, gets none and is simply collected by Finish.
  if (!run.signals_when_serving.empty() && p->WaitServing()) {
    for (int sig : run.signals_when_serving) p->Signal(sig);
  }
  return p->Finish();
}

// The expected strings spell each leading log timestamp as <ts>, so raw stderr goes through this
// before being compared with them.
std::string WithoutTimestamps(const std::string& err) {
  return kms::testing::WithoutTimestamps(err);
}

// A temporary directory for config files, removed with the fixture.
class KmsProcessTest : public kms::testing::TempDirTest {
 protected:
  KmsProcessTest() : TempDirTest("kms_main_test_") {}

  // Writes `text` to a file named `name` in the temporary directory and returns its path.
  std::string WriteConfig(const std::string& name, const std::string& text) {
    // Writing the same name again replaces the earlier file, so valid.yaml and closed.yaml are
    // rewritten for each case that asks for them.
    std::string path = dir_ + "/" + name;
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before any child reads it.
    std::ofstream(path) << text;
    return path;
  }

  // The environment every run starts from: the pepper, and nothing of this test's own.
  static std::map<std::string, std::string> BaseEnv() { return {{"RECORDS_PEPPER", kPepper}}; }

  // A loadable configuration on loopback with free ports.
  std::string ValidConfig(const std::string& version) {
    // Port 0 lets the system pick a free port for each listener, and the quotes keep an empty
    // version an empty YAML string, as the "empty version" case needs.
    return WriteConfig("valid.yaml", "serviceVersion: \"" + version +
                                         "\"\n"
                                         "recordsMasterKeySecret: " +
                                         kSecret +
                                         "\n"
                                         "http: {host: 127.0.0.1, port: 0}\n"
                                         "grpc: {host: 127.0.0.1, port: 0}\n");
  }
};

// Asserts the common properties of every run: it ended by exit, was not killed, and printed
// no secret anywhere.
void ExpectCleanEnd(const Outcome& o, const std::string& name) {
  EXPECT_FALSE(o.timed_out) << name;
  // exited is false when a signal ended the process, which is then reported.
  EXPECT_TRUE(o.exited) << name << ": killed by signal " << o.signal;
  // Both stdout and stderr are searched, so neither stream may echo the master secret or the
  // pepper.
  for (const std::string* s : {&o.out, &o.err}) {
    EXPECT_THAT(*s, AllOf(Not(HasSubstr(kSecret)), Not(HasSubstr(kPepper)))) << name;
  }
}

TEST_F(KmsProcessTest, CommandLine) {
  // Never created, so loading it always fails with the open error.
  const std::string missing = dir_ + "/x.yaml";
  const std::string valid = ValidConfig("1.0.0");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string want_err;
    int want_status;
  };
  // Status 2 with the usage text marks option-parsing errors, 1 marks loader errors, and 0 marks
  // help. Reading stops at the first non-option word or at "-" or "--", which leaves -config
  // unset, and a later -config replaces an earlier one.
  const std::vector<Case> cases = {
      {"no option", {}, "<ts> received empty config file\n", 1},
      {"empty value", {"-config="}, "<ts> received empty config file\n", 1},
      {"empty separate value", {"-config", ""}, "<ts> received empty config file\n", 1},
      {"stray word first hides the option",
       {"run", "-config", valid},
       "<ts> received empty config file\n",
       1},
      {"lone hyphen stops reading",
       {"-", "-config", valid},
       "<ts> received empty config file\n",
       1},
      {"double hyphen stops reading",
       {"--", "-config", valid},
       "<ts> received empty config file\n",
       1},
      {"later empty value wins",
       {"-config", valid, "-config="},
       "<ts> received empty config file\n",
       1},
      {"option last", {"-config"}, "flag needs an argument: -config\n" + kUsage, 2},
      {"undefined option", {"-port", "8080"}, "flag provided but not defined: -port\n" + kUsage, 2},
      {"undefined after config",
       {"-config", valid, "--verbose"},
       "flag provided but not defined: -verbose\n" + kUsage,
       2},
      {"three hyphens", {"---config", valid}, "bad flag syntax: ---config\n" + kUsage, 2},
      {"name starts with equals", {"-=x"}, "bad flag syntax: -=x\n" + kUsage, 2},
      {"help", {"-h"}, kUsage, 0},
      {"long help", {"-help"}, kUsage, 0},
      {"help with two hyphens", {"--help"}, kUsage, 0},
      {"help wins over a later error", {"-h", "-port"}, kUsage, 0},
      {"two hyphens and equals reach the loader",
       {"--config=" + missing},
       "<ts> read config file: open " + missing + ": no such file or directory\n",
       1},
      {"last value wins",
       {"-config", valid, "-config", missing},
       "<ts> read config file: open " + missing + ": no such file or directory\n",
       1},
  };
  for (const auto& c : cases) {
    // No signals are listed, so every case must end on its own within the guard.
    Outcome o = RunKms({c.args, BaseEnv(), {}});
    ExpectCleanEnd(o, c.name);
    EXPECT_EQ(o.status, c.want_status) << c.name;
    EXPECT_EQ(WithoutTimestamps(o.err), c.want_err) << c.name;
    // Nothing in these cases may go to stdout, not even the usage text.
    EXPECT_EQ(o.out, "") << c.name;
  }
}

TEST_F(KmsProcessTest, LoggerLineShape) {
  Outcome o = RunKms({{}, BaseEnv(), {}});
  // Pins the YYYY/MM/DD HH:MM:SS form that <ts> stands for; the digit ranges are loose, so a
  // seconds value of 60 also passes.
  EXPECT_THAT(o.err, ::testing::MatchesRegex("[0-9]{4}/[0-1][0-9]/[0-3][0-9] [0-2][0-9]:[0-5][0-9]:"
                                             "[0-6][0-9] received empty config file\n"));
}

TEST_F(KmsProcessTest, ConfigurationFailures) {
  const std::string missing = dir_ + "/missing.yaml";
  const std::string empty = WriteConfig("empty.yaml", "");
  // These files carry the real secret, so any error text quoting them is checked by ExpectCleanEnd
  // for leaks.
  const std::string with_secret =
      WriteConfig("secret.yaml", "recordsMasterKeySecret: " + kSecret + "\n");
  const std::string bad_syntax =
      WriteConfig("syntax.yaml", "recordsMasterKeySecret: " + kSecret + "\nhttp: [\n");
  const std::string bad_type =
      WriteConfig("type.yaml", "recordsMasterKeySecret: " + kSecret + "\nlog:\n  level: 200\n");
  // The message expected whenever neither the file nor a non-empty variable supplies the secret.
  const std::string validation =
      "<ts> validate config: Key: 'Config.RecordsMasterKeySecret' Error:Field validation for "
      "'RecordsMasterKeySecret' failed on the 'required' tag\n";
  struct Case {
    std::string name;
    std::string path;
    std::map<std::string, std::string> env;  // added to the base environment
    // Matchers let a case pin only a prefix where the rest comes from the system or the YAML
    // parser.
    Matcher<std::string> want_err;
  };
  const std::vector<Case> cases = {
      {"missing file",
       missing,
       {},
       Eq("<ts> read config file: open " + missing + ": no such file or directory\n")},
      {"directory", dir_, {}, StartsWith("<ts> read config file: ")},
      {"empty file without secret", empty, {}, Eq(validation)},
      {"empty secret variable is ignored",
       empty,
       {{"RECORDS_MASTER_KEY_SECRET", ""}},
       Eq(validation)},
      {"syntax error", bad_syntax, {}, StartsWith("<ts> unmarshal config file: yaml: line ")},
      {"type mismatch",
       bad_type,
       {},
       StartsWith("<ts> unmarshal config file: yaml: unmarshal errors:\n  line 3: ")},
      {"bad port variable",
       with_secret,
       {{"HTTP_PORT", "80a"}},
       StartsWith("<ts> load env variables: ")},
  };
  for (const auto& c : cases) {
    auto env = BaseEnv();
    // insert keeps existing keys, so a case cannot replace the RECORDS_PEPPER from BaseEnv.
    env.insert(c.env.begin(), c.env.end());
    Outcome o = RunKms({{"-config", c.path}, env, {}});
    ExpectCleanEnd(o, c.name);
    EXPECT_EQ(o.status, 1) << c.name;
    EXPECT_THAT(WithoutTimestamps(o.err), c.want_err) << c.name;
    // Without a version line, the process failed before it began serving.
    EXPECT_THAT(o.err, Not(HasSubstr("version:"))) << c.name;
  }
}

TEST_F(KmsProcessTest, SignalEndsServingWithStatusZero) {
  struct Case {
    std::string name;
    std::string file_version;
    std::map<std::string, std::string> env;
    std::vector<int> signals;
    std::string want_err;
  };
  // Every case must end with status 0 and only the version line on stderr; repeated or mixed
  // signals must not add output or change the status.
  const std::vector<Case> cases = {
      {"terminate", "1.2.3", {}, {SIGTERM}, "<ts> version: 1.2.3\n"},
      {"interrupt", "1.2.3", {}, {SIGINT}, "<ts> version: 1.2.3\n"},
      {"abort", "1.2.3", {}, {SIGABRT}, "<ts> version: 1.2.3\n"},
      {"interrupt twice shuts down once", "1.2.3", {}, {SIGINT, SIGINT}, "<ts> version: 1.2.3\n"},
      {"mixed signals", "1.2.3", {}, {SIGTERM, SIGABRT, SIGINT}, "<ts> version: 1.2.3\n"},
      {"empty version", "", {}, {SIGTERM}, "<ts> version: \n"},
      {"version from the environment",
       "",
       {{"ZEVO_KMS_VERSION", "9.9.9"}},
       {SIGTERM},
       "<ts> version: 9.9.9\n"},
      {"file version wins",
       "1.2.3",
       {{"ZEVO_KMS_VERSION", "9.9.9"}},
       {SIGTERM},
       "<ts> version: 1.2.3\n"},
  };
  for (const auto& c : cases) {
    auto env = BaseEnv();
    env.insert(c.env.begin(), c.env.end());
    // ValidConfig rewrites valid.yaml with this case's version before each run.
    Outcome o = RunKms({{"-config", ValidConfig(c.file_version)}, env, c.signals});
    ExpectCleanEnd(o, c.name);
    EXPECT_EQ(o.status, 0) << c.name;
    EXPECT_EQ(WithoutTimestamps(o.err), c.want_err) << c.name;
  }
}

TEST_F(KmsProcessTest, SecretFromEnvironmentServes) {
  // The file has no secret, so serving depends on RECORDS_MASTER_KEY_SECRET from the environment.
  const std::string path = WriteConfig("nosecret.yaml", "serviceVersion: v\n");
  auto env = BaseEnv();
  env["RECORDS_MASTER_KEY_SECRET"] = kSecret;
  Outcome o = RunKms({{"-config", path}, env, {SIGTERM}});
  ExpectCleanEnd(o, "secret from environment");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(WithoutTimestamps(o.err), "<ts> version: v\n");
}

// Starts the binary with `args`, exactly `env`, and the descriptors in `closed` closed; the
// others are this test's own. Returns the process id, or -1.
pid_t SpawnWithClosed(const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env,
                      const std::vector<int>& closed) {
  // argv[0] is the binary path itself.
  std::vector<std::string> arg_strings = {kBinary};
  arg_strings.insert(arg_strings.end(), args.begin(), args.end());
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> argv, envp;
  // These pointers point into arg_strings and env_strings, which must stay unchanged until
  // posix_spawn has returned.
  for (std::string& a : arg_strings) argv.push_back(a.data());
  for (std::string& e : env_strings) envp.push_back(e.data());
  // posix_spawn needs both arrays to end with a null pointer.
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The closes happen only in the child before exec; this process keeps its descriptors.
  for (int fd : closed) posix_spawn_file_actions_addclose(&actions, fd);
  pid_t pid = -1;
  // posix_spawn reports failure through its return value rather than errno, and pid is then not to
  // be relied on, so it is reset to -1.
  if (posix_spawn(&pid, kBinary.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
    pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Waits up to `guard` for `pid` to end, then kills it. Returns its wait status, or -1 when it
// had to be killed.
int Reap(pid_t pid, std::chrono::milliseconds guard) {
  // steady_clock keeps the guard unaffected by wall-clock changes; the loop polls with WNOHANG
  // every 20 ms.
  const auto until = std::chrono::steady_clock::now() + guard;
  int status = 0;
  while (std::chrono::steady_clock::now() < until) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  // -1 tells the caller the child had to be killed; the caller's check for exit status 0 then
  // fails.
  return -1;
}

// Everything the peer sends until it closes the connection or goes quiet (bounded by Connect's
// 2 s receive timeout and by `max` bytes).
std::string ReadAll(int fd, std::size_t max = 1 << 20) {
  std::string got;
  char buf[4096];
  // The loop can overrun max by up to one buffer; for example, with max 1 << 20 = 1048576, up to
  // 1048576 + 4095 bytes may be kept.
  while (got.size() < max) {
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    // 0 means the peer closed and -1 means a timeout or error; either ends the read.
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// A closed standard descriptor must not be handed to the next file opened: the log file would
// get every entry twice, or an event loop's descriptor the entries meant for standard output.
TEST_F(KmsProcessTest, ClosedStandardDescriptorsAreNotReused) {
  struct Case {
    std::string name;
    std::vector<int> closed;
  };
  const std::vector<Case> cases = {
      {"stdout", {1}},
      {"stdout and stderr", {1, 2}},
      {"stdin, stdout and stderr", {0, 1, 2}},
  };
  const std::string org = "acme";
  // The key and IV the service must return for this org, computed in the test from the same secret
  // and pepper.
  const kms::testing::HexKeyPair want = kms::testing::KnownAnswer(kSecret, kPepper, org);
  for (const auto& c : cases) {
    // Real ports are chosen here rather than 0, because the test must know where to connect.
    const int grpc_port = kms::testing::FreePort();
    const int http_port = kms::testing::FreePort();
    // Named by the number of closed descriptors (1, 2 or 3), so each case writes a log of its own.
    const std::string log = dir_ + "/closed-" + std::to_string(c.closed.size()) + ".log";
    // writeToFile sends the entries to the log path read back after the run.
    const std::string config = WriteConfig(
        "closed.yaml", "recordsMasterKeySecret: " + kSecret +
                           "\nhttp: {host: 127.0.0.1, port: " + std::to_string(http_port) +
                           "}\ngrpc: {host: 127.0.0.1, port: " + std::to_string(grpc_port) +
                           "}\nlog: {level: -1, writeToFile: true, " + "filePath: " + log + "}\n");
    const pid_t pid = SpawnWithClosed({"-config", config}, BaseEnv(), c.closed);
    ASSERT_GT(pid, 0) << c.name;

    // The gRPC port accepts once its serving thread listens; bounded by the loop.
    bool listening = false;
    // Up to 400 attempts 50 ms apart, about 20 seconds in all.
    for (int i = 0; i < 400 && !listening; ++i) {
      listening = kms::testing::Connect(grpc_port).get() >= 0;
      if (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(listening) << c.name;
    // Serving, so no longer dumpable: its descriptors are root's to see.
    if (!kms::testing::CanSeeDescriptors(pid)) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      GTEST_SKIP() << kms::testing::kNotDumpableSkip;
    }
    // What the closed descriptors became: /dev/null, not a file or socket of the service.
    for (int fd : c.closed) {
      // The error_code overload makes a missing or unreadable entry yield an empty path and a
      // message instead of throwing.
      std::error_code ec;
      const std::string proc = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
      EXPECT_EQ(std::filesystem::read_symlink(proc, ec).string(), "/dev/null")
          << c.name << ": descriptor " << fd << ": " << ec.message();
    }
    auto stub = kms::KmsService::NewStub(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(grpc_port), grpc::InsecureChannelCredentials()));
    // Skipped entirely when the port never accepted; an ASSERT failure ends the whole test.
    for (int call = 0; call < 3 && listening; ++call) {
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
      kms::GetRecordsMasterKeyRequest request;
      request.set_organizationid(org);
      kms::GetRecordsMasterKeyResponse response;
      const grpc::Status s = stub->GetRecordsMasterKey(&ctx, request, &response);
      ASSERT_TRUE(s.ok()) << c.name << ": " << s.error_message();
      EXPECT_EQ(response.key(), want.key) << c.name;
      EXPECT_EQ(response.initvector(), want.iv) << c.name;
    }
    bool http_serves = false;
    // Up to 100 attempts 50 ms apart, retried until a request is fully sent.
    for (int i = 0; i < 100 && !http_serves; ++i) {
      kms::testing::Fd conn = kms::testing::Connect(http_port);
      if (conn.get() >= 0) {
        const std::string request =
            "GET /service-info HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        // MSG_NOSIGNAL keeps a connection reset by the server from raising SIGPIPE in this test.
        if (::send(conn.get(), request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
          // Connection: close makes the server close after its reply, so ReadAll returns without
          // waiting for the receive timeout.
          EXPECT_THAT(ReadAll(conn.get()), StartsWith("HTTP/1.1 200 ")) << c.name;
          http_serves = true;
        }
      }
      if (!http_serves) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(http_serves) << c.name;

    ::kill(pid, SIGTERM);
    // SIGTERM must end the service with status 0 within 20 s.
    const int status = Reap(pid, std::chrono::seconds(20));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name << ": " << status;

    // Read only after the process has ended, so its entries are complete.
    std::ifstream in(log);
    // Counts each distinct line; a descriptor reused for the log would show up as lines counted
    // twice.
    std::map<std::string, int> seen;
    int serve_lines = 0;
    for (std::string line; std::getline(in, line);) {
      ++seen[line];
      // Exactly one gRPC start entry for this port, not a doubled one.
      if (line.find("Start serve GRPC at 127.0.0.1:" + std::to_string(grpc_port)) !=
          std::string::npos) {
        ++serve_lines;
      }
      // Every entry must be a JSON object starting with its level.
      EXPECT_THAT(
          line, AllOf(StartsWith("{\"level\":"), Not(HasSubstr(kSecret)), Not(HasSubstr(kPepper))))
          << c.name;
    }
    EXPECT_EQ(serve_lines, 1) << c.name;
    for (const auto& [line, n] : seen) EXPECT_EQ(n, 1) << c.name << ": " << line;
  }
}

}  // namespace
