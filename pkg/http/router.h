// The router of the HTTP framework: picks the handler for a request by method and exact path,
// runs it inside the middleware chain, and turns a handler's error into a reply. It knows
// nothing of sockets: a session hands it a Context and writes the Response it leaves there.
//
// Without a route for the path the not-found handler runs (default: 404); a path with routes for
// other methods only gets 405 {"message":"Method Not Allowed"} with an Allow header. Every one
// of them runs inside the middleware chain.
//
// Threads: set up by one thread (Use, SetNotFoundHandler, Add); afterwards Handle is const and
// may run on any number of threads at once, as long as the handlers and middleware allow it.
#ifndef KMS_PKG_HTTP_ROUTER_H_
#define KMS_PKG_HTTP_ROUTER_H_

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "pkg/http/context.h"
#include "pkg/http/route_id.h"

namespace kms::http {

// A request handler. An error result goes to the router's error handler.
using HandlerFunc = std::function<absl::Status(Context&)>;
// Wraps a handler into another one.
using MiddlewareFunc = std::function<HandlerFunc(HandlerFunc)>;

// Told the route that answered (kNoRoute when no route has the path) and the status of its
// reply, once per request after the reply is complete.
using ReplyObserver = std::function<void(RouteId route, int status)>;

// A route: method (exact, case-sensitive), exact routing path and handler.
struct Route {
  std::string method;
  std::string path;
  HandlerFunc handler;
};

class Router {
 public:
  Router();

  // Appends a middleware; the first added is the outermost.
  void Use(MiddlewareFunc middleware);
  // Replaces the handler for paths with no route (default: NewHttpError(404)).
  void SetNotFoundHandler(HandlerFunc handler);
  // Registers `handler` for `method` and exact `path`, replacing an earlier one for both.
  void Add(std::string method, std::string path, HandlerFunc handler);
  // The routing paths with at least one route, each once, in the order first added: a route's
  // RouteId is its path's place here.
  std::vector<std::string> Paths() const;
  // Sets the observer told of every reply Handle makes (none by default).
  void SetReplyObserver(ReplyObserver observer) { reply_observer_ = std::move(observer); }

  // Runs one request through the route's handler inside the middleware chain. A returned error
  // becomes the reply {"message":"<reason phrase>"} with the error's status (NewHttpError) or
  // 500, never the error's text; nothing is added to a reply already committed.
  void Handle(Context& c) const;

 private:
  struct Node {
    std::string path;
    std::vector<std::pair<std::string, HandlerFunc>> handlers;  // raw, per method
    std::vector<std::pair<std::string, HandlerFunc>> wrapped;   // with middleware, per method
  };

  HandlerFunc Wrap(HandlerFunc h) const;
  // Recomputes every handler with the middleware chain around it (setup time only).
  void Rewrap();
  static void HandleError(const absl::Status& err, Context& c);

  std::vector<MiddlewareFunc> middleware_;
  HandlerFunc not_found_;
  HandlerFunc method_not_allowed_;
  std::vector<Node> routes_;
  HandlerFunc wrapped_not_found_;
  HandlerFunc wrapped_method_not_allowed_;
  ReplyObserver reply_observer_;
};

}  // namespace kms::http

#endif  // KMS_PKG_HTTP_ROUTER_H_
