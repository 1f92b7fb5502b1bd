// The application object: the frame of the process. App owns the subsystems of the service
// (logger, gRPC key server, HTTP server, Consul client) for the life of the process, builds
// them in a fixed order in Start and runs the shutdown sequence in GracefulDown.
//
// Ownership: App reads the Config through a reference; the caller keeps the Config alive for
// as long as the App. Whatever App builds it owns and never tears down: servers, listeners and
// clients end with the process.
//
// Thread-safety: Start and GracefulDown run on the main thread only. Every field is written
// by the main thread before the serving thread that reads it is started, so no lock is needed;
// a serving thread reads only its own server, the logger and the listener count (which has a
// lock of its own). The Consul client serves its own re-registration thread (see consul.h).
#ifndef KMS_INTERNAL_APP_APP_H_
#define KMS_INTERNAL_APP_APP_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "configs/config.h"
#include "internal/app/http/server.h"
#include "internal/app/keys/store.h"
#include "internal/app/metrics/metrics.h"
#include "internal/app/proto/server.h"
#include "internal/app/shutdown_wait.h"
#include "pkg/consul/consul.h"
#include "pkg/logger/logger.h"

namespace kms::app {

// The application object. Which stage has run is seen only from which fields are set.
class App {
 public:
  // Prefer NewApp. `config` must outlive the App.
  explicit App(const configs::Config& config);

  // Stops both servers and waits for their serving threads. The process never destroys its App
  // (it ends through exit with the servers running); tests do.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Runs the start stages in order: logger, gRPC server and its serving thread, HTTP server
  // and its serving thread, then Consul registration when consul.enabled is true. Returns the
  // first failing stage's error prefixed with its phrase ("init logger", "init grpc server",
  // "init http server", "init consul"); later stages do not run and threads already started
  // keep running. OK means the serving threads were started; with Consul enabled it also means
  // both listeners are open, since registration waits for them (a listener that cannot open
  // ends the process through its fatal entry instead).
  absl::Status Start();

  // Blocks until every serving thread Start began has its listener open. A listener that cannot
  // open ends the process instead (its fatal entry), so the wait ends either way. Main thread.
  void WaitListenersOpen();

  // The shutdown sequence, from the termination signal: the gRPC health checks turn
  // NOT_SERVING, /readyz 503 (and kms_draining 1); Consul re-registration stops (abandoning a
  // round in flight at once) and the instance is deregistered through the local agent when a
  // Consul client exists. Both listeners keep accepting and serving until grpc.shutdownDelay
  // has passed since the signal (the lame duck: callers that learn of the stop late still get
  // answers). With a positive grpc.shutdownGracePeriod the gRPC server then drains (listener
  // closed, GOAWAY) until every call in flight has been answered or the period has passed; the
  // HTTP server keeps serving probes and /metrics until then, and drains last within what is
  // left of the period. `interrupt_fd` (when not -1) turning readable ends the delay or the
  // drain at once. Last, the logger is flushed. Reports its problems through the logger and
  // never fails. Stops no server beyond the drain: what is left is cut off when the process
  // ends. The Consul steps together take at most kConsulShutdownBudget, however the agent
  // behaves: a round in flight is not waited for; the delay runs concurrently with them.
  void GracefulDown(int interrupt_fd = -1);

  // Time the deregistration at shutdown may take: enough for a healthy agent several times over,
  // well inside the stop timeouts of service managers. A re-registration round in flight does
  // not eat into it.
  static constexpr std::chrono::seconds kConsulShutdownBudget{5};

 private:
  // Counts the listeners the serving threads have opened, so registration can wait for them.
  class ListenersOpen {
   public:
    void MarkOpen();
    // Blocks until `count` listeners are open.
    void WaitFor(int count);

   private:
    std::mutex mu_;
    std::condition_variable opened_;
    int open_ = 0;  // guarded by mu_
  };

