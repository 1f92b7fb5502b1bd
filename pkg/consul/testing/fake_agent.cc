/*
 * Acts as an in-process HTTP agent for the client's tests. It listens on loopback TCP or a Unix
 * socket, optionally behind TLS, and serves each connection on its own thread. Every request is
 * recorded, then answered either from scripted rules or from two in-memory lists: the catalog
 * (instances_) and the agent's local services (local_). Both lists, the recorded requests and the
 * rules are guarded by mu_. changed_ is notified when requests arrive or the agent stops, which
 * WaitFor and held replies depend on. Stop shuts every socket, joins the accept thread and then
 * each connection thread.
 */
#include "pkg/consul/testing/fake_agent.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "nlohmann/json.hpp"
#include "pkg/text/percent.h"

namespace kms::consul::testing {
namespace {

using nlohmann::json;

// Header names are stored lowercased this way, so lookups such as "content-length" ignore the
// client's letter case.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Parses a request body that must hold a JSON object into `body`; false, with the text the
// agent answers 400 with in `error`, when it does not.
bool DecodeObject(const std::string& text, json& body, std::string& error) {
  // nlohmann throws on a syntax error; its message is prefixed the way the agent's own decode
  // failures read.
  try {
    body = json::parse(text);
  } catch (const json::exception& e) {
    error = std::string("Request decode failed: ") + e.what();
    return false;
  }
  if (!body.is_object()) {
    error = "Request decode failed: not an object";
    return false;
  }
  return true;
}

// Reason phrases for the status line; any status not listed gets "Status".
const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

bool WriteAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    // MSG_NOSIGNAL keeps a peer that has hung up from raising SIGPIPE on plain sockets. send may
    // write fewer bytes than asked, so the loop resumes at off.
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes written counts as a failure, so the loop cannot spin forever.
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Parses `Checks.ServiceID == <literal>`; nullopt for anything else.
std::optional<std::string> ParseFilter(const std::string& f) {
  // Accepts only one condition on Checks.ServiceID, with blanks, tabs or line feeds allowed around
  // its tokens. For example, the filter text "a\\b" in double quotes yields the value a\b.
  size_t i = 0;
  auto ws = [&] {
    while (i < f.size() && (f[i] == ' ' || f[i] == '\t' || f[i] == '\n')) ++i;
  };
  auto take = [&](std::string_view word) {
    if (f.compare(i, word.size(), word) != 0) return false;
    i += word.size();
    return true;
  };
  ws();
  if (!take("Checks.ServiceID")) return std::nullopt;
  ws();
  if (!take("==")) return std::nullopt;
  ws();
  if (i >= f.size()) return std::nullopt;
  std::string value;
  if (f[i] == '"') {
    // The first double quote after the opening one ends the literal, so an ID holding a quote can
    // be read back only from a backtick literal.
    size_t end = f.find('"', i + 1);  // a double quote always ends the string
    if (end == std::string::npos) return std::nullopt;
    const std::string raw = f.substr(i + 1, end - i - 1);
    for (size_t k = 0; k < raw.size(); ++k) {
      if (raw[k] != '\\') {
        value += raw[k];
        continue;
      }
      // Only a doubled backslash is accepted as an escape; any other backslash makes the filter
      // unsupported, which the caller answers with 400.
      if (k + 1 >= raw.size() || raw[k + 1] != '\\') return std::nullopt;  // unknown escape
      value += '\\';
      ++k;
    }
    i = end + 1;
  } else if (f[i] == '`') {
    size_t end = f.find('`', i + 1);
    if (end == std::string::npos) return std::nullopt;
    // Backtick literals are taken byte for byte, with no escapes.
    value = f.substr(i + 1, end - i - 1);
    i = end + 1;
  } else {
    return std::nullopt;
  }
  ws();
  // Any text after the literal, such as a second condition, is refused.
  if (i != f.size()) return std::nullopt;
  return value;
}

// A check with no service ID (the node's own check) gets an empty service name, empty tags and an
// empty type.
json CheckJson(const FakeInstance& in, const FakeCheck& c) {
  return {{"Node", in.node},
          {"CheckID", c.check_id},
          {"Name", c.name},
          {"Status", c.status},
          {"Notes", ""},
          {"Output", ""},
          {"ServiceID", c.service_id},
          {"ServiceName", c.service_id.empty() ? "" : in.name},
          {"ServiceTags", c.service_id.empty() ? json::array() : json(in.tags)},
          {"Type", c.service_id.empty() ? "" : "http"},
          {"Namespace", "default"},
          {"CreateIndex", 10},
          {"ModifyIndex", 10}};
}

}  // namespace

// Splits the query at each "&" and each pair at its first "=", then decodes both parts with
// PercentDecodeLenient. A pair without "=" gets an empty value. Because emplace never overwrites,
// a repeated name keeps its first value.
std::map<std::string, std::string> DecodeQuery(const std::string& raw) {
  std::map<std::string, std::string> out;
  size_t start = 0;
  // The raw.empty() guard makes an empty query give an empty map instead of one entry with an
  // empty name.
  while (start <= raw.size() && !raw.empty()) {
    size_t amp = raw.find('&', start);
    std::string pair =
        raw.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    size_t eq = pair.find('=');
    std::string name = text::PercentDecodeLenient(pair.substr(0, eq), true);
    std::string value =
        eq == std::string::npos ? "" : text::PercentDecodeLenient(pair.substr(eq + 1), true);
    out.emplace(name, value);
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return out;
}

// Binds first, then sets up TLS, then listens, closing the socket on each failure. For TCP, port 0
// lets the kernel choose a port, which getsockname reads back into port_. The accept thread starts
// only after listen_fd_ is set.
absl::StatusOr<std::unique_ptr<FakeAgent>> FakeAgent::Start(FakeAgentOptions options) {
  std::unique_ptr<FakeAgent> agent(new FakeAgent(std::move(options)));
  const FakeAgentOptions& o = agent->options_;
  int fd;
  if (!o.unix_socket.empty()) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path must also hold the terminating NUL, hence the >= test.
    if (o.unix_socket.size() >= sizeof(addr.sun_path)) {
      ::close(fd);
      return absl::InvalidArgumentError("unix socket path too long");
    }
    // Any file already at the path is unlinked before bind, so a socket left by an earlier run
    // does not block it.
    std::strcpy(addr.sun_path, o.unix_socket.c_str());
    ::unlink(o.unix_socket.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      ::close(fd);
      return absl::InternalError(std::string("bind: ") + std::strerror(errno));
    }
  } else {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      ::close(fd);
      return absl::InternalError(std::string("bind: ") + std::strerror(errno));
    }
    socklen_t len = sizeof(addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    agent->port_ = ntohs(addr.sin_port);
  }
  if (!o.tls_cert_pem.empty()) {
    if (absl::Status s = agent->SetUpTls(); !s.ok()) {
      ::close(fd);
      return s;
    }
  }
  if (::listen(fd, 64) != 0) {
    ::close(fd);
    return absl::InternalError(std::string("listen: ") + std::strerror(errno));
  }
  agent->listen_fd_ = fd;
  // The thread captures a raw pointer; the destructor's Stop joins it before the agent is freed.
  agent->accept_thread_ = std::thread([a = agent.get()] { a->AcceptLoop(); });
  return agent;
}

FakeAgent::~FakeAgent() {
  Stop();
  // The SSL_CTX is freed only after Stop has joined every connection thread that could still use
  // it.
  if (tls_ != nullptr) SSL_CTX_free(tls_);
}

// Reads the certificate and key from PEM text in memory and frees each BIO and parsed object once
// it is loaded into the context. With a client CA configured, the handshake demands a client
// certificate and verifies it against that CA.
absl::Status FakeAgent::SetUpTls() {
  tls_ = SSL_CTX_new(TLS_server_method());
  BIO* cert_in =
      BIO_new_mem_buf(options_.tls_cert_pem.data(), static_cast<int>(options_.tls_cert_pem.size()));
  X509* cert = PEM_read_bio_X509(cert_in, nullptr, nullptr, nullptr);
  BIO_free(cert_in);
  BIO* key_in =
      BIO_new_mem_buf(options_.tls_key_pem.data(), static_cast<int>(options_.tls_key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_in, nullptr, nullptr, nullptr);
  BIO_free(key_in);
  // The && chain never hands a null certificate or key to the context, and X509_free and
  // EVP_PKEY_free accept null.
  const bool ok = cert != nullptr && key != nullptr && SSL_CTX_use_certificate(tls_, cert) == 1 &&
                  SSL_CTX_use_PrivateKey(tls_, key) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) return absl::InvalidArgumentError("fake agent: bad TLS certificate or key");
  if (!options_.client_ca_pem.empty()) {
    BIO* ca_in = BIO_new_mem_buf(options_.client_ca_pem.data(),
                                 static_cast<int>(options_.client_ca_pem.size()));
    X509* ca = PEM_read_bio_X509(ca_in, nullptr, nullptr, nullptr);
    BIO_free(ca_in);
    if (ca == nullptr) return absl::InvalidArgumentError("fake agent: bad client CA");
    X509_STORE_add_cert(SSL_CTX_get_cert_store(tls_), ca);
    X509_free(ca);
    SSL_CTX_set_verify(tls_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  return absl::OkStatus();
}

// Shutting down the listening socket wakes accept4, and shutting down each connection socket wakes
// its reads, so every thread can be joined. The listening descriptor is closed only after the
// joins, so AcceptLoop never touches a descriptor number that has been reused.
void FakeAgent::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A call after a completed stop returns here: stopping_ is set and listen_fd_ is -1.
    if (stopping_ && listen_fd_ < 0) return;
    stopping_ = true;
    if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
    for (int fd : conn_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  changed_.notify_all();
  if (accept_thread_.joinable()) accept_thread_.join();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The connection threads are swapped out under the lock and joined without it, because each
    // one takes mu_ on its way out.
    threads.swap(conn_threads_);
  }
  for (auto& t : threads) t.join();
  std::lock_guard<std::mutex> lock(mu_);
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
  if (!options_.unix_socket.empty()) ::unlink(options_.unix_socket.c_str());
}

// Returns an address where nothing listens: an agent is started only to obtain a free port and
// stopped at once, so connecting there is refused as long as no other process takes the port.
absl::StatusOr<std::string> StoppedAgentAddress() {
  absl::StatusOr<std::unique_ptr<FakeAgent>> agent = FakeAgent::Start();
  if (!agent.ok()) return agent.status();
  const std::string address = (*agent)->address();
  (*agent)->Stop();
  return address;
}

std::string FakeAgent::address() const {
  if (!options_.unix_socket.empty()) return "unix://" + options_.unix_socket;
  return "127.0.0.1:" + std::to_string(port_);
}

void FakeAgent::AcceptLoop() {
  while (true) {
    // accept4 runs without mu_ held. The lock is taken after it returns, so a Stop that shut the
    // socket is seen as soon as accept4 fails or returns.
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) {
      // EINTR and ECONNABORTED are retried; any other error ends the loop.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    ++connections_;
    conn_fds_.push_back(fd);
    // conn_threads_ keeps each connection thread so that Stop can join it.
    conn_threads_.emplace_back([this, fd] { ServeConnection(fd); });
  }
}

// Handles requests one after another on a kept-alive connection: it parses the request line, the
// headers and a body of Content-Length bytes, then records and answers each request. The
// connection ends on a read or write failure, a close or hang reply, a TLS mismatch, a malformed
// request line or "Connection: close".
void FakeAgent::ServeConnection(int fd) {
  // A client that hangs up must not end the test process (SSL_write raises SIGPIPE).
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  // SIGPIPE is blocked for this thread only.
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  std::string buf;
  char chunk[4096];
  bool first = true;
  SSL* ssl = nullptr;
  std::string peer;
  // Appends one read's worth of bytes to buf; it returns false at end of stream or on error, over
  // TLS and plain alike.
  auto read_more = [&]() {
    if (ssl != nullptr) {
      int n = SSL_read(ssl, chunk, sizeof(chunk));
      if (n <= 0) return false;
      buf.append(chunk, static_cast<size_t>(n));
      return true;
    }
    ssize_t n;
    do {
      n = ::recv(fd, chunk, sizeof(chunk), 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    return true;
  };
  auto write = [&](const std::string& data) {
    // Over TLS, a write counts as success only when SSL_write reports every byte written.
    if (ssl == nullptr) return WriteAll(fd, data);
    return SSL_write(ssl, data.data(), static_cast<int>(data.size())) ==
           static_cast<int>(data.size());
  };
  // A connection given up before its first request is recorded as a request named `what`.
  auto record_refused = [&](const char* what) {
    RecordedRequest r;
    r.method = what;
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(r);
    changed_.notify_all();
  };
  if (tls_ != nullptr) {
    ssl = SSL_new(tls_);
    SSL_set_fd(ssl, fd);
    // A failed handshake is recorded under the method "TLS handshake failed". The error queue is
    // cleared so it cannot leak into later OpenSSL calls on this thread.
    if (SSL_accept(ssl) != 1) {
      ERR_clear_error();
      record_refused("TLS handshake failed");
      goto done;
    }
    // The common name of the client certificate, when one was presented, goes with each request as
    // peer_common_name.
    if (X509* cert = SSL_get1_peer_certificate(ssl)) {
      char cn[256] = {0};
      X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof(cn));
      peer = cn;
      X509_free(cert);
    }
  }
  while (true) {
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!read_more()) goto done;
      // On the plain listener, a first byte of 0x16 is taken as a TLS client and recorded as
      // "TLS", and the connection is dropped.
      if (first && ssl == nullptr && !buf.empty() && static_cast<unsigned char>(buf[0]) == 0x16) {
        record_refused("TLS");
        goto done;
      }
    }
    first = false;
    {
      RecordedRequest r;
      r.peer_common_name = peer;
      std::string head = buf.substr(0, end);
      buf.erase(0, end + 4);
      size_t line_end = head.find("\r\n");
      std::string line = head.substr(0, line_end);
      // The target lies between the first and the last blank of the request line. A line with
      // fewer than two blanks ends the connection without a reply.
      size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
      if (sp1 == std::string::npos || sp2 == sp1) goto done;
      r.method = line.substr(0, sp1);
      std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
      size_t q = target.find('?');
      r.path = target.substr(0, q);
      if (q != std::string::npos) r.raw_query = target.substr(q + 1);
      r.query = DecodeQuery(r.raw_query);
      // Header lines follow the request line. Each is split at its first colon, leading blanks are
      // dropped from the value, and a repeated header keeps its last value.
      size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
      while (pos < head.size()) {
        size_t next = head.find("\r\n", pos);
        std::string h =
            head.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
        size_t colon = h.find(':');
        if (colon != std::string::npos) {
          std::string value = h.substr(colon + 1);
          value.erase(0, value.find_first_not_of(' '));
          r.headers[Lower(h.substr(0, colon))] = value;
        }
        if (next == std::string::npos) break;
        pos = next + 2;
      }
      size_t length = 0;
      if (auto it = r.headers.find("content-length"); it != r.headers.end()) {
        // A missing or unparsable Content-Length reads as zero, so no body is read.
        length = std::strtoul(it->second.c_str(), nullptr, 10);
      }
      // The body may arrive after the head; bytes beyond length stay in buf as the start of the
      // next request.
      while (buf.size() < length) {
        if (!read_more()) goto done;
      }
      r.body = buf.substr(0, length);
      buf.erase(0, length);

      Reply reply = handle(r);
      // A close reply drops the connection without writing anything.
      if (reply.close) goto done;
      // A hang holds the request unanswered until ReleaseHangs or Stop, then closes the connection
      // without a reply.
      if (reply.hang) {
        std::unique_lock<std::mutex> lock(mu_);
        changed_.wait(lock, [this] { return stopping_ || released_; });
        goto done;
      }
      // X-Consul-Index carries index_, which each change to the fake's lists raises.
      std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + Reason(reply.status) +
                        "\r\nContent-Type: " +
                        (reply.status == 200 ? "application/json" : "text/plain; charset=utf-8") +
                        "\r\nVary: Accept-Encoding\r\nX-Consul-Default-Acl-Policy: allow\r\n"
                        "X-Consul-Effective-Consistency: leader\r\nX-Consul-Index: " +
                        std::to_string(index_.load()) +
                        "\r\nX-Consul-Knownleader: true\r\nX-Consul-Lastcontact: 0\r\n"
                        "Content-Length: " +
                        std::to_string(reply.body.size()) + "\r\n\r\n" + reply.body;
      if (!write(out)) goto done;
      if (auto it = r.headers.find("connection");
          it != r.headers.end() && Lower(it->second) == "close") {
        goto done;
      }
    }
  }
// Every exit path frees the SSL object, then removes the descriptor from conn_fds_ and closes it
// under mu_. Stop therefore never shuts a descriptor that is already closed.
done:
  if (ssl != nullptr) SSL_free(ssl);
  std::lock_guard<std::mutex> lock(mu_);
  conn_fds_.erase(std::remove(conn_fds_.begin(), conn_fds_.end(), fd), conn_fds_.end());
  ::close(fd);
}

// Records the request, wakes any waiters, applies the delay, then picks the newest matching rule.
// A scripted reply skips the token check; only unscripted requests are checked against
// required_token before routing.
FakeAgent::Reply FakeAgent::handle(const RecordedRequest& r) {
  std::function<void(const RecordedRequest&)> observer;
  std::optional<Reply> scripted;
  {
    std::unique_lock<std::mutex> lock(mu_);
    requests_.push_back(r);
    changed_.notify_all();
    if (delay_.count() > 0) {
      // If Stop arrives during the delay, the request gets a close reply: the connection drops
      // with no answer.
      if (changed_.wait_for(lock, delay_, [this] { return stopping_; }))
        return {0, "", false, true};
    }
    observer = observer_;
    // Rules are searched newest first, so a later Script overrides earlier ones. A rule matches on
    // exact method, path prefix and, when set, data centre. times of zero means used up, a
    // positive count goes down by one per use, and a negative count never runs out.
    for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
      if (it->method != r.method || r.path.rfind(it->path_prefix, 0) != 0) continue;
      if (!it->dc.empty() && DcOf(r) != it->dc) continue;
      if (it->reply.times == 0) continue;
      if (it->reply.times > 0) --it->reply.times;
      scripted = Reply{it->reply.status, it->reply.body, it->reply.hang, it->reply.close};
      break;
    }
  }
  changed_.notify_all();
  // The observer runs outside mu_, so it may call methods of the fake that take the lock.
  if (observer) observer(r);
  if (scripted) return *scripted;
  if (!options_.required_token.empty()) {
    auto it = r.headers.find("x-consul-token");
    if (it == r.headers.end() || it->second != options_.required_token) {
      return {403, "ACL not found"};
    }
  }
  return route(r);
}

