#include "internal/app/app.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "internal/app/registration.h"
#include "internal/app/start_checks.h"
#include "pkg/errors/errors.h"
#include "pkg/secret/environment.h"

namespace kms::app {
namespace {

// What a serving thread runs: `server`'s loop, which tells `open` once its listener accepts.
template <typename Server, typename Open>
std::function<absl::Status()> ServeMarkingOpen(Server* server, std::shared_ptr<Open> open) {
  return [server, open = std::move(open)] { return server->Start([open] { open->MarkOpen(); }); };
}

}  // namespace

App::App(const configs::Config& config) : config_(config) {}

App::~App() {
  if (consul_) consul_->StopReRegistration();
  if (grpc_server_) grpc_server_->Shutdown();
  if (http_server_) http_server_->Stop();
  for (std::thread& t : serving_threads_) t.join();
}

std::unique_ptr<App> NewApp(const configs::Config& config) { return std::make_unique<App>(config); }

absl::Status App::Start() {
  if (absl::Status s = InitLogger(); !s.ok()) return errors::Wrap(s, kInitLogger);
  if (config_.metrics.enabled) InitMetrics();
  if (absl::Status s = InitGrpcServer(); !s.ok()) return errors::Wrap(s, kInitGrpcServer);
  // The gRPC thread starts before the HTTP server is even built. Each serving thread opens its
  // own listener; one that cannot open ends the process from that thread.
  if (absl::Status s = StartGrpcServing(); !s.ok()) return s;
  if (absl::Status s = InitHttpServer(); !s.ok()) return errors::Wrap(s, kInitHttpServer);
  if (absl::Status s = StartHttpServing(); !s.ok()) return s;
  if (config_.consul.enabled) {
    // Registration waits for both listeners: a "passing" entry for a process that never served
    // (a port in use) must not appear. A listener that fails ends the process meanwhile.
    WaitListenersOpen();
    if (absl::Status s = InitConsul(); !s.ok()) return errors::Wrap(s, kInitConsul);
  }
  return absl::OkStatus();
}

void App::WaitListenersOpen() {
  listeners_open_->WaitFor(static_cast<int>(serving_threads_.size()));
}

void App::GracefulDown(int interrupt_fd) {
  const ShutdownClock::time_point signalled = ShutdownClock::now();
  // Balancers that probe health stop sending calls while the entry is being removed.
  ready_.store(false, std::memory_order_relaxed);
  if (grpc_server_) grpc_server_->MarkNotServing();
  if (metrics_) metrics_->SetDraining();
  if (consul_) {
    // No re-registration may put the entry back once it is removed, and a round in flight is
    // abandoned at once rather than spending the deregistration's time.
    consul_->StopReRegistration();
    // An agent that stopped answering must not hold the shutdown: the deregistration's requests
    // end at this deadline.
    consul_->SetDeadline(signalled + kConsulShutdownBudget);
  }
  // First, so that callers finding instances through Consul stop choosing this one while it
  // still answers them.
  DeregisterConsul();
  if (LameDuck(signalled, interrupt_fd) &&
      config_.grpc.shutdown_grace_period > std::chrono::nanoseconds(0)) {
    Drain(interrupt_fd);
  }
  if (!logger_) return;
  // One flush only: a stdout that cannot be flushed (a pipe or terminal) stays so.
  if (absl::Status s = logger_->Sync(); !s.ok()) {
    logger_->Warnf("failed to sync logger: {}", std::string(s.message()));
  }
}

bool App::LameDuck(ShutdownClock::time_point signalled, int interrupt_fd) {
  const std::chrono::nanoseconds delay = config_.grpc.shutdown_delay;
  if (delay <= std::chrono::nanoseconds(0)) return true;
  const ShutdownClock::time_point until = SaturatingDeadline(signalled, delay);
  if (logger_) {
    logger_->Infof("shutdown delay: not ready, serving on with listeners open for {:g}s",
                   std::chrono::duration<double>(delay).count());
  }
  if (WaitUntil(until, interrupt_fd) != WaitOutcome::kInterrupted) return true;
  if (logger_) logger_->Warnf("second signal: cutting off calls still in flight");
  return false;
}

void App::Drain(int interrupt_fd) {
  const auto period = config_.grpc.shutdown_grace_period;
  const ShutdownClock::time_point start = ShutdownClock::now();
  // A period too long for the clock waits for the calls (or a second signal) alone.
  const ShutdownClock::time_point deadline = SaturatingDeadline(start, period);
  const auto seconds = [](ShutdownClock::duration d) {
    return std::chrono::duration<double>(d).count();
  };
  if (grpc_server_) grpc_server_->Drain();
  if (logger_) {
    logger_->Infof("draining: grpc listener closed, waiting up to {:g}s for calls in flight",
                   seconds(period));
  }
  // The HTTP endpoint serves on meanwhile (probes, /metrics with kms_draining) and drains last:
  // its requests are short, and whoever watches the drain can watch it to the end.
  WaitOutcome outcome =
      WaitUntil(deadline, interrupt_fd, [this] { return !grpc_server_ || grpc_ended_->load(); });
  if (outcome == WaitOutcome::kDone) {
    if (http_server_) http_server_->Drain();
    outcome =
        WaitUntil(deadline, interrupt_fd, [this] { return !http_server_ || http_ended_->load(); });
  }
  if (!logger_) return;
  switch (outcome) {
    case WaitOutcome::kDone:
      logger_->Infof("drained in {:.3f}s", seconds(ShutdownClock::now() - start));
      break;
    case WaitOutcome::kDeadline:
      logger_->Warnf("drain period of {:g}s passed: cutting off calls still in flight",
                     seconds(period));
      break;
    case WaitOutcome::kInterrupted:
      logger_->Warnf("second signal: cutting off calls still in flight");
      break;
  }
}

absl::Status App::InitLogger() {
  absl::StatusOr<logger::Logger> log = logger::NewLogger(LoggerConfigFor(config_));
  if (!log.ok()) return log.status();
  logger_.emplace(*std::move(log));
  return absl::OkStatus();
}

void App::InitMetrics() {
  metrics::MetricsSources sources;
  sources.version = config_.service_version;
  sources.started = metrics::ProcessStartTime(std::chrono::system_clock::now());
  // The gRPC method labels come from the server as it registers its services.
  sources.http_routes = endpoint::RoutePaths(/*metrics=*/true, config_.http.health_probes);
  sources.dropped_log_entries = [log = *logger_] { return log.DroppedEntries(); };
  const std::optional<configs::ServerTlsConfig>& tls = config_.grpc.tls;
  sources.tls_reloads = tls && tls->is_enabled && tls->reload_interval.count() > 0;
  sources.tls_certificates = tls && tls->is_enabled;
  sources.drains = config_.grpc.shutdown_grace_period > std::chrono::nanoseconds(0) ||
                   config_.grpc.shutdown_delay > std::chrono::nanoseconds(0);
  metrics_ = std::make_unique<metrics::Metrics>(std::move(sources));
}

absl::Status App::InitGrpcServer() {
  store_.emplace(keys::NewStore(config_.records_master_key_secret, config_.records_pepper));
  // Refused locks are a limit of the host (RLIMIT_MEMLOCK, LimitMEMLOCK=), not a reason to
  // stay down; the first refusal says which.
  absl::Status protection = config_.records_master_key_secret.Protection();
  if (protection.ok()) protection = config_.records_pepper.Protection();
  if (protection.ok()) protection = store_->MemoryProtection();
  if (!protection.ok()) {
    logger_->Warnf(
        "secrets not fully protected in memory: {}: the master secret and the pepper may be "
        "written to swap or a core dump; allow the process to lock a few pages "
        "(RLIMIT_MEMLOCK, LimitMEMLOCK=)",
        std::string(protection.message()));
  }
  proto::TlsEvents tls_events;
  if (metrics_) {
    tls_events.reloaded = [m = metrics_.get()](bool loaded) { m->TlsReloadDone(loaded); };
    tls_events.not_after = [m = metrics_.get()](const std::string& file, std::time_t not_after) {
      m->SetCertificateNotAfter(file, std::chrono::system_clock::from_time_t(not_after));
    };
  }
  absl::StatusOr<std::unique_ptr<proto::KeyServer>> server = proto::NewKeyServer(
      *logger_, config_, *store_, metrics_ ? &metrics_->grpc() : nullptr, std::move(tls_events));
  if (!server.ok()) return server.status();
  grpc_server_ = *std::move(server);
  return absl::OkStatus();
}

absl::Status App::StartGrpcServing() {
  if (!grpc_server_) return absl::OkStatus();
  return StartServing(ServeMarkingOpen(grpc_server_.get(), listeners_open_), "grpc", grpc_ended_);
}

absl::Status App::InitHttpServer() {
  endpoint::HttpServerOptions options;
  options.ready = [ready = &ready_] { return ready->load(std::memory_order_relaxed); };
  if (metrics_) {
    options.metrics = [m = metrics_.get()] { return m->Scrape(); };
    options.reply_observer = [m = metrics_.get()](kms::http::RouteId route, int status) {
      m->http().Record(route, status);
    };
    options.connections.on_close = [m = metrics_.get()](kms::http::CloseReason reason) {
      m->http().RecordClose(reason);
    };
  }
  absl::StatusOr<std::unique_ptr<endpoint::HttpServer>> server =
      endpoint::NewHttpServer(config_, std::move(options));
  if (!server.ok()) return server.status();
  http_server_ = *std::move(server);
  return absl::OkStatus();
}

absl::Status App::StartHttpServing() {
  if (!http_server_) return absl::OkStatus();
  return StartServing(ServeMarkingOpen(http_server_.get(), listeners_open_), "http", http_ended_);
}

absl::Status App::StartServing(std::function<absl::Status()> serve, std::string_view name,
                               std::shared_ptr<std::atomic<bool>> ended) {
  // A server that stops serving takes the process with it, whatever the main thread is doing.
  absl::StatusOr<std::thread> thread = StartServingTask(
      [serve = std::move(serve), ended = std::move(ended)] {
        absl::Status s = serve();
        ended->store(true);
        return s;
      },
      [log = *logger_, name = std::string(name)](const absl::Status& s) {
        log.Fatalf("failed to start {} server: {}", name, std::string(s.message()));
      });
  if (!thread.ok()) return thread.status();
  serving_threads_.push_back(*std::move(thread));
  return absl::OkStatus();
}

void App::ListenersOpen::MarkOpen() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++open_;
  }
  opened_.notify_all();
}

