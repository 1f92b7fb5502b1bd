#include "pkg/consul/transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <thread>
#include <utility>

#include "absl/strings/ascii.h"
#include "pkg/net/address.h"
#include "pkg/signals/sigpipe_guard.h"
#include "pkg/text/utf8.h"

namespace kms::consul {
namespace {

std::once_flag curl_init;

// Where a reply body goes: at most `limit` bytes are kept; more ends the transfer.
struct ReplySink {
  std::string body;
  size_t limit;
  bool overflowed = false;
};

size_t AppendReply(char* data, size_t size, size_t count, void* target) {
  auto* sink = static_cast<ReplySink*>(target);
  const size_t n = size * count;
  if (n > sink->limit - sink->body.size()) {
    sink->overflowed = true;
    return 0;  // libcurl ends the transfer with a write error
  }
  sink->body.append(data, n);
  return n;
}

// The body as an error text quotes it: without surrounding white space, and cut after `shown`
// bytes (not inside a UTF-8 sequence) with a marker.
std::string QuotedBody(const std::string& reply, size_t shown) {
  const absl::string_view body = absl::StripAsciiWhitespace(reply);
  if (body.size() <= shown) return std::string(body);
  return std::string(text::CutUtf8(std::string_view(body.data(), body.size()), shown)) +
         "... (truncated)";
}

bool ValidHeaderValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(),
                      [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; });
}

curl_blob Blob(std::string_view text) {
  return curl_blob{const_cast<char*>(text.data()), text.size(), CURL_BLOB_NOCOPY};
}

}  // namespace

absl::StatusOr<std::unique_ptr<Transport>> Transport::New(const ConnectionConfig& config,
                                                          const Target& target,
                                                          ClientTlsMaterial tls) {
  if (!ValidHeaderValue(config.token)) {
    return absl::InvalidArgumentError(
        "invalid X-Consul-Token header value: the token holds a control character");
  }
  std::call_once(curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return std::unique_ptr<Transport>(new Transport(config, target, std::move(tls)));
}

Transport::Transport(const ConnectionConfig& config, const Target& target, ClientTlsMaterial tls)
    : target_(target),
      tls_(std::move(tls)),
      insecure_(config.tls.insecure_skip_verify),
      max_idle_(std::min<size_t>(kMaxIdleConnections, std::thread::hardware_concurrency() + 1)) {
  if (!target_.unix_socket.empty()) {
    // The host part only names the request; the socket is the destination.
    base_url_ = target_.scheme + "://localhost";
  } else {
    // The agent's port may be left out (the URL's scheme gives it then).
    const net::HostPort split = net::SplitHostOptionalPort(target_.address);
    const std::string host = net::BracketHost(split.host);
    const std::string port(split.port);
    std::string url_host = host;
    if (target_.scheme == "https" && !config.tls.server_name.empty()) {
      // The URL names the expected server (SNI and verification); the socket goes to the
      // configured address.
      url_host = config.tls.server_name;
      connect_to_ = "::" + host + ":" + port;
      connect_to_list_ = curl_slist_append(nullptr, connect_to_.c_str());
    }
    base_url_ = target_.scheme + "://" + url_host + (port.empty() ? "" : ":" + port);
    proxy_ = target_.scheme == "https" ? config.proxy.https_proxy : config.proxy.http_proxy;
    // The agent is usually local: loopback never goes through a proxy.
    no_proxy_ = config.proxy.no_proxy;
    if (!no_proxy_.empty()) no_proxy_ += ",";
    no_proxy_ += "localhost,127.0.0.0/8,::1";
  }
  if (!config.namespace_name.empty()) extra_query_["ns"] = config.namespace_name;
  if (!config.partition.empty()) extra_query_["partition"] = config.partition;

  // No "Expect: 100-continue" round trip before larger bodies.
  headers_ = curl_slist_append(nullptr, "Expect:");
  if (!config.token.empty()) {
    headers_ = curl_slist_append(headers_, ("X-Consul-Token: " + config.token).c_str());
  }
  for (curl_slist* h = headers_; h != nullptr; h = h->next) {
    json_headers_ = curl_slist_append(json_headers_, h->data);
  }
  json_headers_ = curl_slist_append(json_headers_, "Content-Type: application/json");
}

Transport::~Transport() {
  for (const Idle& i : idle_) Destroy(i.handle);
  curl_slist_free_all(headers_);
  curl_slist_free_all(json_headers_);
  curl_slist_free_all(connect_to_list_);
}

size_t Transport::IdleHandles() const {
  std::lock_guard<std::mutex> lock(mu_);
  return idle_.size();
}

absl::StatusOr<Transport::Handle> Transport::Acquire() const {
  const auto now = std::chrono::steady_clock::now();
  std::vector<Handle> stale;
  Handle handle;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Handles idle too long close their connections; the oldest sit at the front.
    auto fresh = std::find_if(idle_.begin(), idle_.end(), [&](const Idle& i) {
      return now - i.since <= kIdleConnectionTimeout;
    });
    for (auto it = idle_.begin(); it != fresh; ++it) stale.push_back(it->handle);
    idle_.erase(idle_.begin(), fresh);
    if (!idle_.empty()) {
      handle = idle_.back().handle;
      idle_.pop_back();
    }
  }
  for (Handle h : stale) Destroy(h);
  if (handle.multi == nullptr) {
    handle.multi = curl_multi_init();
    handle.easy = curl_easy_init();
    if (handle.multi == nullptr || handle.easy == nullptr) {
      const bool multi_failed = handle.multi == nullptr;
      Destroy(handle);
      return absl::ResourceExhaustedError(multi_failed ? "curl_multi_init failed"
                                                       : "curl_easy_init failed");
    }
    // The multi handle holds the connection between requests: one at most.
    curl_multi_setopt(handle.multi, CURLMOPT_MAXCONNECTS, 1L);
  }
  return handle;
}