std::string FakeAgent::DcOf(const RecordedRequest& r) const {
  auto it = r.query.find("dc");
  if (it != r.query.end() && !it->second.empty()) return it->second;
  // A request without a "dc" parameter concerns the first configured data centre, or "dc1" when
  // none is configured.
  return options_.datacenters.empty() ? "dc1" : options_.datacenters.front();
}

// Dispatches on exact paths, or on prefixes that must be followed by a non-empty remainder: the
// percent-decoded service name or ID. A known path with the wrong method gets 405; any other path
// gets 404.
FakeAgent::Reply FakeAgent::route(const RecordedRequest& r) {
  const std::string kCatalog = "/v1/catalog/service/";
  const std::string kHealth = "/v1/health/service/";
  auto is = [&](const std::string& path, bool prefix) {
    return prefix ? r.path.rfind(path, 0) == 0 && r.path.size() > path.size() : r.path == path;
  };
  auto method = [&](const char* want) -> std::optional<Reply> {
    if (r.method != want) return Reply{405, "method " + r.method + " not allowed"};
    return std::nullopt;
  };
  if (is("/v1/catalog/datacenters", false)) {
    if (auto bad = method("GET")) return *bad;
    return {200, json(options_.datacenters).dump()};
  }
  if (is(kCatalog, true)) {
    if (auto bad = method("GET")) return *bad;
    return HandleCatalogService(r, text::PercentDecodeLenient(r.path.substr(kCatalog.size())));
  }
  if (is(kHealth, true)) {
    if (auto bad = method("GET")) return *bad;
    return HandleHealthService(r, text::PercentDecodeLenient(r.path.substr(kHealth.size())));
  }
  if (is("/v1/agent/service/register", false)) {
    if (auto bad = method("PUT")) return *bad;
    return HandleRegisterService(r);
  }
  if (is("/v1/agent/services", false)) {
    if (auto bad = method("GET")) return *bad;
    return HandleAgentServices();
  }
  if (const std::string prefix = "/v1/agent/service/deregister/"; is(prefix, true)) {
    if (auto bad = method("PUT")) return *bad;
    return HandleAgentDeregister(text::PercentDecodeLenient(r.path.substr(prefix.size())));
  }
  if (is("/v1/catalog/deregister", false)) {
    if (auto bad = method("PUT")) return *bad;
    return deregister(r);
  }
  return {404, ""};
}

