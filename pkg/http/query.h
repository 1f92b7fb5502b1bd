// The query string of a request, parsed into parameters. A Query is a value, immutable after
// construction, and safe to read from any thread.
#ifndef KMS_PKG_HTTP_QUERY_H_
#define KMS_PKG_HTTP_QUERY_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kms::http {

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

}  // namespace kms::http

#endif  // KMS_PKG_HTTP_QUERY_H_
