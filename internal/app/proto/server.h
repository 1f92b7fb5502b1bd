// The gRPC key server: serves GetRecordsMasterKey on the configured address, in plaintext or
// behind mutual TLS, deriving each organization's pair with the key store.
//
// Ownership: the application owns the KeyServer for the life of the process; the KeyServer owns its
// transport server and reads the logger, the configuration and the store, which the application
// keeps alive at least as long. Threads: Start blocks on the serving thread; the transport calls
// GetRecordsMasterKey from its event-loop threads concurrently. That is safe without a lock:
// the method reads only its request and the immutable store. With grpc.tls.reloadInterval
// positive the KeyServer also owns the thread that checks the TLS files (credentials_reloader.h),
// which logs from that thread and stops when the KeyServer is destroyed.
#ifndef KMS_INTERNAL_APP_PROTO_SERVER_H_
#define KMS_INTERNAL_APP_PROTO_SERVER_H_

#include <functional>
#include <memory>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "configs/config.h"
#include "internal/app/keys/store.h"
#include "internal/app/proto/health.h"
#include "kms/kms_service.h"
#include "pkg/logger/logger.h"
#include "pkg/rpc/credentials.h"
#include "pkg/rpc/credentials_reloader.h"
#include "pkg/rpc/server.h"

namespace kms::app::proto {

// The key service on the project's gRPC transport.
class KeyServer final : public UnimplementedKmsServiceServer {
 public:
  KeyServer(const KeyServer&) = delete;
  KeyServer& operator=(const KeyServer&) = delete;

  // Opens the listener on cfg.GrpcAddress() (failure: "create grpc listener: ..."), logs "Start
  // serve GRPC at <address>", calls `on_listening` (when given) on this thread once the listener
  // is open, and serves. Blocks while serving; returns the error serving ended with. Called once.
  absl::Status Start(const std::function<void()>& on_listening = nullptr);

  // Makes Start return OK, cutting off calls in flight. The service never calls it (the server
  // ends with the process); programs that host a server for a while, such as tests, do.
  void Shutdown() { server_->Shutdown(); }

  // The process is shutting down: health checks answer NOT_SERVING from now on. Any thread.
  void MarkNotServing() { health_.SetServing(false); }
  // Stops serving gracefully (rpc::Server::Drain): Start returns OK once every call in flight
  // has been answered. Returns at once; any thread.
  void Drain() {
    MarkNotServing();
    server_->Drain();
  }

  // Answers one call: 3 InvalidArgument "empty organization id" for an empty identifier,
  // 13 Internal with the derivation error's text, else OK with Key and InitVector as 32
  // lowercase hexadecimal characters each. Writes no log line.
  absl::Status GetRecordsMasterKey(const rpc::CallContext& ctx,
                                   const GetRecordsMasterKeyRequest& request,
                                   GetRecordsMasterKeyResponse* response) override;

 private:
  friend absl::StatusOr<std::unique_ptr<KeyServer>> NewKeyServer(
      const logger::Logger& log, const configs::Config& cfg, const keys::Store& store,
      rpc::ServerObserver* observer, std::function<void(bool loaded)> tls_reloaded);
  KeyServer(const logger::Logger& log, const configs::Config& cfg,
            std::unique_ptr<rpc::Server> server, const keys::Store& store);

  logger::Logger log_;          // the start message and the transport's rare reports
  const configs::Config& cfg_;  // read-only
  std::unique_ptr<rpc::Server> server_;
  const keys::Store& store_;  // read-only, shared
  // Checks the TLS files while TLS reloading is on; destroyed first, stopping its thread.
  std::unique_ptr<rpc::CredentialsReloader> reloader_;
  Health health_;  // registered only with grpc.healthService
};

// Builds the server without listening, the key service (and, with grpc.healthService, the
// standard health service) registered. With grpc.tls present and enabled, loads the TLS
// credentials first (failure: "load tls creds: ..."); otherwise the certificate files are never
// opened and the server speaks plaintext gRPC. With grpc.tls.reloadInterval positive as well,
// starts checking the three files every interval: a changed set that loads is used for new
// handshakes and logged at info level with its certificate's subject and notAfter; one that
// does not is logged once as a warning with the reason, and the previous set stays.
// `observer`, when given, is told of connections, handshakes and calls (see
// pkg/rpc/observer.h) and must outlive the server; `tls_reloaded`, when given, is told the
// outcome of each reload attempt, on the reloading thread.
absl::StatusOr<std::unique_ptr<KeyServer>> NewKeyServer(
    const logger::Logger& log, const configs::Config& cfg, const keys::Store& store,
    rpc::ServerObserver* observer = nullptr,
    std::function<void(bool loaded)> tls_reloaded = nullptr);

}  // namespace kms::app::proto

#endif  // KMS_INTERNAL_APP_PROTO_SERVER_H_