FakeAgent::Reply FakeAgent::HandleCatalogService(const RecordedRequest& r,
                                                 const std::string& name) {
  const std::string dc = DcOf(r);
  // A data centre that is not configured gets 500. With no data centres configured, even the
  // default "dc1" fails here.
  if (std::find(options_.datacenters.begin(), options_.datacenters.end(), dc) ==
      options_.datacenters.end()) {
    return {500, "No path to datacenter"};
  }
  // A "tag" parameter keeps only the instances carrying that tag.
  auto tag = r.query.find("tag");
  json out = json::array();
  std::lock_guard<std::mutex> lock(mu_);
  for (const FakeInstance& in : instances_) {
    if (in.name != name || in.datacenter != dc) continue;
    if (tag != r.query.end() &&
        std::find(in.tags.begin(), in.tags.end(), tag->second) == in.tags.end()) {
      continue;
    }
    // The node-level members are fixed values; only the Service* members and Node and Datacenter
    // come from the instance.
    out.push_back({{"ID", "7f3a1c52-0000-4000-8000-000000000001"},
                   {"Node", in.node},
                   {"Address", "127.0.0.1"},
                   {"Datacenter", in.datacenter},
                   {"TaggedAddresses", {{"lan", "127.0.0.1"}, {"wan", "127.0.0.1"}}},
                   {"NodeMeta", {{"consul-network-segment", ""}}},
                   {"ServiceKind", ""},
                   {"ServiceID", in.id},
                   {"ServiceName", in.name},
                   {"ServiceTags", in.tags},
                   {"ServiceAddress", in.address},
                   {"ServiceWeights", {{"Passing", 1}, {"Warning", 1}}},
                   {"ServiceMeta", in.meta},
                   {"ServicePort", in.port},
                   {"ServiceSocketPath", ""},
                   {"ServiceEnableTagOverride", false},
                   {"ServiceProxy", {{"Mode", ""}, {"MeshGateway", json::object()}}},
                   {"ServiceConnect", json::object()},
                   {"ServiceTaggedAddresses", json::object()},
                   {"CreateIndex", 10},
                   {"ModifyIndex", 10}});
  }
  return {200, out.dump()};
}

