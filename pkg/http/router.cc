/*
 * Keeps one node per exact path, each holding a handler per method. Every setup call rebuilds the
 * handlers wrapped in the middleware chain, so Handle only scans nodes and calls a ready handler.
 * Handle falls back to the wrapped not-found or 405 handler, turns an error result into a JSON
 * reply and reports the node's index to the observer.
 */
#include "pkg/http/router.h"

#include "pkg/http/http_error.h"
#include "pkg/http/status_codes.h"

namespace kms::http {

Router::Router()
    : not_found_([](Context&) { return NewHttpError(404); }),
      method_not_allowed_([](Context&) { return NewHttpError(405); }) {
  // Even without middleware the wrapped defaults must be filled in, or Handle would call empty
  // std::function objects.
  Rewrap();
}

void Router::Use(MiddlewareFunc middleware) {
  middleware_.push_back(std::move(middleware));
  Rewrap();
}

void Router::SetNotFoundHandler(HandlerFunc handler) {
  not_found_ = std::move(handler);
  Rewrap();
}

void Router::Add(std::string method, std::string path, HandlerFunc handler) {
  Node* node = nullptr;
  for (Node& n : routes_) {
    // Paths are unique, so at most one node matches. A new path is appended at the end, so its
    // index, which is its RouteId, never changes.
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

HandlerFunc Router::Wrap(HandlerFunc h) const {
  // Applying the middleware from the last added to the first leaves the first outermost. With
  // outer then inner, a call runs outer, inner, then the handler.
  for (auto it = middleware_.rbegin(); it != middleware_.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

void Router::Rewrap() {
  // Everything is rebuilt on every setup call, so routes added after a Use are wrapped too.
  wrapped_not_found_ = Wrap(not_found_);
  wrapped_method_not_allowed_ = Wrap(method_not_allowed_);
  for (Node& n : routes_) {
    n.wrapped.clear();
    for (const auto& [m, h] : n.handlers) n.wrapped.emplace_back(m, Wrap(h));
  }
}

std::vector<std::string> Router::Paths() const {
  std::vector<std::string> paths;
  paths.reserve(routes_.size());
  for (const Node& n : routes_) paths.push_back(n.path);
  return paths;
}

void Router::Handle(Context& c) const {
  const HandlerFunc* handler = &wrapped_not_found_;
  RouteId route = kNoRoute;
  for (RouteId id = 0; id < routes_.size(); ++id) {
    const Node& n = routes_[id];
    if (n.path != c.path()) continue;
    route = id;
    // A path that matches with no matching method falls back to 405, while route still records the
    // node.
    handler = &wrapped_method_not_allowed_;
    for (const auto& [m, h] : n.wrapped) {
      if (m == c.method()) {
        handler = &h;
        break;
      }
    }
    if (handler == &wrapped_method_not_allowed_) {
      std::string allow;
      // Allow lists the node's methods in the order they were registered, e.g. "GET, PUT".
      for (const auto& [m, h] : n.wrapped) allow += allow.empty() ? m : ", " + m;
      c.response().SetHeader("Allow", allow);
    }
    break;
  }
  absl::Status err = (*handler)(c);
  // The error becomes a reply before the observer runs, so the observer sees the final status.
  if (!err.ok()) HandleError(err, c);
  if (reply_observer_) reply_observer_(route, c.response().status());
}

void Router::HandleError(const absl::Status& err, Context& c) {
  // A reply the handler already committed is kept as it is, and the error is dropped.
  if (c.response().committed()) return;
  // Any status that HttpErrorCode maps to no code, such as an internal error, becomes 500.
  const int code = HttpErrorCode(err).value_or(500);
  // Internal error texts never reach clients; the body names the status only.
  if (c.method() == "HEAD") {
    (void)c.NoContent(code);
    return;
  }
  std::string body;
  // "pretty" in the query, with or without a value, selects indented JSON.
  JsonWriter w(body, c.QueryParams().Has("pretty"));
  w.BeginObject();
  w.Key("message");
  w.String(ReasonPhrase(code));
  w.EndObject();
  body.push_back('\n');
  (void)c.Blob(code, kMimeApplicationJson, body);
}

}  // namespace kms::http
