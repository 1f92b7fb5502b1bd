// The built kms binary as a child process that a test can talk to while it runs: start it with
// exactly the given environment, wait for what it writes, signal it, and collect its output
// and exit status. Every wait is bounded by a guard that only protects against hanging.
#ifndef KMS_TESTS_SUPPORT_KMS_PROCESS_H_
#define KMS_TESTS_SUPPORT_KMS_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kms::testing {

// How a run ended and what it wrote.
struct ProcessOutcome {
  bool exited = false;  // ended through exit; otherwise killed by `signal`
  int status = -1;
  int signal = 0;
  bool timed_out = false;
  std::string out;
  std::string err;
};

class KmsProcess {
 public:
  // Starts `binary` with `args`, exactly `env` as environment and stdin from /dev/null; a
  // thread collects stdout and stderr. Returns null (after a test failure) if it cannot start.
  static std::unique_ptr<KmsProcess> Start(const std::string& binary,
                                           const std::vector<std::string>& args,
                                           const std::map<std::string, std::string>& env);
  // Kills the process if it still runs.
  ~KmsProcess();

  // Waits until `done(stdout, stderr)` holds, the process has closed both streams, or the guard
  // passes; returns whether it held.
  bool WaitFor(const std::function<bool(const std::string& out, const std::string& err)>& done,
               std::chrono::milliseconds guard = std::chrono::seconds(30));
  // Waits until the process serves: its version line is out and it catches SIGINT, SIGTERM and
  // SIGABRT.
  bool WaitServing(std::chrono::milliseconds guard = std::chrono::seconds(30));
  void Signal(int sig);
  // The child's process id (for prlimit and /proc).
  pid_t Pid() const { return pid_; }
  // Waits for the end (killing the process after the guard) and returns the outcome.
  ProcessOutcome Finish(std::chrono::milliseconds guard = std::chrono::seconds(30));

  std::string Out();
  std::string Err();

 private:
  KmsProcess() = default;
  void collect(int out_fd, int err_fd);

  pid_t pid_ = -1;
  bool reaped_ = false;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::string out_, err_;  // guarded by mu_
  bool closed_ = false;    // guarded by mu_: both streams reached their end
};

// Writes `dir`/kms.yaml for a kms with `version` and `secret` serving gRPC and HTTP on
// 127.0.0.1 at the given ports, with the lines `extra` after those, and returns its path.
std::string WriteKmsConfig(const std::string& dir, std::string_view version,
                           std::string_view secret, int grpc_port, int http_port,
                           std::string_view extra = "");

// Whether this process may list `pid`'s open descriptors (/proc/PID/fd). The service makes
// itself non-dumpable, which leaves that to root (CAP_SYS_PTRACE); a test that needs it skips
// elsewhere, saying so with kNotDumpableSkip.
bool CanSeeDescriptors(pid_t pid);
inline constexpr char kNotDumpableSkip[] =
    "the service is not dumpable: only root may list its descriptors; run as root";

// Replaces the date and time that open each plain-logger line with "<ts> ".
std::string WithoutTimestamps(const std::string& err);

}  // namespace kms::testing

#endif  // KMS_TESTS_SUPPORT_KMS_PROCESS_H_
