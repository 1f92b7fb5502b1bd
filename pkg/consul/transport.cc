#include "pkg/consul/transport.h"

#include <curl/curl.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <thread>
#include <utility>

#include "absl/strings/ascii.h"

namespace kms::consul {
namespace {

std::once_flag curlInit;

size_t appendReply(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// Host and port of "host:port" or "[v6]:port"; the port is empty when none is given.
std::pair<std::string, std::string> splitHostPort(const std::string& address) {
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find(']');
    if (close != std::string::npos) {
      std::string port;
      if (close + 1 < address.size() && address[close + 1] == ':') port = address.substr(close + 2);
      return {address.substr(0, close + 1), port};
    }
  }
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return {address, ""};
  if (address.find(':') != colon) return {"[" + address + "]", ""};  // a bare IPv6 address
  return {address.substr(0, colon), address.substr(colon + 1)};
}

// libcurl's progress callback, called about once a second even on an idle transfer: a non-zero
// return aborts the request.
int abortPastDeadline(void* transport, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const Transport*>(transport)->PastDeadline() ? 1 : 0;
}

bool validHeaderValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(),
                      [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; });
}

// Keeps SIGPIPE from ending the process while a request runs on this thread: OpenSSL writes to
// a connection the agent has closed without MSG_NOSIGNAL, and libcurl leaves signals alone
// (CURLOPT_NOSIGNAL) because changing their disposition is not thread-safe. The signal is
// blocked in this thread only and one it raised is discarded.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeGuard() {
    sigset_t pending;
    sigpending(&pending);
    if (!wasPending_ && sigismember(&pending, SIGPIPE) == 1) {
      const timespec zero = {0, 0};
      sigtimedwait(&pipe_, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool wasPending_ = false;
};

curl_blob blob(const std::string& text) {
  return curl_blob{const_cast<char*>(text.data()), text.size(), CURL_BLOB_NOCOPY};
}

}  // namespace

absl::StatusOr<std::unique_ptr<Transport>> Transport::New(const ConnectionConfig& config,
                                                          const Target& target, TLSMaterial tls) {
  if (!validHeaderValue(config.Token)) {
    return absl::InvalidArgumentError(
        "invalid X-Consul-Token header value: the token holds a control character");
  }
  std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return std::unique_ptr<Transport>(new Transport(config, target, std::move(tls)));
}

Transport::Transport(const ConnectionConfig& config, const Target& target, TLSMaterial tls)
    : target_(target),
      tls_(std::move(tls)),
      insecure_(config.TLS.InsecureSkipVerify),
      max_idle_(std::min<size_t>(kMaxIdleConnections, std::thread::hardware_concurrency() + 1)) {
  if (!target_.UnixSocket.empty()) {
    // The host part only names the request; the socket is the destination.
    baseURL_ = target_.Scheme + "://localhost";
  } else {
    auto [host, port] = splitHostPort(target_.Address);
    std::string urlHost = host;
    if (target_.Scheme == "https" && !config.TLS.ServerName.empty()) {
      // The URL names the expected server (SNI and verification); the socket goes to the
      // configured address.
      urlHost = config.TLS.ServerName;
      connectTo_ = "::" + host + ":" + port;
      connectToList_ = curl_slist_append(nullptr, connectTo_.c_str());
    }
    baseURL_ = target_.Scheme + "://" + urlHost + (port.empty() ? "" : ":" + port);
    proxy_ = target_.Scheme == "https" ? config.Proxy.HTTPSProxy : config.Proxy.HTTPProxy;
    // The agent is usually local: loopback never goes through a proxy.
    noProxy_ = config.Proxy.NoProxy;
    if (!noProxy_.empty()) noProxy_ += ",";
    noProxy_ += "localhost,127.0.0.0/8,::1";
  }
  if (!config.Namespace.empty()) extraQuery_["ns"] = config.Namespace;
  if (!config.Partition.empty()) extraQuery_["partition"] = config.Partition;

  // No "Expect: 100-continue" round trip before larger bodies.
  headers_ = curl_slist_append(nullptr, "Expect:");
  if (!config.Token.empty()) {
    headers_ = curl_slist_append(headers_, ("X-Consul-Token: " + config.Token).c_str());
  }
  for (curl_slist* h = headers_; h != nullptr; h = h->next) {
    jsonHeaders_ = curl_slist_append(jsonHeaders_, h->data);
  }
  jsonHeaders_ = curl_slist_append(jsonHeaders_, "Content-Type: application/json");
}