  // Start stages. Each sets the field it names and returns its failure unwrapped.
  absl::Status InitLogger();
  // Builds the metrics registry when metrics.enabled is true; the servers and the Consul client
  // built after it report to it. Never fails.
  void InitMetrics();
  // Builds the key store and the gRPC key server; warns when the secrets' pages could not be
  // locked in memory or left out of core dumps (the service runs on, with the reason logged).
  absl::Status InitGrpcServer();
  absl::Status InitHttpServer();
  // Connects the Consul client (kept in consul_ as soon as Connect succeeds), takes the address
  // to register (RegisteredAddress: consul.serviceAddress, else consul.serviceIface's) and
  // registers this instance, starting re-registration when consul.reRegisterTime is positive.
  // Phrases: "connect to consul", "check ServiceAddress", "resolve address of ServiceIface",
  // "register at consul". The registration ends within consul.requestTimeout (the client's
  // registration step timeout): an agent that stops answering fails the start with "request
  // deadline exceeded" instead of holding it.
  absl::Status InitConsul();

  // Start the serving thread of a server built by the stage before; a server that does not
  // exist has no thread. A serving thread whose server ends with an error writes the fatal
  // entry "failed to start grpc server: %v" (or http), which ends the process with status 1.
  absl::Status StartGrpcServing();
  absl::Status StartHttpServing();
  // Runs `serve` on a serving thread whose error is the fatal entry
  // "failed to start <name> server: <error>", and which sets `ended` once `serve` returned.
  absl::Status StartServing(std::function<absl::Status()> serve, std::string_view name,
                            std::shared_ptr<std::atomic<bool>> ended);

  // Serves on with both listeners open until grpc.shutdownDelay has passed since `signalled`.
  // False when a second signal cut it short.
  bool LameDuck(ShutdownClock::time_point signalled, int interrupt_fd);
  // Drains the gRPC server, then the HTTP server, for at most grpc.shutdownGracePeriod in all
  // (see GracefulDown), and logs how it ended.
  void Drain(int interrupt_fd);

  // Removes this instance from Consul through the local agent (by service_node_id) and logs
  // the outcome; does nothing unless consul_ is set.
  void DeregisterConsul();

  // Fields in the order of the start stages.
  std::optional<logger::Logger> logger_;  // process-wide logger; set by InitLogger
  const configs::Config& config_;         // set at construction, never changed
  // What /readyz reports: true until the shutdown begins. Read by the HTTP loop threads.
  std::atomic<bool> ready_{true};
  // Fed by the servers and the Consul client below, so it outlives them; unset while metrics
  // are off. Set by InitMetrics.
  std::unique_ptr<metrics::Metrics> metrics_;
  std::optional<keys::Store> store_;  // key store read by grpc_server_; set by InitGrpcServer
  std::unique_ptr<proto::KeyServer> grpc_server_;      // gRPC key server; set by InitGrpcServer
  std::unique_ptr<endpoint::HttpServer> http_server_;  // HTTP endpoint; set by InitHttpServer
  consul::Settings consul_settings_;                   // read by consul_ for its whole life
  std::unique_ptr<consul::Consul> consul_;  // set by InitConsul; unset while Consul is off
  // Shared with the serving threads, which may outlive a failed Start.
  std::shared_ptr<ListenersOpen> listeners_open_ = std::make_shared<ListenersOpen>();
  // One per server, each opening one listener; joined by the destructor.
  std::vector<std::thread> serving_threads_;
  // Whether each server's serving thread has returned (after a drain); shared with them.
  std::shared_ptr<std::atomic<bool>> grpc_ended_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> http_ended_ = std::make_shared<std::atomic<bool>>(false);
};

// Returns a new App whose config is `config` and whose other fields are unset.
std::unique_ptr<App> NewApp(const configs::Config& config);

// Runs `serve` on a new thread. If `serve` returns an error, the thread calls `on_error` with it
// (which is expected to end the process); if it returns OK (its server was stopped), the thread
// ends silently. Fails only when no thread can be created.
absl::StatusOr<std::thread> StartServingTask(std::function<absl::Status()> serve,
                                             std::function<void(const absl::Status&)> on_error);

}  // namespace kms::app

#endif  // KMS_INTERNAL_APP_APP_H_