FakeAgent::Reply FakeAgent::HandleHealthService(const RecordedRequest& r, const std::string& name) {
  const std::string dc = DcOf(r);
  if (std::find(options_.datacenters.begin(), options_.datacenters.end(), dc) ==
      options_.datacenters.end()) {
    return {500, "No path to datacenter"};
  }
  std::optional<std::string> want;
  if (auto f = r.query.find("filter"); f != r.query.end()) {
    want = ParseFilter(f->second);
    // A filter of any other form is refused with 400.
    if (!want) return {400, "Failed to create boolean expression evaluator: unsupported filter"};
  }
  json out = json::array();
  std::lock_guard<std::mutex> lock(mu_);
  for (const FakeInstance& in : instances_) {
    // Instances with has_health_entry false are in the catalog but absent from health results.
    if (in.name != name || in.datacenter != dc || !in.has_health_entry) continue;
    // The node's own check comes first, as the agent lists it.
    std::vector<FakeCheck> checks = {{"serfHealth", "Serf Health Status", "passing", ""}};
    checks.insert(checks.end(), in.checks.begin(), in.checks.end());
    // An entry passes the filter when any of its checks has the wanted service ID, serfHealth
    // included. A filter for the empty ID therefore matches every entry, because serfHealth's
    // service ID is empty.
    if (want && std::none_of(checks.begin(), checks.end(),
                             [&](const FakeCheck& c) { return c.service_id == *want; })) {
      continue;
    }
    json jchecks = json::array();
    for (const FakeCheck& c : checks) jchecks.push_back(CheckJson(in, c));
    out.push_back({{"Node",
                    {{"ID", "7f3a1c52-0000-4000-8000-000000000001"},
                     {"Node", in.node},
                     {"Address", "127.0.0.1"},
                     {"Datacenter", in.datacenter},
                     {"TaggedAddresses", {{"lan", "127.0.0.1"}, {"wan", "127.0.0.1"}}},
                     {"Meta", {{"consul-network-segment", ""}}},
                     {"CreateIndex", 10},
                     {"ModifyIndex", 10}}},
                   {"Service",
                    {{"ID", in.id},
                     {"Service", in.name},
                     {"Tags", in.tags},
                     {"Address", in.address},
                     {"Meta", in.meta},
                     {"Port", in.port},
                     {"Weights", {{"Passing", 1}, {"Warning", 1}}},
                     {"EnableTagOverride", false},
                     {"CreateIndex", 10},
                     {"ModifyIndex", 10}}},
                   {"Checks", jchecks}});
  }
  return {200, out.dump()};
}

