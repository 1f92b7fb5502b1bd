/*
 * Builds the key server with its TLS machinery and runs its listener. NewKeyServer loads the TLS
 * files once through LoadTlsMaterial, logs notices for lapsed or nearly lapsed certificates, and
 * reports notAfter dates to TlsEvents. It then starts a RenewalReminder and, when the reload
 * interval is positive, a CredentialsReloader whose loaded and refused reports count, log and pass
 * each new server certificate to the reminder. The reminder and reloader are moved into the
 * KeyServer after it is built, and the services are registered before Start opens the listener and
 * blocks in Serve.
 */
#include "internal/app/proto/server.h"

#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fmt/format.h"
#include "pkg/errors/errors.h"
#include "pkg/net/listener.h"

namespace kms::app::proto {

namespace {

// The client CAs as the reload line names them.
std::string CaSet(const std::vector<tls::CertificateSummary>& cas) {
  // Each CA adds an entry that begins with a space, so the result can follow the log line's colon
  // directly; an empty list gives "". One CA gives ` [subject="CN=x" sha256=<fp>
  // notAfter=<date>]`.
  std::string out;
  for (const tls::CertificateSummary& ca : cas) {
    out += fmt::format(" [subject=\"{}\" sha256={} notAfter={}]", ca.subject, ca.fingerprint,
                       ca.not_after);
  }
  return out;
}

// Order is preserved, so a bundle whose CAs are only reordered still compares as changed in the
// loaded report.
std::vector<std::string> Fingerprints(const std::vector<tls::CertificateSummary>& cas) {
  std::vector<std::string> out;
  for (const tls::CertificateSummary& ca : cas) out.push_back(ca.fingerprint);
  return out;
}

// Tells `events` the notAfter of the server certificate and of the first CA to lapse.
void ReportNotAfter(const TlsEvents& events, const rpc::TlsFiles& files,
                    const rpc::ServerTlsMaterial& m) {
  // With no callback there is nothing to report, so the minimum is not computed.
  if (!events.not_after) return;
  // A certificate without validity data produces no cert-file report.
  if (m.certificate.validity) events.not_after(files.cert_file, m.certificate.validity->not_after);
  std::optional<std::time_t> first;
  for (const tls::CertificateSummary& ca : m.client_cas) {
    // Keeps the earliest notAfter among the CAs that have validity data. With CAs ending at 100
    // and 50, the CA file is reported with 50. If no CA has validity data, no CA-file report is
    // made.
    if (ca.validity && (!first || ca.validity->not_after < *first)) first = ca.validity->not_after;
  }
  if (first) events.not_after(files.ca_file, *first);
}

// Writes what the certificates of `m` call for (CertificateNotices).
void LogNotices(const logger::Logger& log, const rpc::TlsFiles& files,
                const rpc::ServerTlsMaterial& m) {
  // The clock is read on every call, so notices reflect the moment of the start or of each reload.
  for (const CertificateNotice& n : CertificateNotices(files, m, std::time(nullptr))) {
    log.Warnf("{}", n.text);
  }
}

}  // namespace

rpc::TlsFiles TlsFilesOf(const configs::ServerTlsConfig& tls) {
  // The fields are in TlsFiles' order: CA, certificate, key.
  return rpc::TlsFiles{tls.ca_file, tls.cert_file, tls.key_file};
}

absl::StatusOr<rpc::ServerTlsMaterial> LoadTlsMaterial(const configs::ServerTlsConfig& tls,
                                                       rpc::TlsFilesSnapshot& snapshot) {
  const rpc::TlsFiles files = TlsFilesOf(tls);
  // `snapshot` is filled before the build, so it holds the bytes that were read even when the
  // build fails.
  snapshot = rpc::ReadTlsFiles(files);
  absl::StatusOr<rpc::ServerTlsMaterial> material = rpc::BuildServerTlsMaterial(files, snapshot);
  if (!material.ok()) return errors::Wrap(material.status(), "load tls creds");
  return material;
}

absl::StatusOr<std::unique_ptr<KeyServer>> NewKeyServer(const logger::Logger& log,
                                                        const configs::Config& cfg,
                                                        const keys::Store& store,
                                                        rpc::ServerObserver* observer,
                                                        TlsEvents tls_events) {
  rpc::ServerOptions options;
  options.observer = observer;
  std::unique_ptr<RenewalReminder> reminder;
  std::unique_ptr<rpc::CredentialsReloader> reloader;
  // When TLS is absent or disabled, none of the file paths is touched and the options keep no
  // credentials.
  if (cfg.grpc.tls.has_value() && cfg.grpc.tls->is_enabled) {
    const rpc::TlsFiles files = TlsFilesOf(*cfg.grpc.tls);
    // The reloader compares later readings with exactly the bytes the server was built from.
    rpc::TlsFilesSnapshot in_use;
    absl::StatusOr<rpc::ServerTlsMaterial> material = LoadTlsMaterial(*cfg.grpc.tls, in_use);
    if (!material.ok()) return material.status();
    // This must stay before CredentialsReloader::Start below, which moves material->credentials
    // away.
    options.credentials = material->credentials;
    // A lapsed certificate still serves: refusing to start would not bring a valid one.
    LogNotices(log, files, *material);
    ReportNotAfter(tls_events, files, *material);
    // The warning callback captures a copy of `log`, so it does not depend on the caller's logger
    // reference. A failed start is wrapped like a load failure.
    absl::StatusOr<std::unique_ptr<RenewalReminder>> reminding =
        RenewalReminder::Start(files.cert_file, material->certificate, kRenewalReminderPeriod,
                               [log](const std::string& warning) { log.Warnf("{}", warning); });
    if (!reminding.ok()) return errors::Wrap(reminding.status(), "load tls creds");
    reminder = *std::move(reminding);
    // With a zero or negative interval no reloader exists, and the reminder keeps reminding about
    // the certificate loaded at start.
    if (cfg.grpc.tls->reload_interval > std::chrono::nanoseconds(0)) {
      rpc::ReloadReports reports;
      // Counted before logged: whoever reads the log line finds the count already there. The
      // reports come one at a time, so the CA set last seen needs no lock.
      reports.loaded =
          [log, tls_events, files, reminder = reminder.get(),
           cas = Fingerprints(material->client_cas)](const rpc::ServerTlsMaterial& m) mutable {
            if (tls_events.reloaded) tls_events.reloaded(true);
            ReportNotAfter(tls_events, files, m);
            std::vector<std::string> now_cas = Fingerprints(m.client_cas);
            // The vectors are compared element by element in order, so an added, removed or moved
            // CA all count as changed.
            const bool cas_changed = now_cas != cas;
            cas = std::move(now_cas);
            const tls::CertificateSummary& c = m.certificate;
            // When the CAs are unchanged, both trailing arguments are empty, so the line ends
            // after notAfter.
            log.Infof(
                "TLS files reloaded: new connections get certificate subject=\"{}\" serial={} "
                "sha256={} notAfter={}{}{}",
                c.subject, c.serial, c.fingerprint, c.not_after,
                cas_changed
                    ? "; client certificates are verified against ca file " + files.ca_file + ":"
                    : "",
                cas_changed ? CaSet(m.client_cas) : "");
            LogNotices(log, files, m);
            // The reminder is told last, after the count, the log line and the notices.
            reminder->Serve(m.certificate);
          };
      // A refusal changes nothing that is in use. It only counts a failed reload and warns with
      // the reason.
      reports.refused = [log, tls_events](std::string_view reason) {
        if (tls_events.reloaded) tls_events.reloaded(false);
        log.Warnf("TLS files changed but not reloaded, the previous ones stay in use: {}", reason);
      };
      // The reloader gets the bytes in `in_use` that the credentials were built from, so only a
      // real change on disk triggers a load.
      absl::StatusOr<std::unique_ptr<rpc::CredentialsReloader>> started =
          rpc::CredentialsReloader::Start(files, cfg.grpc.tls->reload_interval,
                                          std::move(material->credentials), in_use,
                                          std::move(reports));
      if (!started.ok()) return errors::Wrap(started.status(), "load tls creds");
      reloader = *std::move(started);
    }
  }
  // The transport's own rare reports (accept back-off, a handler that threw) go to the log.
  options.error_log = [log](std::string_view message) { log.Warnf("grpc server: {}", message); };
  // Plain `new` because the constructor is private; friendship lets NewKeyServer call it, but
  // std::make_unique could not.
  std::unique_ptr<KeyServer> server(
      new KeyServer(log, cfg, std::make_unique<rpc::Server>(std::move(options)), store));
  // These members are set after construction, since the constructor takes neither of them. The
  // friend declaration gives NewKeyServer this access.
  server->reminder_ = std::move(reminder);
  server->reloader_ = std::move(reloader);
  // Registered before any listener exists, so the observer knows the methods served from the
  // start.
  RegisterKmsServiceServer(*server->server_, server.get());
  // Without grpc.healthService, health_ is still there and MarkNotServing still sets its flag, but
  // no client can query it.
  if (cfg.grpc.health_service) RegisterHealthServer(*server->server_, &server->health_);
  return server;
}

KeyServer::KeyServer(const logger::Logger& log, const configs::Config& cfg,
                     std::unique_ptr<rpc::Server> server, const keys::Store& store)
    : log_(log), cfg_(cfg), server_(std::move(server)), store_(store) {}

absl::Status KeyServer::Start(const std::function<void()>& on_listening) {
  const std::string address = cfg_.GrpcAddress();
  // A listen failure is returned wrapped, with no log line and without calling `on_listening`.
  absl::StatusOr<net::Listener> listener = net::Listen(address);
  if (!listener.ok()) return errors::Wrap(listener.status(), "create grpc listener");
  log_.Infof("Start serve GRPC at {}", address);
  // Runs only once the socket is open, so a caller woken here can connect right away.
  if (on_listening) on_listening();
  return server_->Serve(*std::move(listener));
}

}  // namespace kms::app::proto
