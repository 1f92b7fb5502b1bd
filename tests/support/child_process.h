// Child processes for process-level tests: a run to completion with its output and exit
// status, and a process kept running in the background (a service under test). Every wait is
// bounded; a child that outlives its bound is killed. Not thread-safe: use from the test's
// thread.
#ifndef KMS_TESTS_SUPPORT_CHILD_PROCESS_H_
#define KMS_TESTS_SUPPORT_CHILD_PROCESS_H_

#include <spawn.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kms::testing {

using Environment = std::map<std::string, std::string>;

// Starts `binary` with `args` and exactly `env` (plus this process's sanitizer settings,
// ASAN_OPTIONS, LSAN_OPTIONS and UBSAN_OPTIONS, where `env` has none, so a child built the way
// the test is gets checked the way the test is). Standard input comes from /dev/null, the
// other descriptors as `actions` set them; the child starts with default signal dispositions
// and nothing blocked, whatever the test has. Returns the child's id, or -1 with `*error` set.
pid_t Spawn(const std::string& binary, const std::vector<std::string>& args, const Environment& env,
            posix_spawn_file_actions_t* actions, int* error);

// Reads `out_fd` and `err_fd` until both reach their end and closes them. Whatever arrives goes
// to `take` (stream 0 for `out_fd`, 1 for `err_fd`); `keep_going` runs after every wait of at most
// `interval` and stops the reading early when it returns false.
void CollectOutputs(int out_fd, int err_fd, std::chrono::milliseconds interval,
                    const std::function<void(int stream, std::string_view bytes)>& take,
                    const std::function<bool()>& keep_going);

// How a run ended and what it wrote.
struct ProcessResult {
  bool started = false;  // false: spawning failed (see `err`)
  bool exited = false;   // ended through exit; otherwise killed by `signal`
  int status = -1;       // exit status when `exited`
  int signal = 0;
  bool timed_out = false;  // killed by the bound
  std::string out;
  std::string err;
};

// Runs `binary` with `args` and exactly `env`, standard input from /dev/null, collects
// standard output and error until both close and reaps the child. Killed after `bound`.
ProcessResult RunProcess(const std::string& binary, const std::vector<std::string>& args,
                         const Environment& env,
                         std::chrono::milliseconds bound = std::chrono::seconds(30));

// A child running in the background with standard output and error in files of `log_dir`,
// started in `work_dir` (empty: this process's). Stopped with SIGTERM (SIGKILL after a bound)
// and reaped when destroyed.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::string& binary, const std::vector<std::string>& args,
                    const Environment& env, const std::string& log_dir,
                    const std::string& work_dir = "");
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  // False when spawning failed.
  bool started() const { return pid_ > 0; }
  // True while the child has not ended.
  bool Running();
  // Waits (bounded) until something accepts TCP connections on 127.0.0.1:`port`; false when
  // the child ends first or the bound passes.
  bool WaitListening(int port, std::chrono::milliseconds bound = std::chrono::seconds(20));
  // Everything the child has written to standard output and to standard error so far.
  std::string Output() const;

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string out_path_;
  std::string err_path_;
};

}  // namespace kms::testing

#endif  // KMS_TESTS_SUPPORT_CHILD_PROCESS_H_
