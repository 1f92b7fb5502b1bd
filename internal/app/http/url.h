// Request-target handling of the HTTP endpoint: splitting a target into path and query,
// percent-decoding, the path the router matches, and query parameters.
//
// Stateless free functions and a value type; safe from any thread.
#ifndef KMS_INTERNAL_APP_HTTP_URL_H_
#define KMS_INTERNAL_APP_HTTP_URL_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kms::app::http {

// A request target split at the first "?". `path` is as sent (still escaped).
struct Target {
  std::string_view path;
  std::string_view raw_query;
};

// Splits an origin-form ("/a?b"), absolute-form ("http://host/a?b") or asterisk-form ("*")
// target. Returns nullopt for anything else, which the HTTP layer answers with 400.
std::optional<Target> SplitTarget(std::string_view target);

// Decodes %XX escapes; with `plus_is_space` (query strings) "+" becomes a blank. Returns nullopt
// on a malformed escape ("%" not followed by two hex digits).
std::optional<std::string> Unescape(std::string_view s, bool plus_is_space);

// Escapes `path` the canonical way: everything except letters, digits, "-_.~" and
// "$&+,/:;=@" becomes %XX with upper-case hex.
std::string EscapePath(std::string_view path);

// The path the router matches for an escaped request path: the decoded path when it
// re-escapes to exactly what was sent, otherwise the path as sent, so "/p%69ng" or "/a%2Fb" are
// never confused with "/ping" or "/a/b". Returns nullopt for a malformed escape.
std::optional<std::string> RoutingPath(std::string_view raw_path);

// Query parameters in the order sent. Pairs are split at "&"; a pair holding ";" or a
// malformed escape is dropped; "+" is a blank; a pair without "=" has an empty value.
class Query {
 public:
  // Parses `raw_query` (the text after "?", without it).
  explicit Query(std::string_view raw_query);

  // The first value of `key`, or nullopt when the key is absent.
  std::optional<std::string_view> First(std::string_view key) const;
  // Whether `key` is present, with any value (even empty).
  bool Has(std::string_view key) const { return First(key).has_value(); }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

}  // namespace kms::app::http

#endif  // KMS_INTERNAL_APP_HTTP_URL_H_
