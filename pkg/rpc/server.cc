#include "pkg/rpc/server.h"

#include <sched.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <thread>

#include "google/protobuf/stubs/logging.h"
#include "pkg/net/descriptor_limit.h"
#include "pkg/rpc/buffer_budget.h"
#include "pkg/rpc/event_loop.h"
#include "pkg/rpc/method_table.h"

namespace kms::rpc {
namespace {

google::protobuf::LogHandler* previous_protobuf_log = nullptr;

// protobuf reports every string field with invalid UTF-8 on stderr while parsing. Such a request
// already fails with 13 Internal; one line per bad request would let any client flood the
// process's error output. Those messages are dropped; everything else (including the same
// complaint about a message this process serializes, which is its own fault) goes on as before.
void FilterProtobufLog(google::protobuf::LogLevel level, const char* filename, int line,
                       const std::string& message) {
  if (level == google::protobuf::LOGLEVEL_ERROR &&
      message.find("contains invalid UTF-8 data when parsing") != std::string::npos) {
    return;
  }
  if (previous_protobuf_log != nullptr) previous_protobuf_log(level, filename, line, message);
}

void InstallProtobufLogFilter() {
  static std::once_flag once;
  std::call_once(
      once, [] { previous_protobuf_log = google::protobuf::SetLogHandler(&FilterProtobufLog); });
}

// The connection mark when the options leave it to the server: a quarter of the descriptors
// stays for what else the process opens (another endpoint, log files, outgoing connections), so
// that silent connections filling this server leave the others room to serve.
size_t DefaultMaxConnections() {
  const std::optional<size_t> limit = net::DescriptorLimit();
  if (!limit) return SIZE_MAX;
  return *limit - *limit / 4;
}

int UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

// Settings HTTP/2 cannot carry, or with which no call could complete.
absl::Status ValidateOptions(const ServerOptions& o) {
  if (o.max_concurrent_streams == 0) {
    return absl::InvalidArgumentError("server options: max_concurrent_streams must be positive");
  }
  if (o.initial_stream_window == 0 || o.initial_stream_window > 0x7fffffffu) {
    return absl::InvalidArgumentError(
        "server options: initial_stream_window must be 1..2147483647");
  }
  // Calls past the budget's limit hold a pass each, as many as messages of the largest size fit
  // in the budget: with less than one message of room they would carry the process past twice
  // the budget.
  if (o.process_buffer_budget < o.max_receive_message_size) {
    return absl::InvalidArgumentError(
        "server options: process_buffer_budget must be at least max_receive_message_size");
  }
  if (o.handshake_timeout <= std::chrono::milliseconds(0)) {
    return absl::InvalidArgumentError("server options: handshake_timeout must be positive");
  }
  if (o.idle_timeout <= std::chrono::milliseconds(0)) {
    return absl::InvalidArgumentError("server options: idle_timeout must be positive");
  }
  if (o.request_receive_timeout <= std::chrono::milliseconds(0)) {
    return absl::InvalidArgumentError("server options: request_receive_timeout must be positive");
  }
  return absl::OkStatus();
}

}  // namespace

Server::Server(ServerOptions options)
    : options_(std::move(options)), methods_(std::make_unique<internal::MethodTable>()) {
  InstallProtobufLogFilter();
}

Server::~Server() {
  Shutdown();
  std::unique_lock lock(mu_);
  serve_done_.wait(lock, [this] { return !serving_; });
}

void Server::AddService(std::string_view service_name, std::vector<BoundMethod> methods) {
  std::lock_guard lock(mu_);
  // The method table is shared without locks while serving; it must not change then.
  if (serving_ || done_) return;
  absl::Status s = methods_->Add(service_name, std::move(methods));
  if (!s.ok() && registration_error_.ok()) registration_error_ = s;
  if (s.ok() && options_.observer != nullptr) {
    options_.observer->MethodsRegistered(methods_->Observed());
  }
}

void Server::Shutdown() {
  std::lock_guard lock(mu_);
  shutdown_ = true;
  for (internal::EventLoop* loop : loops_) loop->Stop();
}

void Server::Drain() {
  std::lock_guard lock(mu_);
  drain_ = true;
  for (internal::EventLoop* loop : loops_) loop->Drain();
}

absl::Status Server::Serve(net::Listener listener) {
  std::vector<std::unique_ptr<internal::EventLoop>> loops;
  internal::LoopShared shared;
  absl::Status fatal;
  {
    std::lock_guard lock(mu_);
    if (serving_ || done_) return absl::FailedPreconditionError("Serve called more than once");
    if (!registration_error_.ok()) return registration_error_;
    if (absl::Status s = ValidateOptions(options_); !s.ok()) return s;
    // Nothing can be in flight yet.
    if (shutdown_ || drain_) return absl::OkStatus();
    serving_ = true;
  }
  std::unique_ptr<internal::BufferBudget> budget = internal::NewBufferBudget(options_);
  shared.options = &options_;
  shared.budget = budget.get();
  shared.methods = methods_.get();
  shared.listen_fd = listener.fd();
  shared.listen_addr = listener.Addr();
  shared.max_connections =
      options_.max_connections > 0 ? options_.max_connections : DefaultMaxConnections();
  shared.on_fatal = [this, &fatal](absl::Status s) {
    std::lock_guard lock(mu_);
    if (fatal.ok()) fatal = std::move(s);
    for (internal::EventLoop* loop : loops_) loop->Stop();
  };

  int n = options_.event_loops > 0 ? options_.event_loops : UsableCpus();
  absl::Status result;
  for (int i = 0; i < n; ++i) {
    absl::StatusOr<std::unique_ptr<internal::EventLoop>> loop =
        internal::EventLoop::Create(&shared);
    if (!loop.ok()) {
      result = loop.status();
      break;
    }
    loops.push_back(std::move(*loop));
  }
  for (auto& loop : loops) shared.loops.push_back(loop.get());
  shared.loops_listening.store(loops.size(), std::memory_order_relaxed);
  if (result.ok()) {
    {
      std::lock_guard lock(mu_);
      for (auto& loop : loops) loops_.push_back(loop.get());
      // A Shutdown that came while the loops were being built must still stop them.
      if (shutdown_) {
        for (auto& loop : loops) loop->Stop();
      }
      if (drain_) {
        for (auto& loop : loops) loop->Drain();
      }
    }
    std::vector<std::thread> threads;
    for (size_t i = 1; i < loops.size(); ++i) {
      threads.emplace_back([loop = loops[i].get()] { loop->Run(); });
    }
    loops[0]->Run();
    // A loop that drained leaves the others to answer their own calls.
    if (!loops[0]->drained()) {
      for (auto& loop : loops) loop->Stop();
    }
    for (std::thread& t : threads) t.join();
  }
  {
    std::lock_guard lock(mu_);
    loops_.clear();
    if (result.ok()) result = fatal;
  }
  loops.clear();
  listener.Close();
  {
    std::lock_guard lock(mu_);
    serving_ = false;
    done_ = true;
  }
  serve_done_.notify_all();
  return result;
}

}  // namespace kms::rpc
