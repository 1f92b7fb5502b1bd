// The built kms binary keeping its secrets to itself. It runs as an unprivileged user (uid and
// gid 65534 when the test runs as root: a root child would be let past every check below), and
// its process image is looked at from outside: /proc/PID/environ belongs to root (the kernel's
// sign of a process that is not dumpable: not even its own user may read it or the memory map)
// and no longer holds a secret given through the environment; some of its memory is locked (VmLck);
// and every copy of the master secret and of the pepper anywhere in its memory lies in pages marked
// locked ("lo") and left out of core dumps ("dd"), after a call has derived a key. Reading another
// user's smaps and memory takes root; without it that part is skipped, saying so.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "grpcpp/grpcpp.h"
#include "gtest/gtest.h"
#include "kms/kms.grpc.pb.h"
#include "tests/support/child_process.h"
#include "tests/support/kms_process.h"
#include "tests/support/known_answer.h"
#include "tests/support/loopback.h"
#include "tests/support/process_memory.h"
#include "tests/support/temp_dir.h"

namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kBinary = KMS_BINARY;
constexpr char kSetpriv[] = "/usr/bin/setpriv";
constexpr char kPrlimit[] = "/usr/bin/prlimit";
constexpr char kUnprivileged[] = "65534";
const std::string kSecret = "secrets-test-master-Vq3xR8mZ2pL7wK9d";
const std::string kPepper = "SecretsTestPepper012";

class KmsSecretsTest : public kms::testing::TempDirTest {
 protected:
  KmsSecretsTest() : TempDirTest("kms_secrets_test_") {}