void App::ListenersOpen::WaitFor(int count) {
  std::unique_lock<std::mutex> lock(mu_);
  opened_.wait(lock, [&] { return open_ >= count; });
}

absl::Status App::InitConsul() {
  consul_settings_ = ConsulSettingsFor(config_);
  consul::Surroundings surroundings;
  if (metrics_) {
    surroundings.registration_step_done = [m = metrics_.get()](const absl::Status& outcome) {
      m->RegistrationStepDone(outcome);
    };
  }
  std::unique_ptr<consul::Consul> client =
      consul::New(consul_settings_, logger_->Named("ConsulService"), std::move(surroundings));
  if (absl::Status s = client->Connect(); !s.ok()) return errors::Wrap(s, kConnectToConsul);
  consul_ = std::move(client);
  // The client has taken its token; the variable's value leaves the environment block. The
  // serving threads read no variable by that name, so the bytes change under no reader.
  secret::WipeEnvironmentValue("CONSUL_HTTP_TOKEN");

  absl::StatusOr<std::string> address = RegisteredAddress(config_.consul);
  if (!address.ok()) return address.status();
  // Made once: every re-registration sends the same record, "deploy_at" included.
  const Registration registration = MakeRegistration(config_, *address, std::time(nullptr));
  if (absl::Status s = consul_->RegisterAndRemoveDuplicates(
          {registration.service, registration.check}, config_.consul.re_register_time);
      !s.ok()) {
    return errors::Wrap(s, "register at consul");
  }
  return absl::OkStatus();
}

void App::DeregisterConsul() {
  if (!consul_) return;
  const std::string& id = config_.service_node_id;
  // The local agent holds the registration and syncs the catalog to it: only its own endpoint
  // removes the instance for good (a catalog removal would be put back by its next sync).
  if (absl::Status s = consul_->DeregisterLocalService(id); s.ok()) {
    logger_->Infof("deregister service {} complete", id);
  } else {
    logger_->Warnf("error deregister service {}, err={}", id, std::string(s.message()));
  }
}

absl::StatusOr<std::thread> StartServingTask(std::function<absl::Status()> serve,
                                             std::function<void(const absl::Status&)> on_error) {
  try {
    return std::thread([serve = std::move(serve), on_error = std::move(on_error)] {
      if (absl::Status s = serve(); !s.ok()) on_error(s);
    });
  } catch (const std::system_error& e) {
    return errors::OpError("start serving thread", e.code().value());
  }
}

}  // namespace kms::app
