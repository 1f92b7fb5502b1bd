/*
 * An HTTP/1.1 server engine built on Boost.Asio and Beast: a route table with middleware wrapping,
 * a buffered Response, one Session per connection, and the listen and accept loop. Listen resolves
 * the address, opens a nonblocking socket and hands it to the acceptor. Serve then accepts each
 * connection on its own strand and runs the io_context on the configured number of threads until
 * Stop or a fatal accept error. A Session parses only the method, target, version and Expect
 * header, builds a Context, and lets Engine::Handle choose a wrapped handler by exact path and
 * then method. It then writes the Response, which Serialize formats by hand. Add, Use and
 * SetNotFoundHandler rebuild the wrapped handlers that Handle reads from session threads without a
 * lock, so they belong before Serve.
 */
#include "internal/app/http/engine.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <limits>
#include <thread>

#include "absl/strings/cord.h"
#include "fmt/format.h"
#include "pkg/errors/errors.h"
#include "pkg/net/accept_errors.h"

namespace kms::app::http {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

// Payload key under which NewHTTPError stores the status as decimal text; HTTPErrorCode reads it
// back.
constexpr char kHTTPCodePayload[] = "kms.app.http/code";
// Idle time before the first TCP keep-alive probe on an accepted connection.
constexpr int kKeepAliveIdleSeconds = 180;
// Read size while draining input before a close.
constexpr size_t kDrainScratchBytes = 8192;
// After a reply that ends the connection, unread input is drained up to this much so the
// close does not turn into a reset that destroys the reply in flight.
constexpr size_t kLingerDrainBytes = 256 * 1024;

// Converts without copying; the view stays valid only as long as Beast's buffer.
std::string_view ToStd(beast::string_view s) { return {s.data(), s.size()}; }

// Beast names unknown codes "<unknown-status>"; those get an empty phrase instead, so 599 yields
// the status line "HTTP/1.1 599 ".
std::string ReasonPhrase(int code) {
  const beast::string_view r = bhttp::obsolete_reason(static_cast<bhttp::status>(code));
  if (r == "<unknown-status>") return "";
  return std::string(r.data(), r.size());
}

// 1xx, 204 and 304 carry no body: Write drops bytes for them, and Serialize omits both
// Content-Length and the body.
bool BodyAllowedForStatus(int code) {
  return !((code >= 100 && code < 200) || code == 204 || code == 304);
}

// Folds ASCII case byte by byte; the unsigned char cast keeps std::tolower defined for bytes above
// 127.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// IMF-fixdate, built by hand so the process locale cannot change it.
std::string HTTPDate(std::time_t now) {
  // Indexed by tm_wday, where 0 is Sunday, and by tm_mon, where 0 is January.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  struct tm tm {};
  gmtime_r(&now, &tm);
  // For example, time 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// A reply of the HTTP layer itself, for requests it rejects before routing. Always closes.
std::string PlainErrorReply(int code) {
  // For example, 431 gives "431 Request Header Fields Too Large", used both after the version and
  // as the body.
  const std::string text = fmt::format("{} {}", code, ReasonPhrase(code));
  // There is no Content-Length, so the body ends with the connection close that the Connection
  // header announces.
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}", text,
      text);
}

