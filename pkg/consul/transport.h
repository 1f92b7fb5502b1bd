// HTTP/1.1 requests to one Consul agent over libcurl: plain TCP, TLS, or a Unix socket.
//
// Threads: Do may be called from any number of threads at once. Each request runs on the
// calling thread with a handle of its own (a libcurl multi handle driving one easy handle, so a
// wait can be woken from another thread); finished handles wait in a small pool (at most
// min(100, processors + 1)) with the one connection each keeps open for reuse. A pooled
// connection idle for more than 90 seconds is not reused: it is closed when its handle is next
// taken, or with the Transport. No thread is started per request (a host name, as opposed to an
// IP address, is resolved on a short-lived resolver thread of libcurl). Over a Unix socket each
// request opens a fresh connection.
//
// Signals: SIGPIPE is blocked on the calling thread while a request runs (a write to a closed
// TLS connection raises it); the process's dispositions are never changed.
//
// Connections: 30 s to connect (plus 10 s for a TLS handshake), TCP keep-alive probes every
// 30 s. A whole request lasts no longer than its RequestBounds (deadline, interrupt) and the
// deadline SetDeadline sets for all; without either it waits for the agent. The token travels
// only in the "X-Consul-Token" header; it is never part of a URL or of an error text.
//
// Replies: a body is buffered up to kMaxReplyBytes; a longer one ends the request with an error
// naming the limit, so a runaway agent costs at most that much memory per request. Error texts
// quote at most kErrorBodyShown bytes of a body.
#ifndef KMS_PKG_CONSUL_TRANSPORT_H_
#define KMS_PKG_CONSUL_TRANSPORT_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "pkg/consul/environment.h"
#include "pkg/consul/query.h"
#include "pkg/consul/request_bounds.h"
#include "pkg/consul/tls_material.h"

typedef void CURL;
typedef void CURLM;
struct curl_slist;

namespace kms::consul {

// Where requests go.
struct Target {
  std::string scheme = "http";  // "http" or "https"
  std::string address;          // "host:port" (TCP); ignored when unix_socket is set
  std::string unix_socket;      // path of the agent's Unix socket; empty for TCP
};

// One request. Path is already escaped.
struct Request {
  std::string_view method;  // "GET" or "PUT"
  std::string path;
  QueryParams query;
  std::optional<std::string> body;  // sent as JSON ("Content-Type: application/json")
};

class Transport {
 public:
  // Connection timings of every request.
  static constexpr std::chrono::seconds kConnectTimeout{30};
  static constexpr std::chrono::seconds kTlsHandshakeTimeout{10};
  static constexpr std::chrono::seconds kKeepAlive{30};
  static constexpr std::chrono::seconds kIdleConnectionTimeout{90};
  static constexpr size_t kMaxIdleConnections = 100;
  // Largest reply body buffered; far above any catalog of this service's size.
  static constexpr size_t kMaxReplyBytes = size_t{16} << 20;
  // Bytes of a reply body quoted in an error text at most, before "... (truncated)".
  static constexpr size_t kErrorBodyShown = 1024;

  // Builds the transport; sends nothing. Fails only for a token that cannot travel in a header
  // (it holds a control character); the error does not show the token.
  static absl::StatusOr<std::unique_ptr<Transport>> New(const ConnectionConfig& config,
                                                        const Target& target,
                                                        ClientTlsMaterial tls);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Sends `request` with the namespace and partition parameters added, within `bounds`. Returns
  // the body of a 200 reply. Other statuses: "Unexpected response code: <status> (<trimmed
  // body>)", the body cut after kErrorBodyShown bytes with "... (truncated)". Transport
  // failures: `<METHOD> "<url>": <why>`, where <why> is libcurl's text, "request deadline
  // exceeded" (code DeadlineExceeded), "request cancelled" (Cancelled) or "reply exceeds the
  // limit of 16777216 bytes" (ResourceExhausted).
  absl::StatusOr<std::string> Do(const Request& request, const RequestBounds& bounds = {}) const;

  // Ends every request, those in flight included, once `deadline` has passed: such a request
  // fails with "request deadline exceeded". For a shutdown that must not wait on an agent that
  // stopped answering. May be called from any thread; a later call replaces the deadline.
  void SetDeadline(std::chrono::steady_clock::time_point deadline);

  // How many idle connections may wait for reuse: min(100, processors + 1).
  size_t MaxIdleConnections() const { return max_idle_; }
  // Handles (each with at most one open connection) waiting in the pool now.
  size_t IdleHandles() const;

 private:
  // One easy handle driven by a multi handle of its own, which keeps its connection.
  struct Handle {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
  };
  struct Idle {
    Handle handle;
    std::chrono::steady_clock::time_point since;
  };
  // How a run of the multi handle ended.
  enum class Ending { kDone, kDeadline, kCancelled };

  Transport(const ConnectionConfig& config, const Target& target, ClientTlsMaterial tls);
  // A pooled handle, or a new one; fails, naming the libcurl call, when one cannot be made.
  absl::StatusOr<Handle> Acquire() const;
  void Release(Handle handle) const;
  static void Destroy(Handle handle);
  // Sets every option of one request on a reset handle; `sink` receives the body.
  void Configure(CURL* handle, const Request& request, const std::string& url, void* sink,
                 char* error_buffer) const;
  // Drives the transfer added to `multi` until it ends or `bounds` (or SetDeadline) stop it.
  Ending Run(CURLM* multi, const RequestBounds& bounds) const;
  // The earlier of `bounds`' deadline and the one SetDeadline set.
  std::chrono::steady_clock::time_point Deadline(const RequestBounds& bounds) const;

  const Target target_;
  const ClientTlsMaterial tls_;
  std::string base_url_;    // "scheme://host[:port]"
  std::string connect_to_;  // libcurl CONNECT_TO entry when the TLS server name differs
  std::string proxy_;       // proxy for this target's scheme; empty: none
  std::string no_proxy_;
  bool insecure_ = false;
  QueryParams extra_query_;             // ns, partition
  curl_slist* headers_ = nullptr;       // token (when set) and "Expect:"
  curl_slist* json_headers_ = nullptr;  // the same plus the JSON content type
  curl_slist* connect_to_list_ = nullptr;
  size_t max_idle_;
  // steady_clock nanoseconds of the deadline; 0 for none.
  std::atomic<int64_t> deadline_ns_{0};
  // Every request in flight, so SetDeadline can wake them; never tripped.
  mutable Interrupt in_flight_;

  mutable std::mutex mu_;
  mutable std::vector<Idle> idle_;  // guarded by mu_; most recently used last
};

}  // namespace kms::consul

#endif  // KMS_PKG_CONSUL_TRANSPORT_H_
