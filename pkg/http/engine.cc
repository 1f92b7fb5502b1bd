/*
 * Builds the engine's parts in member order, so the registry exists before the io_context and
 * accept loop that use it, then runs Serve: the accept loop starts, the event loop runs on the
 * calling thread plus threads - 1 pool threads, and the error the accept loop reports is stored
 * under mu_ and returned once every thread has left the loop.
 */
#include "pkg/http/engine.h"

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <thread>
#include <vector>

#include "fmt/format.h"
#include "pkg/net/descriptor_limit.h"
#include "pkg/net/listener.h"

namespace kms::http {

size_t DefaultMaxConnections(size_t descriptors) {
  // Probes and scrapes need few connections; the rest of the descriptors belong to the process's
  // busier endpoint, so silent connections here cannot starve it, nor it this one.
  return std::max<size_t>(64, descriptors / 8);
}

namespace {

size_t MaxConnections(size_t configured) {
  if (configured != 0) return configured;
  // With no known descriptor limit, 1 << 20 is assumed, giving 131072 connections; a limit of 256
  // gives max(64, 32) = 64.
  return DefaultMaxConnections(net::DescriptorLimit().value_or(1 << 20));
}

}  // namespace

Engine::Engine(Router router, int out_fd, int threads, ConnectionPolicy policy)
    : logger_(out_fd),
      router_(std::move(router)),
      threads_(threads < 1 ? 1 : threads),
      limits_(policy.limits),
      registry_(MaxConnections(policy.max_connections), policy.request_memory_budget,
                std::move(policy.on_close)),
      ioc_(threads_),
      accept_loop_(ioc_, router_, logger_, limits_, registry_) {}

Engine::~Engine() = default;

absl::Status Engine::Listen(std::string_view address) {
  absl::StatusOr<net::Listener> listener = net::Listen(address);
  if (!listener.ok()) return listener.status();
  std::string addr = listener->Addr();
  if (absl::Status s = accept_loop_.Adopt(*std::move(listener)); !s.ok()) return s;
  addr_ = std::move(addr);
  const bool color = ::isatty(logger_.fd()) == 1;
  logger_.Write(fmt::format("⇨ http server started on {}{}{}\n", color ? "\x1b[32m" : "", addr_,
                            color ? "\x1b[0m" : ""));
  return absl::OkStatus();
}

std::string Engine::Addr() const { return addr_; }

absl::Status Engine::Serve() {
  if (!accept_loop_.listening()) {
    return absl::FailedPreconditionError("http server is not listening");
  }
  // The exchange makes a second Serve fail even when both calls race; serving_ is never reset, so
  // an engine that has served cannot serve again.
  if (serving_.exchange(true)) {
    return absl::FailedPreconditionError("http server is already serving");
  }
  accept_loop_.Start([this](absl::Status err) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      serve_error_ = std::move(err);
    }
    // Stopping ioc_ makes every RunEventLoop return, so Serve joins the pool and returns the
    // stored error.
    ioc_.stop();
  });
  std::vector<std::thread> pool;
  for (int i = 1; i < threads_; ++i) pool.emplace_back([this] { RunEventLoop(); });
  RunEventLoop();
  for (std::thread& t : pool) t.join();
  std::lock_guard<std::mutex> lock(mu_);
  return serve_error_;
}

void Engine::RunEventLoop() {
  // ioc_.run() returning normally means the loop stopped; after a caught exception the loop
  // resumes on this same thread.
  for (;;) {
    try {
      ioc_.run();
      return;
    } catch (const std::exception& e) {
      // The outermost frame of the loop: one connection is lost, the server goes on.
      logger_.Diagnostic(fmt::format("event loop: {}", e.what()));
    } catch (...) {
      logger_.Diagnostic("event loop: unknown exception");
    }
  }
}

void Engine::Stop() { ioc_.stop(); }

void Engine::Drain() { accept_loop_.Drain(); }

}  // namespace kms::http