// head drops the body but keeps the length; version is Beast's encoding, 10 or 11.
std::string Serialize(const Response& res, bool head, bool keep_alive, unsigned version) {
  const int code = res.status();
  std::string out;
  out.reserve(160 + res.body().size());
  fmt::format_to(std::back_inserter(out), "HTTP/1.1 {} {}\r\n", code, ReasonPhrase(code));
  // Headers go out in insertion order, with names spelled as they were set.
  for (const auto& [name, value] : res.headers()) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  // A Date set by the handler is kept; otherwise the cached one is added.
  if (res.Header("Date").empty()) {
    // Formatted once per second per thread: every reply carries it.
    thread_local std::time_t cached_at = -1;
    thread_local std::string cached;
    const std::time_t now = std::time(nullptr);
    // The date is reformatted only when the second changes, so replies within one second reuse the
    // same text.
    if (now != cached_at) {
      cached = HTTPDate(now);
      cached_at = now;
    }
    out += "Date: ";
    out += cached;
    out += "\r\n";
  }
  const bool body_allowed = BodyAllowedForStatus(code);
  // A HEAD reply announces the length a GET would get; with nothing written it announces none.
  if (body_allowed && res.Header("Content-Length").empty() && (!head || !res.body().empty())) {
    fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n", res.body().size());
  }
  // Connection is written only when it differs from the version's default: 1.1 keeps the
  // connection alive unless told otherwise, and 1.0 closes unless told otherwise.
  if (!keep_alive && version >= 11) out += "Connection: close\r\n";
  if (keep_alive && version < 11) out += "Connection: keep-alive\r\n";
  out += "\r\n";
  // A HEAD reply carries headers only, even when the handler wrote a body.
  if (body_allowed && !head) out += res.body();
  return out;
}

// Only system-category codes hold a raw errno; for other categories this returns false and leaves
// *err untouched.
bool ErrnoOf(const beast::error_code& ec, int* err) {
  if (ec.category() != boost::system::system_category()) return false;
  *err = ec.value();
  return true;
}

// "ip:port" with brackets around IPv6; an empty host for the unspecified address when
// `empty_wildcard` (how a listen address without host is written).
std::string FormatSockaddr(const sockaddr_storage& ss, bool empty_wildcard) {
  // INET6_ADDRSTRLEN also fits any IPv4 text.
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto& sin = reinterpret_cast<const sockaddr_in&>(ss);
    if (empty_wildcard && sin.sin_addr.s_addr == htonl(INADDR_ANY)) {
      return fmt::format(":{}", ntohs(sin.sin_port));
    }
    inet_ntop(AF_INET, &sin.sin_addr, buf, sizeof(buf));
    return fmt::format("{}:{}", buf, ntohs(sin.sin_port));
  }
  // Every family other than AF_INET is read as IPv6 here.
  const auto& sin6 = reinterpret_cast<const sockaddr_in6&>(ss);
  if (empty_wildcard && IN6_IS_ADDR_UNSPECIFIED(&sin6.sin6_addr)) {
    return fmt::format(":{}", ntohs(sin6.sin6_port));
  }
  inet_ntop(AF_INET6, &sin6.sin6_addr, buf, sizeof(buf));
  std::string host = buf;
  // A link-local scope is appended as %name, or as the numeric index when no interface name is
  // found; for example "[fe80::1%eth0]:80".
  if (sin6.sin6_scope_id != 0) {
    char ifname[IF_NAMESIZE] = {};
    host += '%';
    host += if_indextoname(sin6.sin6_scope_id, ifname) != nullptr
                ? std::string(ifname)
                : std::to_string(sin6.sin6_scope_id);
  }
  return fmt::format("[{}]:{}", host, ntohs(sin6.sin6_port));
}

// The address to bind and its length, as ResolveListenAddress builds it and OpenListener may
// rewrite it.
struct ListenAddress {
  sockaddr_storage ss{};
  socklen_t len = 0;
  bool wildcard = false;  // listen on IPv6 and IPv4 alike
  std::string text;       // as errors name it
};

// For example "listen tcp: address foo: missing port in address".
absl::Status AddrError(std::string_view addr, std::string_view why) {
  return absl::InvalidArgumentError(fmt::format("listen tcp: address {}: {}", addr, why));
}