// Decodes the registration body. ID defaults to Name, and node and data centre come from the
// fake's own options. A member of the wrong type throws and becomes 400. A non-empty Check object
// adds one check named "service:<ID>", critical unless Status says otherwise. An HTTP or TCP check
// without an Interval is refused.
FakeAgent::Reply FakeAgent::HandleRegisterService(const RecordedRequest& r) {
  json body;
  if (std::string error; !DecodeObject(r.body, body, error)) return {400, error};
  FakeInstance in;
  in.node = options_.node;
  in.datacenter = options_.datacenters.empty() ? "dc1" : options_.datacenters.front();
  in.register_body = r.body;
  try {
    in.name = body.value("Name", "");
    in.id = body.value("ID", in.name);
    in.address = body.value("Address", "");
    in.port = body.value("Port", int64_t{0});
    if (body.contains("Tags") && !body["Tags"].is_null()) {
      in.tags = body["Tags"].get<std::vector<std::string>>();
    }
    if (body.contains("Meta") && !body["Meta"].is_null()) {
      in.meta = body["Meta"].get<std::map<std::string, std::string>>();
    }
    // The name is tested only after every member is read, so a type error in any member is
    // reported before a missing name.
    if (in.name.empty()) return {400, "Missing service name"};
    if (body.contains("Check") && body["Check"].is_object() && !body["Check"].empty()) {
      const json& c = body["Check"];
      if ((c.contains("HTTP") || c.contains("TCP")) && c.value("Interval", "").empty()) {
        return {400, "Invalid check: Interval must be > 0 for Script, HTTP, H2PING, or TCP checks"};
      }
      in.checks.push_back({"service:" + in.id, c.value("Name", "Service '" + in.name + "' check"),
                           c.value("Status", "critical"), in.id});
    }
  } catch (const json::exception& e) {
    return {400, std::string("Request decode failed: ") + e.what()};
  }
  std::lock_guard<std::mutex> lock(mu_);
  ++index_;
  // The agent keeps it, and syncs it to the catalog at once.
  for (std::vector<FakeInstance>* list : {&local_, &instances_}) {
    auto same = std::find_if(list->begin(), list->end(), [&](const FakeInstance& x) {
      return x.id == in.id && x.node == in.node;
    });
    if (same != list->end()) {
      *same = in;
    } else {
      list->push_back(in);
    }
  }
  return {200, ""};
}

