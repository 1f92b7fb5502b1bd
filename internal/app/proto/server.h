// The gRPC key server: serves GetRecordsMasterKey on the configured address, in plaintext or
// behind mutual TLS, deriving each organization's pair with the key store.
//
// Ownership: the application owns the KeyServer for the life of the process; the KeyServer owns its
// transport server and reads the logger, the configuration and the store, which the application
// keeps alive at least as long. Threads: Start blocks on the serving thread; the transport calls
// GetRecordsMasterKey from its event-loop threads concurrently. That is safe without a lock:
// the method reads only its request and the immutable store. With TLS on the KeyServer owns the
// thread that reminds of the certificate's renewal daily (certificate_checks.h), and with
// grpc.tls.reloadInterval positive also the thread that checks the TLS files
// (credentials_reloader.h); both log from their threads and stop when the KeyServer is destroyed.
#ifndef KMS_INTERNAL_APP_PROTO_SERVER_H_
#define KMS_INTERNAL_APP_PROTO_SERVER_H_

#include <ctime>
#include <functional>
#include <memory>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "configs/config.h"
#include "internal/app/keys/store.h"
#include "internal/app/proto/certificate_checks.h"
#include "internal/app/proto/health.h"
#include "kms/kms_service.h"
#include "pkg/logger/logger.h"
#include "pkg/rpc/credentials.h"
#include "pkg/rpc/credentials_reloader.h"
#include "pkg/rpc/server.h"

namespace kms::app::proto {

// What the key server tells its owner about its TLS files; either may be empty. Called at start
// on the caller's thread and after it on the reloading thread, one call at a time.
struct TlsEvents {
  // The outcome of each attempt to load changed files.
  std::function<void(bool loaded)> reloaded;
  // The notAfter (seconds since the epoch) of what is in use from `file`: the server
  // certificate of the cert file, and the first of the CA file's certificates to lapse; at
  // start and after each reload.
  std::function<void(const std::string& file, std::time_t not_after)> not_after;
};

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
  friend absl::StatusOr<std::unique_ptr<KeyServer>> NewKeyServer(const logger::Logger& log,
                                                                 const configs::Config& cfg,
                                                                 const keys::Store& store,
                                                                 rpc::ServerObserver* observer,
                                                                 TlsEvents tls_events);
  KeyServer(const logger::Logger& log, const configs::Config& cfg,
            std::unique_ptr<rpc::Server> server, const keys::Store& store);

  logger::Logger log_;          // the start message and the transport's rare reports
  const configs::Config& cfg_;  // read-only
  std::unique_ptr<rpc::Server> server_;
  const keys::Store& store_;  // read-only, shared
  // Reminds of the served certificate's renewal while TLS is on; the reloader tells it what is
  // served, so it outlives the reloader.
  std::unique_ptr<RenewalReminder> reminder_;
  // Checks the TLS files while TLS reloading is on; destroyed first, stopping its thread.
  std::unique_ptr<rpc::CredentialsReloader> reloader_;
  Health health_;  // registered only with grpc.healthService
};

// Builds the server without listening, the key service (and, with grpc.healthService, the
// standard health service) registered. With grpc.tls present and enabled, loads the TLS
// credentials first (failure: "load tls creds: ..."); otherwise the certificate files are never
// opened and the server speaks plaintext gRPC. With TLS, the certificates are held against the
// clock (CertificateNotices): a server certificate or client CA out of its validity, or a server
// certificate with less than kRenewalWindow left, is a warning, and the start goes on; the
// renewal reminder then repeats daily. With grpc.tls.reloadInterval positive as well, starts
// checking the three files every interval: a changed set that loads is used for new handshakes
// and logged at info level with its certificate's subject, serial, SHA-256 fingerprint and
// notAfter (and the client CAs when those changed), then checked as at start; one that does
// not load, or whose server certificate is out of its validity, is logged once as a warning
// with the reason, and the previous set stays. `observer`, when given, is told of connections,
// handshakes and calls (see pkg/rpc/observer.h) and must outlive the server; `tls_events` is
// told of reloads and certificate dates.
absl::StatusOr<std::unique_ptr<KeyServer>> NewKeyServer(const logger::Logger& log,
                                                        const configs::Config& cfg,
                                                        const keys::Store& store,
                                                        rpc::ServerObserver* observer = nullptr,
                                                        TlsEvents tls_events = {});

// The three files `tls` names.
rpc::TlsFiles TlsFilesOf(const configs::ServerTlsConfig& tls);

// What NewKeyServer loads for `tls`: the files read into `snapshot` (the bytes a reloader
// compares later readings with) and the credentials built from them. Errors are wrapped
// "load tls creds".
absl::StatusOr<rpc::ServerTlsMaterial> LoadTlsMaterial(const configs::ServerTlsConfig& tls,
                                                       rpc::TlsFilesSnapshot& snapshot);

}  // namespace kms::app::proto

#endif  // KMS_INTERNAL_APP_PROTO_SERVER_H_