// Splits at the last colon, so an IPv6 host needs brackets: "[::1]:80" gives host "::1", while
// "::1:80" fails with too many colons.
absl::StatusOr<ListenAddress> ResolveListenAddress(std::string_view address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return AddrError(address, "missing port in address");
  std::string_view host = address.substr(0, colon);
  const std::string_view port_text = address.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return AddrError(address, "missing ']' in address");
    // Strips the outer brackets; any bracket still left in the host is rejected below.
    host = host.substr(1, host.size() - 2);
    if (host.find_first_of("[]") != std::string_view::npos) {
      return AddrError(address, "unexpected '[' in address");
    }
  } else if (host.find(':') != std::string_view::npos) {
    return AddrError(address, "too many colons in address");
  } else if (host.find_first_of("[]") != std::string_view::npos) {
    return AddrError(address, "unexpected '[' in address");
  }
  // At most six digits keeps stol in range. A sign, blank or any other character leaves -1, so
  // "70000", "" and "+80" are all invalid. Port 0 passes, and the kernel then picks one.
  long port = -1;
  if (!port_text.empty() && port_text.size() <= 6 &&
      port_text.find_first_not_of("0123456789") == std::string_view::npos) {
    port = std::stol(std::string(port_text));
  }
  if (port < 0 || port > 65535) return AddrError(port_text, "invalid port");

  ListenAddress la;
  // All three wildcard spellings bind the IPv6 any-address, which OpenListener opens to IPv4 too;
  // text keeps the spelling given, such as ":8080" or "[::]:8080".
  if (host.empty() || host == "0.0.0.0" || host == "::") {
    la.wildcard = true;
    auto& sin6 = reinterpret_cast<sockaddr_in6&>(la.ss);
    sin6.sin6_family = AF_INET6;
    sin6.sin6_addr = in6addr_any;
    sin6.sin6_port = htons(static_cast<uint16_t>(port));
    la.len = sizeof(sockaddr_in6);
    la.text = host.empty()
                  ? fmt::format(":{}", port)
                  : (host == "::" ? fmt::format("[::]:{}", port) : fmt::format("0.0.0.0:{}", port));
    return la;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string host_str(host);
  const int rc = getaddrinfo(host_str.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    // EAI_NONAME and EAI_NODATA read "no such host"; EAI_SYSTEM reads the errno text.
    std::string why = (rc == EAI_NONAME || rc == EAI_NODATA) ? "no such host" : gai_strerror(rc);
    if (rc == EAI_SYSTEM) why = errors::ErrnoText(errno);
    return absl::UnavailableError(fmt::format("listen tcp: lookup {}: {}", host, why));
  }
  // A name with both families listens on its first IPv4 address, like a dual-stack client
  // would reach it most portably.
  const addrinfo* pick = res;
  // If no IPv4 address is found, pick stays on the first result.
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
  }
  // Copied before freeaddrinfo releases res; any address returned fits in sockaddr_storage.
  std::memcpy(&la.ss, pick->ai_addr, pick->ai_addrlen);
  la.len = pick->ai_addrlen;
  freeaddrinfo(res);
  // The lookup named no service, so the port is set after the copy.
  if (la.ss.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in&>(la.ss).sin_port = htons(static_cast<uint16_t>(port));
  } else {
    reinterpret_cast<sockaddr_in6&>(la.ss).sin6_port = htons(static_cast<uint16_t>(port));
  }
  la.text = FormatSockaddr(la.ss, false);
  return la;
}

// For example "listen tcp :8080: bind: " followed by the errno text.
absl::Status ListenError(const ListenAddress& la, std::string_view op, int err) {
  return absl::UnavailableError(
      fmt::format("listen tcp {}: {}: {}", la.text, op, errors::ErrnoText(err)));
}

