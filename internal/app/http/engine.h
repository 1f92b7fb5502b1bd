// A small asynchronous HTTP/1.1 server framework on Boost.Beast/Asio: a router by method and
// exact path, a middleware chain around every handler (the not-found and method-not-allowed
// handlers included), JSON replies, and an error handler that turns handler errors into replies.
//
// Ownership and threads: an Engine owns one io_context, its listener and every connection.
// Routes and middleware are set up by one thread before Listen; afterwards they are read-only.
// Serve runs the io_context on the calling thread plus `threads - 1` threads of its own; each
// connection is a chain of asynchronous operations on its own strand, so an idle or slow
// connection never holds a thread. Stop may be called from any thread. A Context belongs to one
// request on one thread.
#ifndef KMS_INTERNAL_APP_HTTP_ENGINE_H_
#define KMS_INTERNAL_APP_HTTP_ENGINE_H_

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "internal/app/http/framework_logger.h"
#include "internal/app/http/json.h"
#include "internal/app/http/url.h"

namespace kms::app::http {

// The content type of every JSON reply.
inline constexpr std::string_view kMIMEApplicationJSON = "application/json; charset=UTF-8";
// Largest request header section (request line included) the HTTP layer accepts; larger ones
// are answered 431 before any handler runs.
inline constexpr size_t kMaxHeaderBytes = size_t{1} << 20;

// Returns an error that the engine's error handler answers with status `code` and the
// status's standard reason phrase, e.g. NewHTTPError(405) -> {"message":"Method Not Allowed"}.
absl::Status NewHTTPError(int code);
// The status code carried by an error from NewHTTPError, if any.
std::optional<int> HTTPErrorCode(const absl::Status& err);

// The reply being built for one request. The first WriteHeader fixes the status ("commits");
// later writes only add body bytes.
class Response {
 public:
  // Sets the status unless the reply is already committed.
  void WriteHeader(int code);
  // Appends body bytes, committing status 200 first if needed. Statuses that admit no body
  // (1xx, 204, 304) silently drop the bytes.
  void Write(std::string_view bytes);
  // Sets a header; Content-Type and others set by handlers are sent as given.
  void SetHeader(std::string_view name, std::string_view value);
  // The value of header `name` (case-insensitive), or empty.
  std::string_view Header(std::string_view name) const;

  bool committed() const { return committed_; }
  int status() const { return status_; }
  const std::string& body() const { return body_; }
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }

 private:
  bool committed_ = false;
  int status_ = 200;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string body_;
};

// One request as handlers see it, and its reply.
class Context {
 public:
  // `path` is the routing path, `raw_query` the text after "?".
  Context(std::string_view method, std::string path, std::string_view raw_query,
          FrameworkLogger& logger)
      : method_(method), path_(std::move(path)), raw_query_(raw_query), logger_(logger) {}

  std::string_view Method() const { return method_; }
  const std::string& Path() const { return path_; }
  std::string_view RawQuery() const { return raw_query_; }
  // The first decoded value of query parameter `name`; empty when absent.
  std::string QueryParam(std::string_view name) const;
  // The parsed query string (parsed once, on first use).
  const Query& QueryParams() const;

  // Replies `code` with `value` as JSON (indented when the query holds "pretty"), followed by a
  // line feed. Sets Content-Type to kMIMEApplicationJSON unless one is already set.
  template <typename T>
  absl::Status JSON(int code, const T& value) {
    std::string body;
    JSONWriter w(body, QueryParams().Has("pretty"));
    MarshalJSON(w, value);
    body.push_back('\n');
    return Blob(code, kMIMEApplicationJSON, body);
  }
  // Replies `code` with `body` of `content_type` (unless a content type is already set).
  absl::Status Blob(int code, std::string_view content_type, std::string_view body);
  // Replies `code` with no body and no content type.
  absl::Status NoContent(int code);

  Response& response() { return response_; }
  // The framework's console logger.
  FrameworkLogger& Logger() { return logger_; }

 private:
  std::string_view method_;
  std::string path_;
  std::string_view raw_query_;
  FrameworkLogger& logger_;
  mutable std::optional<Query> query_;
  Response response_;
};

// A request handler. An error result goes to the engine's error handler.
using HandlerFunc = std::function<absl::Status(Context&)>;
// Wraps a handler into another one.
using MiddlewareFunc = std::function<HandlerFunc(HandlerFunc)>;

// A route: method (exact, case-sensitive), exact routing path and handler.
struct Route {
  std::string method;
  std::string path;
  HandlerFunc handler;
};

class Engine {
 public:
  // `out_fd` receives the start line, diagnostics and panic reports (not owned).
  // `threads` >= 1 is how many threads Serve runs the event loop on.
  Engine(int out_fd, int threads);
  ~Engine();

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Setup, before Listen only.

  // Appends a middleware; the first added is the outermost.
  void Use(MiddlewareFunc middleware);
  // Replaces the handler for paths with no route (default: NewHTTPError(404)).
  void SetNotFoundHandler(HandlerFunc handler);
  // Registers `handler` for `method` and exact `path`.
  void Add(std::string method, std::string path, HandlerFunc handler);

  // Opens a TCP listener on "host:port" (empty host, "0.0.0.0" or "[::]": all IPv6 and IPv4
  // interfaces) and prints "⇨ http server started on ADDR" with the bound address, green when
  // the output is a terminal. Errors read like "listen tcp 127.0.0.1:8080: bind: address
  // already in use"; nothing is printed then. Call once.
  absl::Status Listen(std::string_view address);
  // The bound address ("[::]:41234", "127.0.0.1:8080") after a successful Listen, else empty.
  std::string Addr() const;
  // Serves connections until the listener fails (returns that error) or Stop is called
  // (returns OK). Requires a successful Listen.
  absl::Status Serve();
  // Makes Serve return; any thread, any time (also before Serve starts).
  void Stop();

  // Runs one request through the router, the middleware chain and the error handler.
  void Handle(Context& c) const;

  FrameworkLogger& logger() { return logger_; }

 private:
  struct Impl;

  HandlerFunc Wrap(HandlerFunc h) const;
  // Recomputes every handler with the middleware chain around it (setup time only).
  void Rewrap();
  void HandleError(const absl::Status& err, Context& c) const;

  FrameworkLogger logger_;
  const int threads_;
  std::vector<MiddlewareFunc> middleware_;
  HandlerFunc not_found_;
  HandlerFunc method_not_allowed_;
  struct Node {
    std::string path;
    std::vector<std::pair<std::string, HandlerFunc>> handlers;  // raw, per method
    std::vector<std::pair<std::string, HandlerFunc>> wrapped;   // with middleware, per method
  };
  std::vector<Node> routes_;
  HandlerFunc wrapped_not_found_;
  HandlerFunc wrapped_method_not_allowed_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kms::app::http

#endif  // KMS_INTERNAL_APP_HTTP_ENGINE_H_
