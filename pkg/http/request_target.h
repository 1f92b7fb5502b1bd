// The request target of an HTTP request: split into path and query, and the path the router
// matches. Stateless; any thread.
#ifndef KMS_PKG_HTTP_REQUEST_TARGET_H_
#define KMS_PKG_HTTP_REQUEST_TARGET_H_

#include <optional>
#include <string>
#include <string_view>

namespace kms::http {

// A request target split at the first "?". `path` is as sent (still escaped).
struct Target {
  std::string_view path;
  std::string_view raw_query;
};

// Splits an origin-form ("/a?b"), absolute-form ("http://host/a?b") or asterisk-form ("*")
// target. Returns nullopt for anything else, which the session answers with 400.
std::optional<Target> SplitTarget(std::string_view target);

// The path the router matches for an escaped request path: the decoded path when it
// re-escapes to exactly what was sent, otherwise the path as sent, so "/p%69ng" or "/a%2Fb" are
// never confused with "/ping" or "/a/b". Returns nullopt for a malformed escape.
std::optional<std::string> RoutingPath(std::string_view raw_path);

}  // namespace kms::http

#endif  // KMS_PKG_HTTP_REQUEST_TARGET_H_