// Opens, binds and listens; returns the descriptor. Falls back to IPv4 for a wildcard when the
// host has no IPv6.
absl::StatusOr<int> OpenListener(ListenAddress& la) {
  // Nonblocking for Asio's reactor; CLOEXEC keeps the descriptor out of executed child processes.
  int fd = ::socket(la.ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0 && la.wildcard && la.ss.ss_family == AF_INET6 &&
      (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT)) {
    // The port is already in network order, so it is carried over unchanged.
    const uint16_t port = reinterpret_cast<sockaddr_in6&>(la.ss).sin6_port;
    la.ss = {};
    auto& sin = reinterpret_cast<sockaddr_in&>(la.ss);
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_ANY);
    sin.sin_port = port;
    la.len = sizeof(sockaddr_in);
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) return ListenError(la, "socket", errno);
  const int one = 1;
  const int zero = 0;
  // SO_REUSEADDR lets a restart bind while old connections sit in TIME_WAIT. Clearing IPV6_V6ONLY
  // on the wildcard lets IPv4 clients connect through mapped addresses.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0 ||
      (la.wildcard && la.ss.ss_family == AF_INET6 &&
       ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof(zero)) != 0)) {
    // errno is saved before close, which may overwrite it.
    const int err = errno;
    ::close(fd);
    return ListenError(la, "setsockopt", err);
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&la.ss), la.len) != 0) {
    const int err = errno;
    ::close(fd);
    return ListenError(la, "bind", err);
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    const int err = errno;
    ::close(fd);
    return ListenError(la, "listen", err);
  }
  return fd;
}

// For example, 1000 ms gives "1s", 1500 ms gives "1500ms" and 0 gives "0s".
std::string FormatBackoff(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

}  // namespace

// ---------------------------------------------------------------------------------------------

absl::Status NewHTTPError(int code) {
  // The status code is kUnknown with the reason phrase as its message; only the payload carries
  // the HTTP code. For example, 404 gives "Not Found" with payload "404".
  absl::Status s(absl::StatusCode::kUnknown, ReasonPhrase(code));
  s.SetPayload(kHTTPCodePayload, absl::Cord(std::to_string(code)));
  return s;
}

// Errors not made by NewHTTPError have no payload, and HandleError then uses 500.
std::optional<int> HTTPErrorCode(const absl::Status& err) {
  const auto p = err.GetPayload(kHTTPCodePayload);
  if (!p) return std::nullopt;
  return std::stoi(std::string(*p));
}

void Response::WriteHeader(int code) {
  if (committed_) return;  // a status once chosen is final, like on the wire
  status_ = code;
  committed_ = true;
}

// A write before any status commits 200. Bytes written under a bodyless status such as 204 are
// discarded.
void Response::Write(std::string_view bytes) {
  if (!committed_) WriteHeader(200);
  if (!BodyAllowedForStatus(status_)) return;
  body_.append(bytes.data(), bytes.size());
}

// A case-insensitive match is replaced in place and keeps its position, so "content-type"
// overwrites "Content-Type"; otherwise the header is appended.
void Response::SetHeader(std::string_view name, std::string_view value) {
  for (auto& [n, v] : headers_) {
    if (EqualsIgnoreCase(n, name)) {
      v = std::string(value);
      return;
    }
  }
  headers_.emplace_back(std::string(name), std::string(value));
}

// A missing header and an empty one both give an empty view.
std::string_view Response::Header(std::string_view name) const {
  for (const auto& [n, v] : headers_) {
    if (EqualsIgnoreCase(n, name)) return v;
  }
  return {};
}

// The raw query is parsed on first use only and reused afterwards.
const Query& Context::QueryParams() const {
  if (!query_) query_.emplace(raw_query_);
  return *query_;
}

// The first of repeated keys wins; a missing key and an empty value both give "".
std::string Context::QueryParam(std::string_view name) const {
  std::optional<std::string_view> v = QueryParams().First(name);
  return v ? std::string(*v) : std::string();
}

// Keeps a Content-Type already set. Once a status is committed, code is ignored and body is
// appended, which is how bytes can follow an earlier write.
absl::Status Context::Blob(int code, std::string_view content_type, std::string_view body) {
  if (response_.Header("Content-Type").empty()) response_.SetHeader("Content-Type", content_type);
  response_.WriteHeader(code);
  response_.Write(body);
  return absl::OkStatus();
}

// Sets the status only, with no body and no content type.
absl::Status Context::NoContent(int code) {
  response_.WriteHeader(code);
  return absl::OkStatus();
}

// ---------------------------------------------------------------------------------------------

struct Engine::Impl {
  // The thread count is passed as the io_context's concurrency hint.
  explicit Impl(int threads) : ioc(threads), acceptor(ioc), backoff_timer(ioc) {}

