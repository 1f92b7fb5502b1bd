// The texts of a request line: URL encoding of query parameters and path segments, and the
// health filter that selects one instance's checks. Stateless; any thread.
#ifndef KMS_PKG_CONSUL_QUERY_H_
#define KMS_PKG_CONSUL_QUERY_H_

#include <map>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace kms::consul {

// Query parameters; std::map keeps them in name order, the order they are sent in.
using QueryParams = std::map<std::string, std::string>;

// "a=1&b=x+y": names in ascending order, each name and value form-encoded (letters, digits and
// "-._~" kept, a blank as "+", every other byte as %XX). Empty for no parameters.
std::string EncodeQuery(const QueryParams& params);

// `segment` for use inside a URL path: letters, digits, "-._~" and "$&+,/:;=@!'()*" kept,
// every other byte (blank, "?", "#", "%", controls, non-ASCII) as %XX.
std::string EscapePath(std::string_view segment);

// The filter selecting the health entries whose checks belong to the instance `id`:
// Checks.ServiceID=="<id>". The ID comes from the catalog, so it is quoted to stay one literal
// whatever it holds: in double quotes with each backslash doubled; in backticks (raw) when it
// holds a double quote or a control character; refused (InvalidArgument) when it then also
// holds a backtick, which no literal of the filter language can carry.
absl::StatusOr<std::string> ServiceIDFilter(std::string_view id);

}  // namespace kms::consul

#endif  // KMS_PKG_CONSUL_QUERY_H_