Transport::~Transport() {
  for (const Idle& i : idle_) curl_easy_cleanup(i.handle);
  curl_slist_free_all(headers_);
  curl_slist_free_all(jsonHeaders_);
  curl_slist_free_all(connectToList_);
}

size_t Transport::IdleHandles() const {
  std::lock_guard<std::mutex> lock(mu_);
  return idle_.size();
}

CURL* Transport::acquire() const {
  const auto now = std::chrono::steady_clock::now();
  std::vector<CURL*> stale;
  CURL* handle = nullptr;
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
  for (CURL* h : stale) curl_easy_cleanup(h);
  if (handle == nullptr) handle = curl_easy_init();
  return handle;
}

void Transport::release(CURL* handle) const {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (idle_.size() < max_idle_) {
      idle_.push_back({handle, std::chrono::steady_clock::now()});
      return;
    }
  }
  curl_easy_cleanup(handle);
}

void Transport::configure(CURL* h, const Request& request, const std::string& url,
                          std::string* reply, char* error_buffer) const {
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, appendReply);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, reply);
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 1L);
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(kIdleConnectionTimeout.count()));
  // libcurl's connect timeout covers the TLS handshake as well.
  auto connect = kConnectTimeout +
                 (target_.Scheme == "https" ? kTLSHandshakeTimeout : std::chrono::seconds(0));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(connect).count()));
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, abortPastDeadline);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, static_cast<long>(kKeepAlive.count()));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, static_cast<long>(kKeepAlive.count()));
  if (!target_.UnixSocket.empty()) {
    curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, target_.UnixSocket.c_str());
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_PROXY, "");
  } else {
    // Set explicitly, so libcurl's own reading of the environment never applies.
    curl_easy_setopt(h, CURLOPT_PROXY, proxy_.c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, noProxy_.c_str());
  }
  if (connectToList_ != nullptr) curl_easy_setopt(h, CURLOPT_CONNECT_TO, connectToList_);
  if (target_.Scheme == "https") {
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, insecure_ ? 0L : 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, insecure_ ? 0L : 2L);
    if (!tls_.CAPEM.empty()) {
      curl_blob ca = blob(tls_.CAPEM);
      curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &ca);
    }
    if (!tls_.CertPEM.empty()) {
      curl_blob cert = blob(tls_.CertPEM);
      curl_blob key = blob(tls_.KeyPEM);
      curl_easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM");
      curl_easy_setopt(h, CURLOPT_SSLCERT_BLOB, &cert);
      curl_easy_setopt(h, CURLOPT_SSLKEYTYPE, "PEM");
      curl_easy_setopt(h, CURLOPT_SSLKEY_BLOB, &key);
    }
  }
  if (request.Body) {
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, jsonHeaders_);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.Body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.Body->data());
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, std::string(request.Method).c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers_);
    if (request.Method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, std::string(request.Method).c_str());
    }
  }
}

void Transport::SetDeadline(std::chrono::steady_clock::time_point deadline) {
  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
  deadline_ns_.store(std::max<int64_t>(ns, 1), std::memory_order_relaxed);
}

bool Transport::PastDeadline() const {
  const int64_t deadline = deadline_ns_.load(std::memory_order_relaxed);
  if (deadline == 0) return false;
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  return now >= deadline;
}

absl::StatusOr<std::string> Transport::Do(const Request& request) const {
  QueryParams query = request.Query;
  query.insert(extraQuery_.begin(), extraQuery_.end());
  std::string url = baseURL_ + request.Path;
  if (std::string encoded = EncodeQuery(query); !encoded.empty()) url += "?" + encoded;

  CURL* h = acquire();
  if (h == nullptr) return absl::ResourceExhaustedError("curl_easy_init failed");
  curl_easy_reset(h);
  std::string reply;
  char error_buffer[CURL_ERROR_SIZE] = {0};
  configure(h, request, url, &reply, error_buffer);
  CURLcode rc;
  {
    SigpipeGuard guard;
    rc = curl_easy_perform(h);
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // The handle keeps no pointer into this frame past the next reset.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  release(h);

  if (rc != CURLE_OK) {
    std::string why = rc == CURLE_ABORTED_BY_CALLBACK ? "request deadline exceeded"
                      : error_buffer[0] != '\0'       ? error_buffer
                                                      : curl_easy_strerror(rc);
    return absl::UnavailableError(std::string(request.Method) + " \"" + url + "\": " + why);
  }
  if (status != 200) {
    return absl::UnknownError("Unexpected response code: " + std::to_string(status) + " (" +
                              std::string(absl::StripAsciiWhitespace(reply)) + ")");
  }
  return reply;
}

}  // namespace kms::consul