  net::io_context ioc;
  tcp::acceptor acceptor;
  net::steady_timer backoff_timer;
  // Current accept retry delay; reset to zero after each successful accept.
  std::chrono::milliseconds backoff{0};
  std::string addr;        // bound address; written by Listen only
  std::string error_addr;  // the address as accept errors name it
  std::atomic<bool> serving{false};
  std::function<void()> accept;  // starts the next accept; runs on the acceptor's chain only
  std::mutex mu;
  absl::Status serve_error;  // guarded by mu
};

namespace {

// Parses one request keeping only what routing needs: method, target, version and whether the
// client waits for "100 Continue". Fields and body bytes are consumed and dropped, so neither a
// large single header (up to the header limit) nor a large body costs memory.
class RequestParser : public bhttp::basic_parser<true> {
 public:
  RequestParser() {
    // A header block longer than kMaxHeaderBytes fails with header_limit, which the session
    // answers with 431.
    header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
    // Bodies are dropped, so they need no limit. (An empty optional would compare as smaller
    // than any length in this Beast version; the maximum is the safe form of "none".)
    body_limit(std::numeric_limits<std::uint64_t>::max());
  }

  const std::string& method() const { return method_; }
  const std::string& target() const { return target_; }
  int version() const { return version_; }
  bool expects_continue() const { return expects_continue_; }

 private:
  void on_request_impl(bhttp::verb, beast::string_view method_str, beast::string_view target,
                       int version, beast::error_code&) override {
    // Copied because Beast's views point into the read buffer, whose bytes are consumed later.
    method_.assign(method_str.data(), method_str.size());
    target_.assign(target.data(), target.size());
    version_ = version;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(bhttp::field name, beast::string_view, beast::string_view value,
                     beast::error_code&) override {
    // Compares the value case-insensitively, so "100-Continue" also counts.
    if (name == bhttp::field::expect && EqualsIgnoreCase(ToStd(value), "100-continue")) {
      expects_continue_ = true;
    }
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  // Returning the full size tells Beast the bytes were consumed; they are then dropped.
  size_t on_body_impl(beast::string_view body, beast::error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code&) override {
    return body.size();
  }
  void on_finish_impl(beast::error_code&) override {}

  std::string method_;
  std::string target_;
  int version_ = 11;
  bool expects_continue_ = false;
};

// One per connection. Each pending handler holds a shared_ptr, so the session lives until the last
// completion after Close. Requests cycle ReadHeader, OnHeader, ReadBody, Respond, then ReadHeader
// again, or LingerClose when the connection ends.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, const Engine& engine, FrameworkLogger& logger)
      : socket_(std::move(socket)), engine_(engine), logger_(logger) {}

  void Start() {
    // Runs on the socket's strand, so this session's handlers never run concurrently.
    net::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->ReadHeader(); });
  }

 private:
  void ReadHeader() {
    // A new parser for each request; buffer_ is kept, so pipelined bytes already read feed the
    // next request.
    parser_.emplace();
    bhttp::async_read_header(
        socket_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
  }

  void OnHeader(beast::error_code ec) {
    if (ec) return OnReadError(ec);
    // Done right after the header means there is no body to read.
    if (parser_->is_done()) return Respond();
    if (parser_->version() >= 11 && parser_->expects_continue()) {
      // The client waits for this before sending the body.
      out_ = "HTTP/1.1 100 Continue\r\n\r\n";
      net::async_write(socket_, net::buffer(out_),
                       [self = shared_from_this()](beast::error_code ec, size_t) {
                         if (ec) return self->Close();
                         self->ReadBody();
                       });
      return;
    }
    ReadBody();
  }

  // The parser reads and discards the rest of the message, including chunked bodies.
  void ReadBody() {
    bhttp::async_read(socket_, buffer_, *parser_,
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        if (ec) return self->OnReadError(ec);
                        self->Respond();
                      });
  }