// The reply is keyed by ID. nlohmann's default object sorts its keys, so services come out in ID
// order, and a duplicate ID keeps the last one.
FakeAgent::Reply FakeAgent::HandleAgentServices() {
  json out = json::object();
  std::lock_guard<std::mutex> lock(mu_);
  for (const FakeInstance& in : local_) {
    out[in.id] = {{"ID", in.id},
                  {"Service", in.name},
                  {"Tags", in.tags},
                  {"Meta", in.meta},
                  {"Port", in.port},
                  {"Address", in.address},
                  {"Weights", {{"Passing", 1}, {"Warning", 1}}},
                  {"EnableTagOverride", false},
                  {"Datacenter", in.datacenter}};
  }
  return {200, out.dump()};
}

// Only a service in local_ can be deregistered this way (404 otherwise); it then also leaves the
// catalog for its node.
FakeAgent::Reply FakeAgent::HandleAgentDeregister(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto held =
      std::find_if(local_.begin(), local_.end(), [&](const FakeInstance& x) { return x.id == id; });
  if (held == local_.end()) return {404, "Unknown service ID \"" + id + "\""};
  ++index_;
  const std::string node = held->node;
  local_.erase(held);
  // The agent deregisters it from the catalog as well.
  instances_.erase(
      std::remove_if(instances_.begin(), instances_.end(),
                     [&](const FakeInstance& x) { return x.node == node && x.id == id; }),
      instances_.end());
  return {200, ""};
}