  void SetUp() override {
    TempDirTest::SetUp();
    if (HasFatalFailure()) return;
    if (geteuid() == 0 && ::access(kSetpriv, X_OK) != 0) {
      GTEST_SKIP() << "running as root, but " << kSetpriv
                   << " is missing: cannot run the service as an unprivileged user";
    }
    // The unprivileged user reads the configuration and the secret file through this directory.
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0) << std::strerror(errno);
  }

  void TearDown() override {
    if (process_) process_->Signal(SIGTERM);
    process_.reset();
    TempDirTest::TearDown();
  }

  // Writes `content` to `name` with `mode` and returns its path.
  std::string Write(const std::string& name, const std::string& content, mode_t mode = 0644) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << content;
    EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
    return path;
  }

  // Starts kms with `yaml_extra` after the listeners and `env`, as the unprivileged user when the
  // test is root, under `limits` (prlimit options) when given; waits until both ports accept.
  void Start(const std::string& yaml_extra, const std::map<std::string, std::string>& env,
             const std::vector<std::string>& limits = {}) {
    grpc_port_ = kms::testing::FreePort();
    http_port_ = kms::testing::FreePort();
    const std::string config =
        Write("kms.yaml", "http: {host: 127.0.0.1, port: " + std::to_string(http_port_) +
                              "}\ngrpc: {host: 127.0.0.1, port: " + std::to_string(grpc_port_) +
                              "}\n" + yaml_extra);
    std::vector<std::string> command;
    if (!limits.empty()) {
      command.push_back(kPrlimit);
      command.insert(command.end(), limits.begin(), limits.end());
      command.push_back("--");
    }
    if (geteuid() == 0) {
      for (const char* arg : {kSetpriv, "--reuid=65534", "--regid=65534", "--clear-groups", "--"}) {
        command.push_back(arg);
      }
    }
    command.insert(command.end(), {kBinary, "-config", config});
    process_ = kms::testing::KmsProcess::Start(
        command.front(), std::vector<std::string>(command.begin() + 1, command.end()), env);
    ASSERT_NE(process_, nullptr);
    ASSERT_TRUE(process_->WaitServing()) << process_->Out() << process_->Err();
    for (int port : {grpc_port_, http_port_}) {
      bool open = false;
      for (int i = 0; i < 200 && !open; ++i) {
        open = kms::testing::Connect(port).get() >= 0;
        if (!open) usleep(20'000);
      }
      ASSERT_TRUE(open) << "port " << port << "\n" << process_->Out() << process_->Err();
    }
  }

  // One call for `org`; it must give the known answer.
  void ExpectKnownAnswer(const std::string& org) {
    auto stub = kms::KmsService::NewStub(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(grpc_port_), grpc::InsecureChannelCredentials()));
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    kms::GetRecordsMasterKeyRequest request;
    request.set_organizationid(org);
    kms::GetRecordsMasterKeyResponse response;
    const grpc::Status s = stub->GetRecordsMasterKey(&ctx, request, &response);
    ASSERT_TRUE(s.ok()) << s.error_message();
    const kms::testing::HexKeyPair want = kms::testing::KnownAnswer(kSecret, kPepper, org);
    EXPECT_EQ(response.key(), want.key);
    EXPECT_EQ(response.initvector(), want.iv);
  }

  int grpc_port_ = 0;
  int http_port_ = 0;
  std::unique_ptr<kms::testing::KmsProcess> process_;
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(KmsSecretsTest, SecretsStayOutOfReachOfOthers) {
  const std::string secret_file = Write("master-secret", kSecret + "\n");
  const std::string pepper_file = Write("pepper", kPepper + "\n", 0400);
  // Owned by the service's user and readable by it alone, as a credential is handed over.
  if (geteuid() == 0) {
    ASSERT_EQ(::chown(pepper_file.c_str(), 65534, 65534), 0);
  }
  struct Case {
    std::string name;
    std::string yaml;
    std::map<std::string, std::string> env;
    std::string wiped;  // the variable whose value must be gone from the block
  };
  const Case cases[] = {
      {"secret from a file, pepper from the environment",
       "recordsMasterKeySecretFile: " + secret_file + "\n",
       {{"RECORDS_PEPPER", kPepper}},
       "RECORDS_PEPPER"},
      {"secret from the environment, pepper from a file named by a variable",
       "",
       {{"RECORDS_MASTER_KEY_SECRET", kSecret}, {"RECORDS_PEPPER_FILE", pepper_file}},
       "RECORDS_MASTER_KEY_SECRET"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(Start(c.yaml, c.env));
    ASSERT_NO_FATAL_FAILURE(ExpectKnownAnswer("acme"));
    const pid_t pid = process_->Pid();
    const std::string proc = "/proc/" + std::to_string(pid);

    // Not dumpable: the kernel hands its /proc files to root.
    struct stat st {};
    ASSERT_EQ(::stat((proc + "/environ").c_str(), &st), 0) << std::strerror(errno);
    EXPECT_EQ(st.st_uid, 0u);
    ASSERT_EQ(::stat(proc.c_str(), &st), 0);
    if (geteuid() == 0) {
      EXPECT_NE(st.st_uid, 0u) << "the service must not run as root in this test";
      // Its own user may read neither its environment nor its memory map.
      for (const char* file : {"/environ", "/maps"}) {
        const kms::testing::ProcessResult r = kms::testing::RunProcess(
            kSetpriv,
            {"--reuid=65534", "--regid=65534", "--clear-groups", "--", "/bin/cat", proc + file},
            {});
        EXPECT_NE(r.status, 0) << file << " read by the service's own user: " << r.out;
        EXPECT_THAT(r.err, HasSubstr("Permission denied")) << file;
      }
      const std::string environ = ReadAll(proc + "/environ");
      EXPECT_THAT(environ, HasSubstr(c.wiped + "="));
      EXPECT_THAT(environ, AllOf(Not(HasSubstr(kSecret)), Not(HasSubstr(kPepper))));
    } else {
      // Not even its own user may read it.
      EXPECT_FALSE(std::ifstream(proc + "/environ").is_open());
    }

    EXPECT_GT(kms::testing::StatusKilobytes(pid, "VmLck"), 0);
    EXPECT_THAT(process_->Out() + process_->Err(), Not(HasSubstr("not fully protected")));

    if (geteuid() != 0) {
      std::cout << "[ SKIPPED PART ] the service's memory is readable by root only: run as root "
                   "to check where the secrets lie\n";
    } else {
      absl::StatusOr<std::vector<kms::testing::Mapping>> maps = kms::testing::ReadMappings(pid);
      ASSERT_TRUE(maps.ok()) << maps.status();
      for (const std::string& value : {kSecret, kPepper}) {
        absl::StatusOr<std::vector<std::uintptr_t>> found =
            kms::testing::FindInMemory(pid, *maps, value);
        ASSERT_TRUE(found.ok()) << found.status();
        // The configuration's copy and the key store's, at least.
        EXPECT_GE(found->size(), 2u) << value;
        for (std::uintptr_t at : *found) {
          const kms::testing::Mapping* m = kms::testing::MappingAt(*maps, at);
          ASSERT_NE(m, nullptr);
          EXPECT_THAT(m->flags, AllOf(Contains("lo"), Contains("dd")))
              << value.substr(0, 8) << "... at 0x" << std::hex << at << " in " << m->name;
        }
      }
    }
    EXPECT_THAT(process_->Out() + process_->Err(),
                AllOf(Not(HasSubstr(kSecret)), Not(HasSubstr(kPepper))));
    process_->Signal(SIGTERM);
    const kms::testing::ProcessOutcome o = process_->Finish();
    EXPECT_TRUE(o.exited && o.status == 0) << o.out << o.err;
    process_.reset();
  }
}

// Where the kernel will not lock the pages (no memory may be locked at all), the service says
// so and serves all the same.
TEST_F(KmsSecretsTest, UnlockablePagesAreAWarningNotAFailure) {
  if (::access(kPrlimit, X_OK) != 0) GTEST_SKIP() << kPrlimit << " is missing";
  ASSERT_NO_FATAL_FAILURE(Start("recordsMasterKeySecret: " + kSecret + "\n",
                                {{"RECORDS_PEPPER", kPepper}}, {"--memlock=0:0"}));
  if (geteuid() != 0 && kms::testing::StatusKilobytes(process_->Pid(), "VmLck") > 0) {
    GTEST_SKIP() << "this user may lock memory whatever the limit (CAP_IPC_LOCK)";
  }
  ASSERT_NO_FATAL_FAILURE(ExpectKnownAnswer("acme"));
  EXPECT_EQ(kms::testing::StatusKilobytes(process_->Pid(), "VmLck"), 0);
  EXPECT_THAT(process_->Out(), HasSubstr("secrets not fully protected in memory: mlock: "));
  EXPECT_THAT(process_->Out() + process_->Err(),
              AllOf(Not(HasSubstr(kSecret)), Not(HasSubstr(kPepper))));
}

}  // namespace