void Transport::Release(Handle handle) const {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (idle_.size() < max_idle_) {
      idle_.push_back({handle, std::chrono::steady_clock::now()});
      return;
    }
  }
  Destroy(handle);
}

void Transport::Destroy(Handle handle) {
  if (handle.easy != nullptr) curl_easy_cleanup(handle.easy);
  if (handle.multi != nullptr) curl_multi_cleanup(handle.multi);
}

void Transport::Configure(CURL* h, const Request& request, const std::string& url, void* sink,
                          char* error_buffer) const {
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, AppendReply);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, sink);
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(kIdleConnectionTimeout.count()));
  // libcurl's connect timeout covers the TLS handshake as well.
  auto connect = kConnectTimeout +
                 (target_.scheme == "https" ? kTlsHandshakeTimeout : std::chrono::seconds(0));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(connect).count()));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, static_cast<long>(kKeepAlive.count()));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, static_cast<long>(kKeepAlive.count()));
  if (!target_.unix_socket.empty()) {
    curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, target_.unix_socket.c_str());
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_PROXY, "");
  } else {
    // Set explicitly, so libcurl's own reading of the environment never applies.
    curl_easy_setopt(h, CURLOPT_PROXY, proxy_.c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy_.c_str());
  }
  if (connect_to_list_ != nullptr) curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to_list_);
  if (target_.scheme == "https") {
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, insecure_ ? 0L : 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, insecure_ ? 0L : 2L);
    if (!tls_.ca_pem.empty()) {
      curl_blob ca = Blob(tls_.ca_pem);
      curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &ca);
    }
    if (!tls_.cert_pem.empty()) {
      curl_blob cert = Blob(tls_.cert_pem);
      curl_blob key = Blob({tls_.key_pem.data(), tls_.key_pem.size()});
      curl_easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM");
      curl_easy_setopt(h, CURLOPT_SSLCERT_BLOB, &cert);
      curl_easy_setopt(h, CURLOPT_SSLKEYTYPE, "PEM");
      curl_easy_setopt(h, CURLOPT_SSLKEY_BLOB, &key);
    }
  }
  if (request.body) {
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, json_headers_);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, std::string(request.method).c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers_);
    if (request.method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, std::string(request.method).c_str());
    }
  }
}

void Transport::SetDeadline(std::chrono::steady_clock::time_point deadline) {
  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
  deadline_ns_.store(std::max<int64_t>(ns, 1), std::memory_order_relaxed);
  in_flight_.WakeAll();
}

std::chrono::steady_clock::time_point Transport::Deadline(const RequestBounds& bounds) const {
  const int64_t ns = deadline_ns_.load(std::memory_order_relaxed);
  if (ns == 0) return bounds.deadline;
  return std::min(bounds.deadline,
                  std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns)));
}

