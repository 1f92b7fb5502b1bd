/*
 * Starts child processes through posix_spawn with a chosen environment, stdin from /dev/null and
 * default signal state, and either runs one to completion or keeps one in the background. Spawn
 * serves both paths. RunProcess gives it pipe redirections and drains them through CollectOutputs
 * until both pipes close or the deadline kills the child, then reaps the child and turns its wait
 * status into a ProcessResult. BackgroundProcess gives it log-file redirections, so nothing has to
 * drain the output. Its Running polls with WNOHANG and records the reaping that the destructor and
 * WaitListening rely on.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/loopback.h"

namespace kms::testing {
namespace {

// argv or envp for posix_spawn: pointers into `storage`, ending in nullptr.
std::vector<char*> CStrings(std::vector<std::string>& storage) {
  std::vector<char*> out;
  // The pointers stay valid only while `storage` is unchanged, so callers must keep the strings
  // alive and untouched until posix_spawn returns.
  for (auto& s : storage) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// A normal exit sets exited and status, and a signal death sets signal; any other status leaves
// the defaults (exited false, status -1, signal 0).
void FillStatus(int wstatus, ProcessResult& r) {
  if (WIFEXITED(wstatus)) {
    r.exited = true;
    r.status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    r.signal = WTERMSIG(wstatus);
  }
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

pid_t Spawn(const std::string& binary, const std::vector<std::string>& args, const Environment& env,
            posix_spawn_file_actions_t* actions, int* error) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // Resetting these to their default action keeps a test that ignores SIGPIPE, say, from passing
  // that on to the child; only the flags set below make the mask and the defaults take effect.
  for (int sig : {SIGINT, SIGTERM, SIGABRT, SIGPIPE}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // File actions run in order, so this open comes after the caller's own and wins for descriptor
  // 0.
  posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDONLY, 0);

  std::vector<std::string> argv = {binary};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> envp;
  for (const auto& [name, value] : env) envp.push_back(name + "=" + value);
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && !env.contains(name)) envp.push_back(std::string(name) + "=" + value);
  }
  std::vector<char*> cargv = CStrings(argv);
  std::vector<char*> cenvp = CStrings(envp);
  pid_t pid = -1;
  *error = ::posix_spawn(&pid, binary.c_str(), actions, &attr, cargv.data(), cenvp.data());
  posix_spawnattr_destroy(&attr);
  return *error == 0 ? pid : -1;
}

void CollectOutputs(int out_fd, int err_fd, std::chrono::milliseconds interval,
                    const std::function<void(int stream, std::string_view bytes)>& take,
                    const std::function<bool()>& keep_going) {
  struct pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open = 2;
  while (open > 0 && keep_going()) {
    // The bounded wait makes keep_going run at least once every `interval` even while the child is
    // silent; RunProcess uses 100 ms.
    int n = ::poll(fds, 2, static_cast<int>(interval.count()));
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // Closed descriptors are -1, which poll also ignores. A hang-up with no data still reaches
      // read, which returns 0 and closes the descriptor.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t got = ::read(fds[i].fd, buf, sizeof(buf));
      if (got > 0) {
        take(i, std::string_view(buf, static_cast<size_t>(got)));
      } else if (got == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
}

ProcessResult RunProcess(const std::string& binary, const std::vector<std::string>& args,
                         const Environment& env, std::chrono::milliseconds bound) {
  ProcessResult r;
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    r.err = std::string("pipe: ") + std::strerror(errno);
    return r;
  }
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    r.err = std::string("pipe: ") + std::strerror(errno);
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return r;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  int error = 0;
  const pid_t pid = Spawn(binary, args, env, &actions, &error);
  // The write ends are closed right after the spawn because, while this process holds them, the
  // read ends never reach end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (pid < 0) {
    r.err = "spawn " + binary + ": " + std::strerror(error);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return r;
  }
  r.started = true;

  const auto deadline = std::chrono::steady_clock::now() + bound;
  CollectOutputs(
      out_pipe[0], err_pipe[0], std::chrono::milliseconds(100),
      [&r](int stream, std::string_view bytes) { (stream == 0 ? r.out : r.err).append(bytes); },
      [&] {
        // SIGKILL cannot be caught, so after a timeout the waitpid below cannot hang on this
        // child.
        if (std::chrono::steady_clock::now() <= deadline) return true;
        r.timed_out = true;
        ::kill(pid, SIGKILL);
        return false;
      });
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  // After a timeout the status normally shows SIGKILL, but a child that exited just before the
  // kill reports its exit, with timed_out still set.
  FillStatus(wstatus, r);
  return r;
}

BackgroundProcess::BackgroundProcess(const std::string& binary,
                                     const std::vector<std::string>& args, const Environment& env,
                                     const std::string& log_dir, const std::string& work_dir)
    : out_path_(log_dir + "/stdout.log"), err_path_(log_dir + "/stderr.log") {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The chdir runs before the opens, so a relative `log_dir` resolves inside `work_dir`.
  if (!work_dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, work_dir.c_str());
  posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  int error = 0;
  // A failed spawn leaves pid_ at -1, which started, Running and the destructor all treat as
  // nothing to stop; the error number is dropped.
  pid_ = Spawn(binary, args, env, &actions, &error);
  posix_spawn_file_actions_destroy(&actions);
}

BackgroundProcess::~BackgroundProcess() {
  // Once the child is reaped, its id may belong to another process, so it is never signalled
  // again; Running below reaps it during the 10 s grace period.
  if (pid_ <= 0 || reaped_) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (Running()) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      int wstatus = 0;
      while (::waitpid(pid_, &wstatus, 0) < 0 && errno == EINTR) {
      }
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool BackgroundProcess::Running() {
  if (pid_ <= 0 || reaped_) return false;
  int wstatus = 0;
  pid_t got = ::waitpid(pid_, &wstatus, WNOHANG);
  // waitpid returns 0 while the child lives and the child's id once it has ended; an error counts
  // as not running but is not recorded as reaped.
  if (got == pid_) reaped_ = true;
  return got == 0;
}

bool BackgroundProcess::WaitListening(int port, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline && Running()) {
    // The probe's Fd is a temporary, so each trial connection closes at the end of this statement.
    if (Connect(port).get() >= 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string BackgroundProcess::Output() const { return ReadAll(out_path_) + ReadAll(err_path_); }

}  // namespace kms::testing
