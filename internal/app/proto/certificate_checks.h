// The key server's watch over the certificates it serves with: the server certificate and the
// client CAs held against the clock at start and at each reload, and the served certificate's
// renewal reminded daily once its end is near, in words an operator acts on (the file, the
// certificate, its dates). The start goes on whatever they say; kmsctl check-config turns the
// lapsed ones into failures.
//
// CertificateNotices and RenewalNotice are stateless and safe from any thread. A RenewalReminder
// owns one thread that sleeps between checks; Serve may be called from any thread, and the
// destructor wakes and joins the thread at once.
#ifndef KMS_INTERNAL_APP_PROTO_CERTIFICATE_CHECKS_H_
#define KMS_INTERNAL_APP_PROTO_CERTIFICATE_CHECKS_H_

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/status/statusor.h"
#include "pkg/rpc/tls_files.h"
#include "pkg/tls/certificate_details.h"

namespace kms::app::proto {

// How close to its notAfter the served certificate is reminded of, once a day.
inline constexpr std::chrono::hours kRenewalWindow{24 * 7};
// How often the reminder repeats.
inline constexpr std::chrono::hours kRenewalReminderPeriod{24};

// One thing to tell an operator about the certificates.
struct CertificateNotice {
  // A certificate out of its validity (the server's, or a client CA): handshakes it takes part
  // in fail. Otherwise a reminder that the server certificate's end is near.
  bool lapsed = false;
  std::string text;
};

// What `material`, read from `files`, calls for at `now`: the server certificate expired or not
// yet valid ("TLS cert file F: certificate \"CN=x\" is expired (notBefore A, notAfter B): ..."),
// each client CA out of its validity ("TLS ca file F: CA certificate ..."), and the renewal
// reminder (RenewalNotice). Empty when all is well.
std::vector<CertificateNotice> CertificateNotices(const rpc::TlsFiles& files,
                                                  const rpc::ServerTlsMaterial& material,
                                                  std::time_t now);

// "TLS cert file F: certificate \"CN=x\" expires within N days (notAfter B): renew it" when
// `cert` is valid at `now` with less than kRenewalWindow left; none otherwise.
std::optional<std::string> RenewalNotice(const std::string& cert_file,
                                         const tls::CertificateSummary& cert, std::time_t now);

// Repeats the renewal reminder for the served certificate every `period`.
class RenewalReminder {
 public:
  // Starts the thread; the first check comes one period after the start, which reports for
  // itself. Fails only when no thread can be made.
  static absl::StatusOr<std::unique_ptr<RenewalReminder>> Start(
      std::string cert_file, tls::CertificateSummary served, std::chrono::nanoseconds period,
      std::function<void(const std::string& warning)> warn);
  ~RenewalReminder();
  RenewalReminder(const RenewalReminder&) = delete;
  RenewalReminder& operator=(const RenewalReminder&) = delete;

  // From now on the reminder is about `served` (a reload installed it).
  void Serve(tls::CertificateSummary served);

 private:
  RenewalReminder(std::string cert_file, tls::CertificateSummary served,
                  std::chrono::nanoseconds period, std::function<void(const std::string&)> warn);
  void Run();

  const std::string cert_file_;
  const std::chrono::nanoseconds period_;
  const std::function<void(const std::string&)> warn_;
  std::mutex mu_;
  std::condition_variable stop_cv_;
  tls::CertificateSummary served_;  // guarded by mu_
  bool stop_ = false;               // guarded by mu_
  std::thread thread_;
};

}  // namespace kms::app::proto

#endif  // KMS_INTERNAL_APP_PROTO_CERTIFICATE_CHECKS_H_
