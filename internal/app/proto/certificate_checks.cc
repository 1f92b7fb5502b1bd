/*
 * Turns parsed TLS material into operator notices and repeats the renewal one on a timer.
 * CertificateNotices flags a server certificate or any client CA outside its validity as lapsed,
 * then adds the renewal reminder from RenewalNotice as not lapsed. A RenewalReminder owns a thread
 * that sleeps on a condition variable for a period, then checks the summary held in `served_`,
 * which Serve may replace at any time under `mu_`. The destructor sets `stop_` under that mutex,
 * wakes the thread and joins it, so the thread never outlives the members it reads.
 */
#include "internal/app/proto/certificate_checks.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "fmt/format.h"
#include "pkg/errors/errors.h"

namespace kms::app::proto {

std::vector<CertificateNotice> CertificateNotices(const rpc::TlsFiles& files,
                                                  const rpc::ServerTlsMaterial& material,
                                                  std::time_t now) {
  std::vector<CertificateNotice> notices;
  // An empty problem string means the certificate is fine at `now`. Notices come in a fixed order:
  // server certificate, then each CA in the material's order, then the renewal reminder.
  if (const std::string problem = tls::ValidityProblem(material.certificate, now);
      !problem.empty()) {
    notices.push_back({true, fmt::format("TLS cert file {}: {}: clients refuse new handshakes "
                                         "until it is replaced",
                                         files.cert_file, problem)});
  }
  for (const tls::CertificateSummary& ca : material.client_cas) {
    if (const std::string problem = tls::ValidityProblem(ca, now); !problem.empty()) {
      notices.push_back({true, fmt::format("TLS ca file {}: CA {}: client certificates it issued "
                                           "do not verify",
                                           files.ca_file, problem)});
    }
  }
  // RenewalNotice returns nothing unless the certificate is valid, so an expired certificate never
  // gets a renewal reminder as well.
  if (std::optional<std::string> renew =
          RenewalNotice(files.cert_file, material.certificate, now)) {
    notices.push_back({false, *std::move(renew)});
  }
  return notices;
}

std::optional<std::string> RenewalNotice(const std::string& cert_file,
                                         const tls::CertificateSummary& cert, std::time_t now) {
  // A summary without parsed validity gets no reminder.
  if (!cert.validity || tls::ValidityAt(*cert.validity, now) != tls::ValidityState::kValid) {
    return std::nullopt;
  }
  const std::time_t left = cert.validity->not_after - now;
  constexpr std::time_t kDay = 24 * 3600;
  // kRenewalWindow is 7 days, or 604800 seconds; with that much or more left there is nothing to
  // say yet.
  if (left >= std::chrono::seconds(kRenewalWindow).count()) return std::nullopt;
  // Whole days rounded up: "within 6 days" for 5 days and some hours, and for 6 days exactly.
  const std::time_t days = std::max<std::time_t>(1, (left + kDay - 1) / kDay);
  return fmt::format(
      "TLS cert file {}: certificate \"{}\" expires within {} day{} "
      "(notAfter {}): renew it",
      cert_file, cert.subject, days, days == 1 ? "" : "s", cert.not_after);
}

absl::StatusOr<std::unique_ptr<RenewalReminder>> RenewalReminder::Start(
    std::string cert_file, tls::CertificateSummary served, std::chrono::nanoseconds period,
    std::function<void(const std::string&)> warn) {
  std::unique_ptr<RenewalReminder> r(
      new RenewalReminder(std::move(cert_file), std::move(served), period, std::move(warn)));
  try {
    // The raw pointer stays valid because the destructor joins the thread before any member is
    // destroyed. If creating the thread throws, `r` is destroyed with no joinable thread and the
    // error code is returned.
    r->thread_ = std::thread([p = r.get()] { p->Run(); });
  } catch (const std::system_error& e) {
    return errors::OpError("start certificate renewal reminder", e.code().value());
  }
  return r;
}

RenewalReminder::RenewalReminder(std::string cert_file, tls::CertificateSummary served,
                                 std::chrono::nanoseconds period,
                                 std::function<void(const std::string&)> warn)
    : cert_file_(std::move(cert_file)),
      period_(period),
      warn_(std::move(warn)),
      served_(std::move(served)) {}

// Setting `stop_` under the mutex means Run cannot check the predicate and then start waiting
// after the flag was set.
RenewalReminder::~RenewalReminder() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  stop_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

// Takes effect at the next check; the current wait is not cut short.
void RenewalReminder::Serve(tls::CertificateSummary served) {
  std::lock_guard<std::mutex> lock(mu_);
  served_ = std::move(served);
}

void RenewalReminder::Run() {
  using Clock = std::chrono::steady_clock;
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop_) {
    const Clock::time_point now = Clock::now();
    // When `now + period_` would overflow the time_point, the thread only waits for the stop.
    if (period_ >= Clock::time_point::max() - now) {
      stop_cv_.wait(lock, [this] { return stop_; });
      break;
    }
    // wait_until returns the predicate's value, so true means the destructor asked to stop.
    if (stop_cv_.wait_until(lock, now + period_, [this] { return stop_; })) break;
    // The warning is written outside the lock: Serve never waits for the log.
    const std::optional<std::string> notice =
        RenewalNotice(cert_file_, served_, std::time(nullptr));
    // With nothing to say, the lock is still held and the loop goes straight to the next wait.
    if (!notice) continue;
    lock.unlock();
    warn_(*notice);
    // Relocking before the loop rechecks `stop_`: a destructor that ran during `warn_` set the
    // flag and is blocked in join until this check ends the loop.
    lock.lock();
  }
}

}  // namespace kms::app::proto
