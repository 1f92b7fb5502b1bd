// Facts about HTTP status codes that both the router and the wire format need. Stateless; any
// thread.
#ifndef KMS_PKG_HTTP_STATUS_CODES_H_
#define KMS_PKG_HTTP_STATUS_CODES_H_

#include <string_view>

namespace kms::http {

// The standard reason phrase of `code` ("Not Found"), or empty for a code without one.
std::string_view ReasonPhrase(int code);

// False for the statuses that admit no body (1xx, 204, 304).
bool StatusAllowsBody(int code);

}  // namespace kms::http

#endif  // KMS_PKG_HTTP_STATUS_CODES_H_
