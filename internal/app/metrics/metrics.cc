/*
 * Owns the process's Prometheus registry and the metric sources outside it, and renders all of
 * them as one text exposition on Scrape. The constructor registers the fixed families and, only
 * for the sources the caller enables, the TLS reload, certificate and draining ones. The setters
 * for those optional families check their pointers and do nothing when the family was not
 * registered. Scrape appends the gRPC, HTTP and dropped-log families to the registry's and
 * serializes them together. ProcessStartTime derives the process start time from /proc, returning
 * a fallback when it cannot.
 */
#include "internal/app/metrics/metrics.h"

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <utility>

#include "prometheus/client_metric.h"
#include "prometheus/metric_type.h"
#include "prometheus/text_serializer.h"

namespace kms::app::metrics {
namespace {

// Seconds since the epoch as a double, fractional part kept.
double UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

}  // namespace

// registrations_ok_ and registrations_failed_ are two series of one family name, told apart by the
// outcome label.
Metrics::Metrics(MetricsSources sources)
    : registry_(std::make_shared<prometheus::Registry>()),
      registrations_ok_(prometheus::BuildCounter()
                            .Name("kms_consul_registration_steps_total")
                            .Help("Consul registration steps (first and repeated), by outcome.")
                            .Register(*registry_)
                            .Add({{"outcome", "success"}})),
      registrations_failed_(prometheus::BuildCounter()
                                .Name("kms_consul_registration_steps_total")
                                .Help("Consul registration steps (first and repeated), by outcome.")
                                .Register(*registry_)
                                .Add({{"outcome", "failure"}})),
      last_registration_(
          prometheus::BuildGauge()
              .Name("kms_consul_registration_last_success_timestamp_seconds")
              .Help("Unix time of the last successful Consul registration step; 0 before one.")
              .Register(*registry_)
              .Add({})),
      http_(std::move(sources.http_routes)),
      dropped_log_entries_(std::move(sources.dropped_log_entries)) {
  prometheus::BuildGauge()
      .Name("kms_build_info")
      .Help("Always 1; the label carries the running version.")
      .Register(*registry_)
      .Add({{"version", sources.version}})
      .Set(1);
  prometheus::BuildGauge()
      .Name("kms_process_start_time_seconds")
      .Help("Unix time at which the process started.")
      .Register(*registry_)
      .Add({})
      .Set(UnixSeconds(sources.started));
  // TlsReloadDone skips a counter whose pointer is null, so with this source off it counts
  // nothing.
  if (sources.tls_reloads) {
    auto& family = prometheus::BuildCounter()
                       .Name("kms_tls_reloads_total")
                       .Help("Attempts to load changed gRPC TLS files, by outcome.")
                       .Register(*registry_);
    tls_reloads_ok_ = &family.Add({{"outcome", "success"}});
    tls_reloads_failed_ = &family.Add({{"outcome", "failure"}});
  }
  if (sources.tls_certificates) {
    certificate_not_after_ = &prometheus::BuildGauge()
                                  .Name("kms_tls_certificate_not_after_seconds")
                                  .Help(
                                      "Unix time at which the certificate in use from the file "
                                      "ends (for a CA file, the first of its certificates to "
                                      "end).")
                                  .Register(*registry_);
  }
  if (sources.drains) {
    draining_ = &prometheus::BuildGauge()
                     .Name("kms_draining")
                     .Help("1 from the termination signal on, while connections drain; else 0.")
                     .Register(*registry_)
                     .Add({});
  }
}

void Metrics::SetCertificateNotAfter(const std::string& file,
                                     std::chrono::system_clock::time_point not_after) {
  if (certificate_not_after_ != nullptr) {
    // Each file name gets its own series; setting the same file again overwrites its value.
    certificate_not_after_->Add({{"file", file}}).Set(UnixSeconds(not_after));
  }
}

void Metrics::SetDraining() {
  if (draining_ != nullptr) draining_->Set(1);
}

void Metrics::RegistrationStepDone(const absl::Status& outcome) {
  if (!outcome.ok()) {
    registrations_failed_.Increment();
    return;
  }
  registrations_ok_.Increment();
  // The timestamp moves only on success, so it holds 0 until the first successful step.
  last_registration_.Set(UnixSeconds(std::chrono::system_clock::now()));
}

void Metrics::TlsReloadDone(bool loaded) {
  prometheus::Counter* c = loaded ? tls_reloads_ok_ : tls_reloads_failed_;
  if (c != nullptr) c->Increment();
}

std::string Metrics::Scrape() const {
  std::vector<prometheus::MetricFamily> families = registry_->Collect();
  // Families from the registry come first, then gRPC, HTTP and the dropped-log counter.
  for (prometheus::MetricFamily& f : grpc_.Collect()) families.push_back(std::move(f));
  for (prometheus::MetricFamily& f : http_.Collect()) families.push_back(std::move(f));
  prometheus::MetricFamily dropped;
  dropped.name = "kms_log_entries_dropped_total";
  dropped.help = "Log entries dropped because an output could not take them.";
  dropped.type = prometheus::MetricType::Counter;
  dropped.metric.emplace_back().counter.value =
      dropped_log_entries_ ? static_cast<double>(dropped_log_entries_()) : 0.0;
  families.push_back(std::move(dropped));
  return prometheus::TextSerializer().Serialize(families);
}

std::chrono::system_clock::time_point ProcessStartTime(
    std::chrono::system_clock::time_point fallback) {
  // /proc/self/stat: field 22 is the start in clock ticks after boot; the command name (field
  // 2) is in parentheses and may hold blanks, so counting starts after the last ')'.
  std::ifstream stat_file("/proc/self/stat");
  const std::string stat((std::istreambuf_iterator<char>(stat_file)),
                         std::istreambuf_iterator<char>());
  // Searching from the end finds the parenthesis closing the command name even if the name itself
  // contains ')'.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return fallback;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  // The first token after ')' is field 3; these 19 reads skip fields 3 to 21, so the next read is
  // field 22.
  for (int i = 3; i < 22 && fields >> field; ++i) {
  }
  unsigned long long ticks = 0;
  // An unreadable file leaves the text empty and already ends at the ')' check; a line too short
  // ends here.
  if (!(fields >> ticks)) return fallback;

  std::ifstream proc_stat("/proc/stat");
  std::string key;
  long long boot = -1;
  // Each line of /proc/stat starts with a key; lines with any other key are skipped whole.
  while (proc_stat >> key) {
    if (key == "btime") {
      proc_stat >> boot;
      break;
    }
    proc_stat.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  const long hz = ::sysconf(_SC_CLK_TCK);
  // When no btime line was found, boot is still -1.
  if (boot < 0 || hz <= 0) return fallback;
  // Start is boot time plus ticks divided by ticks per second: boot 1000, ticks 250 and hz 100
  // give 1002.5 s after the epoch.
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(
          static_cast<double>(boot) + static_cast<double>(ticks) / static_cast<double>(hz))));
}

}  // namespace kms::app::metrics