  void OnReadError(beast::error_code ec) {
    // The peer closed between or during requests, so there is nothing to answer.
    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return Close();
    if (ec == bhttp::error::header_limit) return RejectAndClose(431);
    // Any other HTTP parse error in Beast's category gets 400; other errors are socket failures.
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category()) {
      return RejectAndClose(400);
    }
    Close();  // the peer went away
  }

  void Respond() {
    // Beast decides keep-alive from the version and the Connection header.
    keep_alive_ = parser_->keep_alive();
    const std::optional<Target> target = SplitTarget(parser_->target());
    // A target or path these helpers cannot turn into a routing path gets 400, and the connection
    // closes.
    if (!target) return RejectAndClose(400);
    std::optional<std::string> path = RoutingPath(target->path);
    if (!path) return RejectAndClose(400);
    const std::string& method = parser_->method();
    Context c(method, std::move(*path), target->raw_query, logger_);
    // The handler runs synchronously on this session's strand.
    engine_.Handle(c);
    // out_ keeps the bytes alive until async_write completes.
    out_ = Serialize(c.response(), method == "HEAD", keep_alive_,
                     static_cast<unsigned>(parser_->version()));
    net::async_write(socket_, net::buffer(out_),
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (ec) return self->Close();
                       if (!self->keep_alive_) return self->LingerClose();
                       self->ReadHeader();
                     });
  }

  void RejectAndClose(int code) {
    out_ = PlainErrorReply(code);
    net::async_write(socket_, net::buffer(out_),
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (ec) return self->Close();
                       self->LingerClose();
                     });
  }

  void LingerClose() {
    beast::error_code ignored;
    // The half-close sends FIN, so the client sees the end of the reply while its remaining input
    // is still read.
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    scratch_ = std::make_unique<char[]>(kDrainScratchBytes);
    Drain();
  }

  void Drain() {
    socket_.async_read_some(net::buffer(scratch_.get(), kDrainScratchBytes),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              self->drained_ += n;
                              // Stops at end of input, on error, or after 256 KiB; only then is
                              // the socket fully closed.
                              if (ec || self->drained_ >= kLingerDrainBytes) return self->Close();
                              self->Drain();
                            });
  }

  void Close() {
    beast::error_code ignored;
    socket_.close(ignored);
  }

  tcp::socket socket_;
  const Engine& engine_;
  FrameworkLogger& logger_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  std::unique_ptr<char[]> scratch_;  // only while draining before a close
  std::string out_;
  bool keep_alive_ = true;
  size_t drained_ = 0;
};

// Sets TCP_NODELAY, keep-alive, and a 180-second idle time before the first probe.
void ConfigureAccepted(tcp::socket& s) {
  const int fd = s.native_handle();
  const int one = 1;
  const int idle = kKeepAliveIdleSeconds;
  // Failures only lose an optimisation or dead-peer detection; the connection still works.
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one));
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
}

}  // namespace

// A thread count below 1 becomes 1. The default 404 and 405 handlers return NewHTTPError, which
// HandleError turns into JSON message bodies.
Engine::Engine(int out_fd, int threads)
    : logger_(out_fd),
      threads_(threads < 1 ? 1 : threads),
      impl_(std::make_unique<Impl>(threads_)) {
  method_not_allowed_ = [](Context&) { return NewHTTPError(405); };
  not_found_ = [](Context&) { return NewHTTPError(404); };
  // Wraps the defaults so Handle has valid handlers even before any Use or Add.
  Rewrap();
}

Engine::~Engine() = default;

void Engine::Use(MiddlewareFunc middleware) {
  middleware_.push_back(std::move(middleware));
  Rewrap();
}

void Engine::SetNotFoundHandler(HandlerFunc handler) {
  not_found_ = std::move(handler);
  Rewrap();
}