Transport::Ending Transport::Run(CURLM* multi, const RequestBounds& bounds) const {
  // The longest single wait; only a safety net, since every change of the bounds wakes it.
  constexpr std::chrono::milliseconds kLongestWait{1000};
  while (true) {
    int running = 0;
    // A failing multi handle ends the run; Do finds no result for the transfer and says so.
    if (curl_multi_perform(multi, &running) != CURLM_OK || running == 0) return Ending::kDone;
    if (bounds.stop != nullptr && bounds.stop->Tripped()) return Ending::kCancelled;
    const auto now = std::chrono::steady_clock::now();
    const auto until = Deadline(bounds);
    if (now >= until) return Ending::kDeadline;
    auto wait = kLongestWait;
    if (until - now < wait) {
      // Rounded up, so the wait never ends just before the deadline and spins.
      wait = std::chrono::ceil<std::chrono::milliseconds>(until - now);
    }
    if (curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr) != CURLM_OK) {
      return Ending::kDone;
    }
  }
}

absl::StatusOr<std::string> Transport::Do(const Request& request,
                                          const RequestBounds& bounds) const {
  QueryParams query = request.query;
  query.insert(extra_query_.begin(), extra_query_.end());
  std::string url = base_url_ + request.path;
  if (std::string encoded = EncodeQuery(query); !encoded.empty()) url += "?" + encoded;
  const auto failure = [&](absl::StatusCode code, std::string_view why) {
    return absl::Status(code,
                        std::string(request.method) + " \"" + url + "\": " + std::string(why));
  };
  constexpr std::string_view kCancelled = "request cancelled";
  constexpr std::string_view kDeadline = "request deadline exceeded";
  if (bounds.stop != nullptr && bounds.stop->Tripped()) {
    return failure(absl::StatusCode::kCancelled, kCancelled);
  }
  if (std::chrono::steady_clock::now() >= Deadline(bounds)) {
    return failure(absl::StatusCode::kDeadlineExceeded, kDeadline);
  }

  ReplySink sink{std::string(), kMaxReplyBytes, false};
  char error_buffer[CURL_ERROR_SIZE] = {0};
  Ending ending = Ending::kCancelled;
  CURLcode rc = CURLE_OK;
  bool finished = false;  // libcurl reported the transfer's result
  long status = 0;
  {
    // Closing a pooled TLS connection writes too, so the guard spans the handle's whole use.
    signals::SigpipeGuard guard;
    absl::StatusOr<Handle> acquired = Acquire();
    if (!acquired.ok()) return acquired.status();
    const Handle h = *acquired;
    curl_easy_reset(h.easy);
    Configure(h.easy, request, url, &sink, error_buffer);
    if (curl_multi_add_handle(h.multi, h.easy) != CURLM_OK) {
      Destroy(h);
      return absl::ResourceExhaustedError("curl_multi_add_handle failed");
    }
    in_flight_.Enter(h.multi);
    if (bounds.stop == nullptr || bounds.stop->Enter(h.multi)) {
      ending = Run(h.multi, bounds);
      if (bounds.stop != nullptr) bounds.stop->Leave(h.multi);
    }
    in_flight_.Leave(h.multi);
    if (ending == Ending::kDone) {
      int queued = 0;
      while (CURLMsg* m = curl_multi_info_read(h.multi, &queued)) {
        if (m->msg == CURLMSG_DONE && m->easy_handle == h.easy) {
          rc = m->data.result;
          finished = true;
        }
      }
    }
    curl_easy_getinfo(h.easy, CURLINFO_RESPONSE_CODE, &status);
    // Removing an unfinished transfer closes its connection, so no half-read reply is reused.
    curl_multi_remove_handle(h.multi, h.easy);
    // The handle keeps no pointer into this frame past the next reset.
    curl_easy_setopt(h.easy, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(h.easy, CURLOPT_WRITEDATA, nullptr);
    Release(h);
  }

  if (ending == Ending::kCancelled) return failure(absl::StatusCode::kCancelled, kCancelled);
  if (ending == Ending::kDeadline) return failure(absl::StatusCode::kDeadlineExceeded, kDeadline);
  if (!finished) return failure(absl::StatusCode::kInternal, "transfer ended without a result");
  if (sink.overflowed && status != 0 && status != 200) {
    // An error reply too long to keep still shows its status and its beginning.
    rc = CURLE_OK;
  }
  if (rc != CURLE_OK) {
    if (sink.overflowed) {
      return failure(absl::StatusCode::kResourceExhausted,
                     "reply exceeds the limit of " + std::to_string(kMaxReplyBytes) + " bytes");
    }
    return failure(absl::StatusCode::kUnavailable,
                   error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(rc));
  }
  if (status != 200) {
    return absl::UnknownError("Unexpected response code: " + std::to_string(status) + " (" +
                              QuotedBody(sink.body, kErrorBodyShown) + ")");
  }
  return std::move(sink.body);
}

}  // namespace kms::consul
