#include "pkg/rpc/credentials_reloader.h"

#include <ctime>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "pkg/errors/errors.h"
#include "pkg/tls/certificate_details.h"

namespace kms::rpc {

absl::StatusOr<std::unique_ptr<CredentialsReloader>> CredentialsReloader::Start(
    TlsFiles files, std::chrono::nanoseconds interval, std::shared_ptr<ServerCredentials> live,
    const TlsFilesSnapshot& in_use, ReloadReports reports) {
  std::unique_ptr<CredentialsReloader> r(new CredentialsReloader(
      std::move(files), interval, std::move(live),
      {in_use.ca.digest, in_use.cert.digest, in_use.key.digest}, std::move(reports)));
  try {
    r->thread_ = std::thread([p = r.get()] { p->Run(); });
  } catch (const std::system_error& e) {
    return errors::OpError("start tls reload thread", e.code().value());
  }
  return r;
}

CredentialsReloader::CredentialsReloader(TlsFiles files, std::chrono::nanoseconds interval,
                                         std::shared_ptr<ServerCredentials> live,
                                         const Digests& in_use, ReloadReports reports)
    : files_(std::move(files)),
      interval_(interval),
      live_(std::move(live)),
      reports_(std::move(reports)),
      in_use_(in_use),
      seen_(in_use) {}

CredentialsReloader::~CredentialsReloader() {
  {
    std::lock_guard<std::mutex> lock(stop_mu_);
    stop_ = true;
  }
  stop_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void CredentialsReloader::Run() {
  using Clock = std::chrono::steady_clock;
  std::unique_lock<std::mutex> lock(stop_mu_);
  while (!stop_) {
    const Clock::time_point now = Clock::now();
    // An interval too long to add to the clock never comes round: wait for the stop only.
    if (interval_ >= Clock::time_point::max() - now) {
      stop_cv_.wait(lock, [this] { return stop_; });
      break;
    }
    if (stop_cv_.wait_until(lock, now + interval_, [this] { return stop_; })) break;
    lock.unlock();
    CheckNow();
    lock.lock();
  }
}

absl::Status CredentialsReloader::LooksComplete(const TlsFilesSnapshot& now) const {
  // Certificate files are read leniently (damage is skipped), which at start keeps working what
  // always worked, and a reload reads them the same way. But a file that changed and now ends
  // inside a block was most likely caught halfway through being written in place: loading it
  // could drop a CA of the bundle or a certificate of the chain until the next check.
  const struct {
    const TlsFileRead& read;
    const Digest& before;
    const std::string& path;
  } certificate_files[] = {{now.ca, in_use_[0], files_.ca_file},
                           {now.cert, in_use_[1], files_.cert_file}};
  for (const auto& f : certificate_files) {
    if (f.read.digest == f.before) continue;
    const std::string_view pem(f.read.bytes.data(), f.read.bytes.size());
    const size_t last_begin = pem.rfind("-----BEGIN ");
    if (last_begin != std::string_view::npos &&
        pem.find("-----END ", last_begin) == std::string_view::npos) {
      return absl::InvalidArgumentError(
          f.path + ": the last PEM block has no END line; the file may be half-written");
    }
  }
  return absl::OkStatus();
}

void CredentialsReloader::CheckNow() {
  std::lock_guard<std::mutex> lock(check_mu_);
  const TlsFilesSnapshot now = ReadTlsFiles(files_);
  const Digests digests = {now.ca.digest, now.cert.digest, now.key.digest};
  if (digests == seen_) {
    // A pair that still does not match an interval later is no rotation in progress.
    if (deferred_refusal_) {
      if (reports_.refused) reports_.refused(*deferred_refusal_);
      deferred_refusal_.reset();
    }
    return;
  }
  seen_ = digests;
  deferred_refusal_.reset();
  // Back to the set in use (say, after a refused attempt was undone): nothing to load.
  if (digests == in_use_) return;

  TlsFault fault = TlsFault::kKeyPair;
  absl::StatusOr<ServerTlsMaterial> material = BuildServerTlsMaterial(files_, now, &fault);
  absl::Status refusal = material.status();
  if (!material.ok() && fault == TlsFault::kKeyPair) {
    // The loader's own text names neither file.
    refusal = errors::Wrap(refusal,
                           "cert file " + files_.cert_file + " with key file " + files_.key_file);
    deferred_refusal_ = std::string(refusal.message());
    return;
  }
  if (material.ok()) refusal = LooksComplete(now);
  if (refusal.ok()) {
    // Clients refuse such a certificate: serving it would fail every new handshake.
    const std::string problem = tls::ValidityProblem(material->certificate, std::time(nullptr));
    if (!problem.empty()) {
      refusal = absl::FailedPreconditionError("cert file " + files_.cert_file + ": " + problem);
    }
  }
  if (!refusal.ok()) {
    if (reports_.refused) reports_.refused(std::string(refusal.message()));
    return;
  }
  live_->Replace(*material->credentials);
  in_use_ = digests;
  if (reports_.loaded) reports_.loaded(*material);
}

}  // namespace kms::rpc