// Paths keep their insertion order. Adding a method already registered on a path replaces its
// handler instead of duplicating it.
void Engine::Add(std::string method, std::string path, HandlerFunc handler) {
  Node* node = nullptr;
  for (Node& n : routes_) {
    if (n.path == path) node = &n;
  }
  if (node == nullptr) {
    routes_.push_back(Node{std::move(path), {}, {}});
    node = &routes_.back();
  }
  for (auto& [m, h] : node->handlers) {
    if (m == method) {
      h = std::move(handler);
      Rewrap();
      return;
    }
  }
  node->handlers.emplace_back(std::move(method), std::move(handler));
  Rewrap();
}

HandlerFunc Engine::Wrap(HandlerFunc h) const {
  // Applied from last to first, so the first middleware added ends up outermost: Use(A) then
  // Use(B) gives A(B(h)).
  for (auto it = middleware_.rbegin(); it != middleware_.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

// Every handler is rewrapped, so middleware added after routes still covers them.
void Engine::Rewrap() {
  wrapped_not_found_ = Wrap(not_found_);
  wrapped_method_not_allowed_ = Wrap(method_not_allowed_);
  for (Node& n : routes_) {
    n.wrapped.clear();
    for (const auto& [m, h] : n.handlers) n.wrapped.emplace_back(m, Wrap(h));
  }
}

// Matches the path exactly. A matching path without the method gets 405 with Allow listing its
// methods in registration order, such as "GET, POST". No matching path gets the not-found handler.
void Engine::Handle(Context& c) const {
  const HandlerFunc* handler = &wrapped_not_found_;
  for (const Node& n : routes_) {
    if (n.path != c.Path()) continue;
    handler = &wrapped_method_not_allowed_;
    for (const auto& [m, h] : n.wrapped) {
      if (m == c.Method()) {
        handler = &h;
        break;
      }
    }
    if (handler == &wrapped_method_not_allowed_) {
      std::string allow;
      for (const auto& [m, h] : n.wrapped) allow += allow.empty() ? m : ", " + m;
      c.response().SetHeader("Allow", allow);
    }
    break;
  }
  absl::Status err = (*handler)(c);
  if (!err.ok()) HandleError(err, c);
}

void Engine::HandleError(const absl::Status& err, Context& c) const {
  // A committed response already has its status; the error adds nothing to it.
  if (c.response().committed()) return;
  const int code = HTTPErrorCode(err).value_or(500);
  // Internal error texts never reach clients; the body names the status only.
  if (c.Method() == "HEAD") {
    (void)c.NoContent(code);
    return;
  }
  std::string body;
  // Indented output is chosen by the presence of a "pretty" query key, whatever its value.
  JSONWriter w(body, c.QueryParams().Has("pretty"));
  w.BeginObject();
  w.Key("message");
  w.String(ReasonPhrase(code));
  w.EndObject();
  body.push_back('\n');
  (void)c.Blob(code, kMIMEApplicationJSON, body);
}

absl::Status Engine::Listen(std::string_view address) {
  absl::StatusOr<ListenAddress> la = ResolveListenAddress(address);
  if (!la.ok()) return la.status();
  absl::StatusOr<int> fd = OpenListener(*la);
  if (!fd.ok()) return fd.status();
  sockaddr_storage bound{};
  socklen_t len = sizeof(bound);
  // getsockname gives the real port, so ":0" reports the port the kernel chose.
  if (::getsockname(*fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    const int err = errno;
    ::close(*fd);
    return ListenError(*la, "getsockname", err);
  }
  beast::error_code ec;
  // The acceptor adopts the descriptor; if that fails, the descriptor is closed here.
  impl_->acceptor.assign(bound.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), *fd, ec);
  if (ec) {
    ::close(*fd);
    return absl::InternalError(fmt::format("listen tcp {}: {}", la->text, ec.message()));
  }
  impl_->addr = FormatSockaddr(bound, false);
  if (la->wildcard && bound.ss_family == AF_INET6) {
    impl_->addr = fmt::format("[::]:{}", ntohs(reinterpret_cast<sockaddr_in6&>(bound).sin6_port));
  }
  impl_->error_addr = impl_->addr;
  // Colour codes are written only when the logger's descriptor is a terminal.
  const bool color = ::isatty(logger_.fd()) == 1;
  logger_.Write(fmt::format("⇨ http server started on {}{}{}\n", color ? "\x1b[32m" : "",
                            impl_->addr, color ? "\x1b[0m" : ""));
  return absl::OkStatus();
}

std::string Engine::Addr() const { return impl_->addr; }

absl::Status Engine::Serve() {
  if (!impl_->acceptor.is_open()) {
    return absl::FailedPreconditionError("http server is not listening");
  }
  // The exchange makes a second call fail, even a concurrent one.
  if (impl_->serving.exchange(true)) {
    return absl::FailedPreconditionError("http server is already serving");
  }
  Impl& impl = *impl_;
  // Stored in impl so each completion and the backoff timer can start the next accept. It captures
  // this and impl by reference, so the Engine must outlive the loop.
  impl.accept = [this, &impl] {
    impl.acceptor.async_accept(
        net::make_strand(impl.ioc), [this, &impl](beast::error_code ec, tcp::socket s) {
          // Aborted means the acceptor was cancelled or closed, so no further accept is started.
          if (ec == net::error::operation_aborted) return;
          if (!ec) {
            impl.backoff = std::chrono::milliseconds(0);
            ConfigureAccepted(s);
            std::make_shared<Session>(std::move(s), *this, logger_)->Start();
            return impl.accept();
          }
          int err = 0;
          const bool is_errno = ErrnoOf(ec, &err);
          // EAGAIN and errors tied to a single connection skip that connection and accept again at
          // once.
          if (is_errno && (err == EAGAIN || kms::net::IsPerConnectionAcceptError(err))) {
            return impl.accept();
          }
          const std::string text = fmt::format("accept tcp {}: accept4: {}", impl.error_addr,
                                               is_errno ? errors::ErrnoText(err) : ec.message());
          if (is_errno && kms::net::IsResourceAcceptError(err)) {
            // Out of descriptors or memory: keep the service up and retry as they free up.
            impl.backoff = kms::net::NextAcceptBackoff(impl.backoff);
            logger_.Diagnostic(
                fmt::format("Accept error: {}; retrying in {}", text, FormatBackoff(impl.backoff)));
            impl.backoff_timer.expires_after(impl.backoff);
            // Whatever the wait result, the accept is restarted when the timer fires.
            impl.backoff_timer.async_wait([&impl](beast::error_code) { impl.accept(); });
            return;
          }
          {
            std::lock_guard<std::mutex> lock(impl.mu);
            // Any other error ends Serve: it is stored under mu, and the io_context is stopped so
            // every run call returns.
            impl.serve_error = absl::UnavailableError(text);
          }
          impl.ioc.stop();
        });
  };
  // Posted so the first accept runs inside ioc.run on the acceptor's executor.
  net::post(impl.acceptor.get_executor(), impl.accept);

  const auto run = [this, &impl] {
    // run returns only when ioc.run returns normally, after a stop or when work runs out; an
    // exception re-enters the loop.
    for (;;) {
      try {
        impl.ioc.run();
        return;
      } catch (const std::exception& e) {
        // The outermost frame of the loop: one connection is lost, the server goes on.
        logger_.Diagnostic(fmt::format("event loop: {}", e.what()));
      } catch (...) {
        logger_.Diagnostic("event loop: unknown exception");
      }
    }
  };
  std::vector<std::thread> pool;
  // threads_ - 1 extra threads plus the calling thread run the loop.
  for (int i = 1; i < threads_; ++i) pool.emplace_back(run);
  run();
  for (std::thread& t : pool) t.join();
  // Read only after every thread has joined; it stays OK when Stop ended the loop.
  std::lock_guard<std::mutex> lock(impl.mu);
  return impl.serve_error;
}

// Every thread's ioc.run returns, and Serve then returns the stored error, which is OK unless an
// accept failed.
void Engine::Stop() { impl_->ioc.stop(); }

}  // namespace kms::app::http
