// Certificate rotation for a running TLS server: watches the three PEM files its credentials
// were built from and, when their content changes and the new set loads, replaces the
// credentials' context, so that new handshakes use the new material while established
// connections keep theirs.
//
// Every interval the files are read in full (bounded, regular files only; tls_files.h) and
// compared by digest with the set last seen, so a file replaced by rename and one rewritten in
// place are both noticed. A changed set is built with the same policy as at start. A set that
// does not load (unreadable, mismatched key, no CA certificate), that looks half-written (a
// changed certificate or CA file whose last PEM block has no END line) or whose server
// certificate is expired or not yet valid leaves the context in use, and is reported once: the
// same content is not tried again until it changes. A certificate and key that do not load as a
// pair are given one more interval first: rotations rename the key and the certificate one
// after the other, and a check between the two renames sees a half-done pair.
//
// Threads: the reloader owns one thread that sleeps on a condition variable between checks;
// the destructor wakes and joins it at once (a check in progress, a few small file reads,
// finishes first). The reports run on that thread (or on CheckNow's caller), one at a time.
#ifndef KMS_PKG_RPC_CREDENTIALS_RELOADER_H_
#define KMS_PKG_RPC_CREDENTIALS_RELOADER_H_

#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "absl/status/statusor.h"
#include "pkg/rpc/credentials.h"
#include "pkg/rpc/tls_files.h"

namespace kms::rpc {

// What a reloader tells its owner. Either may be empty.
struct ReloadReports {
  // A changed set loaded; new handshakes use it from now on.
  std::function<void(const ServerTlsMaterial& material)> loaded;
  // A changed set did not load and the previous context stays. `reason` names the file (or the
  // certificate and key files together) and the cause, never the files' content; for a
  // certificate out of its validity, the certificate and its dates.
  std::function<void(std::string_view reason)> refused;
};

class CredentialsReloader {
 public:
  // Starts checking `files` every `interval` (positive) for changes to `live`, whose context
  // was built from `in_use`. Fails only when no thread can be made.
  static absl::StatusOr<std::unique_ptr<CredentialsReloader>> Start(
      TlsFiles files, std::chrono::nanoseconds interval, std::shared_ptr<ServerCredentials> live,
      const TlsFilesSnapshot& in_use, ReloadReports reports);

  // Stops the thread and waits for it.
  ~CredentialsReloader();
  CredentialsReloader(const CredentialsReloader&) = delete;
  CredentialsReloader& operator=(const CredentialsReloader&) = delete;

  // Runs one check now on the calling thread, exactly as the timer would; never at the same
  // time as another check.
  void CheckNow();

 private:
  using Digests = std::array<Digest, 3>;  // CA, certificate, key

  CredentialsReloader(TlsFiles files, std::chrono::nanoseconds interval,
                      std::shared_ptr<ServerCredentials> live, const Digests& in_use,
                      ReloadReports reports);
  void Run();
  // Why a built set must not be used yet, or OK.
  absl::Status LooksComplete(const TlsFilesSnapshot& now) const;

  const TlsFiles files_;
  const std::chrono::nanoseconds interval_;
  const std::shared_ptr<ServerCredentials> live_;
  const ReloadReports reports_;

  std::mutex check_mu_;  // one check at a time; guards the digests
  Digests in_use_;       // of the set live_ was last built from
  Digests seen_;         // of the set the last check read
  // Why the set seen_ names was refused, while its report waits for one more check.
  std::optional<std::string> deferred_refusal_;

  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stop_ = false;  // guarded by stop_mu_
  std::thread thread_;
};

}  // namespace kms::rpc

#endif  // KMS_PKG_RPC_CREDENTIALS_RELOADER_H_