// A node is required. Without a ServiceID every catalog instance of that node goes; otherwise only
// the matching one goes. Entries in local_ stay, so SyncAntiEntropy brings them back.
FakeAgent::Reply FakeAgent::deregister(const RecordedRequest& r) {
  json body;
  if (std::string error; !DecodeObject(r.body, body, error)) return {400, error};
  const std::string node = body.value("Node", "");
  const std::string id = body.value("ServiceID", "");
  if (node.empty()) return {400, "Must provide node"};
  std::lock_guard<std::mutex> lock(mu_);
  ++index_;
  instances_.erase(std::remove_if(instances_.begin(), instances_.end(),
                                  [&](const FakeInstance& x) {
                                    return x.node == node && (id.empty() || x.id == id);
                                  }),
                   instances_.end());
  return {200, "true"};
}

// A held instance takes the fake's node and goes into both lists; any other instance goes only
// into the catalog, under the node it carries.
void FakeAgent::AddInstance(FakeInstance instance, bool held_by_agent) {
  std::lock_guard<std::mutex> lock(mu_);
  if (held_by_agent) {
    instance.node = options_.node;
    local_.push_back(instance);
  }
  instances_.push_back(std::move(instance));
}

// Removes the ID from both lists and reports whether the catalog had it.
bool FakeAgent::RemoveInstance(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto before = instances_.size();
  auto same = [&](const FakeInstance& x) { return x.id == id; };
  instances_.erase(std::remove_if(instances_.begin(), instances_.end(), same), instances_.end());
  local_.erase(std::remove_if(local_.begin(), local_.end(), same), local_.end());
  return instances_.size() != before;
}

