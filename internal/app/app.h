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
// a serving thread reads only its own server and the logger.
#ifndef KMS_INTERNAL_APP_APP_H_
#define KMS_INTERNAL_APP_APP_H_

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "absl/status/status.h"
#include "configs/config.h"
#include "internal/app/http/server.h"
#include "internal/app/keys/store.h"
#include "internal/app/proto/server.h"
#include "pkg/logger/logger.h"

namespace kms::app {

// The application object. Which stage has run is seen only from which fields are set.
class App {
 public:
  // Prefer NewApp. `config` must outlive the App.
  explicit App(const configs::Config& config);

  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Runs the start stages in order: logger, gRPC server and its serving thread, HTTP server
  // and its serving thread, then Consul registration when consul.enabled is true. Returns the
  // first failing stage's error prefixed with its phrase ("init logger", "init grpc server",
  // "init http server", "init consul"); later stages do not run and threads already started
  // keep running. OK means the serving threads were started, not that they listen yet.
  absl::Status Start();

  // The shutdown sequence: deregisters from Consul when registered, then flushes the logger.
  // Reports its problems through the logger and never fails. Stops no server.
  void GracefulDown();

 private:
  // Start stages. Each sets the field it names and returns its failure unwrapped.
  absl::Status initLogger();
  absl::Status initGRPCServer();
  absl::Status initHTTPServer();
  absl::Status initConsul();

  // Start the serving thread of a server built by the stage before; a server that does not
  // exist has no thread. A serving thread whose server ends with an error writes the fatal
  // entry "failed to start grpc server: %v" (or http), which ends the process with status 1.
  absl::Status startGRPCServing();
  absl::Status startHTTPServing();
  // Runs `serve` on a serving thread whose error is the fatal entry
  // "failed to start <name> server: <error>".
  absl::Status startServing(std::function<absl::Status()> serve, std::string_view name);

  // First step of GracefulDown; does nothing unless cnsul is set.
  void deregisterConsul();

  // Fields in the order of the start stages.
  std::optional<logger::Logger> logger_;  // process-wide logger; set by initLogger
  const configs::Config& config_;         // set at construction, never changed
  std::optional<keys::Store> store_;      // key store read by grpcServer_; set by initGRPCServer
  std::unique_ptr<proto::Server> grpcServer_;  // gRPC key server; set by initGRPCServer
  std::unique_ptr<http::Server> httpServer_;   // HTTP endpoint; set by initHTTPServer
  //   cnsul       Consul client, owned; set by initConsul, unset while Consul is off.
};

// Returns a new App whose config is `config` and whose other fields are unset.
std::unique_ptr<App> NewApp(const configs::Config& config);

// Runs `serve` on a new detached thread for the rest of the process. If `serve` returns an
// error, the thread calls `on_error` with it (which is expected to end the process); if it
// returns OK, the thread ends silently. Fails only when no thread can be created.
absl::Status StartServingTask(std::function<absl::Status()> serve,
                              std::function<void(const absl::Status&)> on_error);

}  // namespace kms::app

#endif  // KMS_INTERNAL_APP_APP_H_
