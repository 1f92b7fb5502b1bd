// HTTP/1.1 requests to one Consul agent over libcurl: plain TCP, TLS, or a Unix socket.
//
// Threads: Do may be called from any number of threads at once. Each request runs on the
// calling thread with an easy handle of its own; finished handles wait in a small pool (at most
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
// 30 s, no deadline on a whole request until SetDeadline sets one for all. The token travels only
// in the "X-Consul-Token" header; it is never part of a URL or of an error text.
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
#include "pkg/consul/tls_material.h"

typedef void CURL;
struct curl_slist;

namespace kms::consul {

// Where requests go.
struct Target {
  std::string Scheme = "http";  // "http" or "https"
  std::string Address;          // "host:port" (TCP); ignored when UnixSocket is set
  std::string UnixSocket;       // path of the agent's Unix socket; empty for TCP
};

// One request. Path is already escaped.
struct Request {
  std::string_view Method;  // "GET" or "PUT"
  std::string Path;
  QueryParams Query;
  std::optional<std::string> Body;  // sent as JSON ("Content-Type: application/json")
};

class Transport {
 public:
  // Connection timings of every request.
  static constexpr std::chrono::seconds kConnectTimeout{30};
  static constexpr std::chrono::seconds kTLSHandshakeTimeout{10};
  static constexpr std::chrono::seconds kKeepAlive{30};
  static constexpr std::chrono::seconds kIdleConnectionTimeout{90};
  static constexpr size_t kMaxIdleConnections = 100;

  // Builds the transport; sends nothing. Fails only for a token that cannot travel in a header
  // (it holds a control character); the error does not show the token.
  static absl::StatusOr<std::unique_ptr<Transport>> New(const ConnectionConfig& config,
                                                        const Target& target, TLSMaterial tls);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Sends `request` with the namespace and partition parameters added. Returns the body of a
  // 200 reply. Other statuses: "Unexpected response code: <status> (<trimmed body>)"; transport
  // failures: `<METHOD> "<url>": <libcurl's text>`.
  absl::StatusOr<std::string> Do(const Request& request) const;

  // Ends every request, those in flight included, once `deadline` has passed (within about a
  // second): such a request fails with "request deadline exceeded". For a shutdown that must
  // not wait on an agent that stopped answering. May be called from any thread.
  void SetDeadline(std::chrono::steady_clock::time_point deadline);
  // True once the deadline set by SetDeadline has passed.
  bool PastDeadline() const;

  // How many idle connections may wait for reuse: min(100, processors + 1).
  size_t MaxIdleConnections() const { return max_idle_; }
  // Handles (each with at most one open connection) waiting in the pool now.
  size_t IdleHandles() const;

 private:
  struct Idle {
    CURL* handle;
    std::chrono::steady_clock::time_point since;
  };

  Transport(const ConnectionConfig& config, const Target& target, TLSMaterial tls);
  CURL* acquire() const;
  void release(CURL* handle) const;
  // Sets every option of one request on a reset handle.
  void configure(CURL* handle, const Request& request, const std::string& url, std::string* reply,
                 char* error_buffer) const;

  const Target target_;
  const TLSMaterial tls_;
  std::string baseURL_;    // "scheme://host[:port]"
  std::string connectTo_;  // libcurl CONNECT_TO entry when the TLS server name differs
  std::string proxy_;      // proxy for this target's scheme; empty: none
  std::string noProxy_;
  bool insecure_ = false;
  QueryParams extraQuery_;             // ns, partition
  curl_slist* headers_ = nullptr;      // token (when set) and "Expect:"
  curl_slist* jsonHeaders_ = nullptr;  // the same plus the JSON content type
  curl_slist* connectToList_ = nullptr;
  size_t max_idle_;
  // steady_clock nanoseconds of the deadline; 0 for none.
  std::atomic<int64_t> deadline_ns_{0};

  mutable std::mutex mu_;
  mutable std::vector<Idle> idle_;  // guarded by mu_; most recently used last
};

}  // namespace kms::consul

#endif  // KMS_PKG_CONSUL_TRANSPORT_H_