std::vector<FakeInstance> FakeAgent::Instances() const {
  std::lock_guard<std::mutex> lock(mu_);
  return instances_;
}

std::vector<FakeInstance> FakeAgent::LocalServices() const {
  std::lock_guard<std::mutex> lock(mu_);
  return local_;
}

// Catalog entries of the fake's node that the agent does not hold are dropped, and held services
// missing from the catalog are added back.
void FakeAgent::SyncAntiEntropy() {
  std::lock_guard<std::mutex> lock(mu_);
  auto held = [this](const FakeInstance& x) {
    return std::any_of(local_.begin(), local_.end(),
                       [&](const FakeInstance& l) { return l.id == x.id && l.node == x.node; });
  };
  instances_.erase(
      std::remove_if(instances_.begin(), instances_.end(),
                     [&](const FakeInstance& x) { return x.node == options_.node && !held(x); }),
      instances_.end());
  for (const FakeInstance& l : local_) {
    const bool listed =
        std::any_of(instances_.begin(), instances_.end(),
                    [&](const FakeInstance& x) { return x.id == l.id && x.node == l.node; });
    if (!listed) instances_.push_back(l);
  }
  ++index_;
}

// Rules are appended; handle searches them newest first.
void FakeAgent::Script(const std::string& method, const std::string& path_prefix,
                       ScriptedReply reply, const std::string& dc) {
  std::lock_guard<std::mutex> lock(mu_);
  rules_.push_back({method, path_prefix, dc, std::move(reply)});
}

void FakeAgent::ClearScripts() {
  std::lock_guard<std::mutex> lock(mu_);
  rules_.clear();
}

void FakeAgent::SetDelay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(mu_);
  delay_ = delay;
}

// released_ is never reset, so any hang after this call also ends at once.
void FakeAgent::ReleaseHangs() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
  }
  changed_.notify_all();
}

std::vector<RecordedRequest> FakeAgent::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

void FakeAgent::ClearRequests() {
  std::lock_guard<std::mutex> lock(mu_);
  requests_.clear();
}

int FakeAgent::Connections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return connections_;
}

// done is evaluated against the recorded requests each time changed_ is notified. The result is
// true when done held before the timeout ran out.
bool FakeAgent::WaitFor(const std::function<bool(const std::vector<RecordedRequest>&)>& done,
                        std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return done(requests_); });
}

void FakeAgent::OnRequest(std::function<void(const RecordedRequest&)> observer) {
  std::lock_guard<std::mutex> lock(mu_);
  observer_ = std::move(observer);
}

}  // namespace kms::consul::testing
