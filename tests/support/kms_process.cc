/*
 * Runs the service binary as a child and keeps its output in memory. A reader thread drains stdout
 * and stderr into strings guarded by mu_ and wakes waiters on changed_ after every poll round and
 * once both streams close. Start spawns the child and starts that thread. WaitFor, WaitServing,
 * Out and Err read the shared strings under the lock. Finish waits for the streams to close, reaps
 * the child and joins the thread before copying the output.
 */
#include "tests/support/kms_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string_view>

#include "gtest/gtest.h"
#include "tests/support/child_process.h"

namespace kms::testing {
namespace {

bool CatchesTerminationSignals(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigCgt:", 0) != 0) continue;
    // SigCgt is a hex mask of caught signals in which bit sig-1 stands for signal sig. SIGINT 2,
    // SIGABRT 6 and SIGTERM 15 give bits 1, 5 and 14, that is 0x4022. An unreadable file or a
    // missing line gives false.
    unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
    auto bit = [](int sig) { return 1ULL << (sig - 1); };
    const unsigned long long want = bit(SIGINT) | bit(SIGTERM) | bit(SIGABRT);
    return (mask & want) == want;
  }
  return false;
}

}  // namespace

std::unique_ptr<KmsProcess> KmsProcess::Start(const std::string& binary,
                                              const std::vector<std::string>& args,
                                              const std::map<std::string, std::string>& env) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return nullptr;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<KmsProcess> p(new KmsProcess);
  int rc = 0;
  p->pid_ = Spawn(binary, args, env, &actions, &rc);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ADD_FAILURE() << "spawn " << binary << ": " << std::strerror(rc);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return nullptr;
  }
  // The raw pointer stays valid because the object owns the thread, and the destructor joins the
  // thread before any member goes away.
  p->reader_ = std::thread(
      [raw = p.get(), out = out_pipe[0], err = err_pipe[0]] { raw->collect(out, err); });
  return p;
}

KmsProcess::~KmsProcess() {
  // The kill and reap come before the join because the reader ends only once the pipes close,
  // which the child's death brings about.
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (reader_.joinable()) reader_.join();
}

void KmsProcess::collect(int out_fd, int err_fd) {
  // keep_going always returns true, so reading runs until both streams end; the 1 s interval only
  // paces the wake-ups that let waiters recheck.
  CollectOutputs(
      out_fd, err_fd, std::chrono::seconds(1),
      [this](int stream, std::string_view bytes) {
        std::lock_guard<std::mutex> lock(mu_);
        (stream == 0 ? out_ : err_).append(bytes);
      },
      [this] {
        changed_.notify_all();
        return true;
      });
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  changed_.notify_all();
}

bool KmsProcess::WaitFor(
    const std::function<bool(const std::string& out, const std::string& err)>& done,
    std::chrono::milliseconds guard) {
  std::unique_lock<std::mutex> lock(mu_);
  // Once closed_ is set, the output can no longer change, so waiting longer is pointless; done is
  // then evaluated again for the result.
  changed_.wait_for(lock, guard, [&] { return closed_ || done(out_, err_); });
  return done(out_, err_);
}

bool KmsProcess::WaitServing(std::chrono::milliseconds guard) {
  const auto until = std::chrono::steady_clock::now() + guard;
  while (std::chrono::steady_clock::now() < until) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_) return false;
      // The version line alone is not enough, because until the handlers are installed a signal
      // would still take its default action.
      if (err_.find("version:") != std::string::npos && CatchesTerminationSignals(pid_)) {
        return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

void KmsProcess::Signal(int sig) { ::kill(pid_, sig); }

ProcessOutcome KmsProcess::Finish(std::chrono::milliseconds guard) {
  ProcessOutcome o;
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (!changed_.wait_for(lock, guard, [&] { return closed_; })) {
      o.timed_out = true;
      ::kill(pid_, SIGKILL);
    }
  }
  int wstatus = 0;
  while (::waitpid(pid_, &wstatus, 0) < 0 && errno == EINTR) {
  }
  // Setting reaped_ stops the destructor from killing an id that may since have been reused.
  reaped_ = true;
  if (reader_.joinable()) reader_.join();
  if (WIFEXITED(wstatus)) {
    o.exited = true;
    o.status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    o.signal = WTERMSIG(wstatus);
  }
  std::lock_guard<std::mutex> lock(mu_);
  o.out = out_;
  o.err = err_;
  return o;
}

std::string KmsProcess::Out() {
  std::lock_guard<std::mutex> lock(mu_);
  return out_;
}

std::string KmsProcess::Err() {
  std::lock_guard<std::mutex> lock(mu_);
  return err_;
}

std::string WriteKmsConfig(const std::string& dir, std::string_view version,
                           std::string_view secret, int grpc_port, int http_port,
                           std::string_view extra) {
  const std::string path = dir + "/kms.yaml";
  std::ofstream(path) << "serviceVersion: " << version << "\n"
                      << "recordsMasterKeySecret: " << secret << "\n"
                      << "http: {host: 127.0.0.1, port: " << http_port << "}\n"
                      << "grpc: {host: 127.0.0.1, port: " << grpc_port << "}\n"
                      << extra;
  return path;
}

bool CanSeeDescriptors(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  return ::access(dir.c_str(), R_OK | X_OK) == 0;
}

std::string WithoutTimestamps(const std::string& err) {
  // Matches a line that opens with a slash-separated date and a colon-separated time followed by a
  // space; only the first match per line is replaced.
  static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::string out;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    out += std::regex_replace(line, prefix, "<ts> ", std::regex_constants::format_first_only);
    // getline sets eof only on a final line without a newline, so the input's trailing newline is
    // kept or left out as it was.
    if (!in.eof()) out += "\n";
  }
  return out;
}

}  // namespace kms::testing
