// The bytes of an HTTP/1.1 reply on the wire: a handler's Response with the headers the session
// adds (Date, Content-Length, Connection), and the plain-text replies for requests rejected
// before routing. Stateless apart from a per-thread cache of the Date text; any thread.
#ifndef KMS_PKG_HTTP_RESPONSE_SERIALIZER_H_
#define KMS_PKG_HTTP_RESPONSE_SERIALIZER_H_

#include <string>

#include "pkg/http/response.h"

namespace kms::http {

// The reply `res` to a request of HTTP version `version` (10, 11). Adds Date and Content-Length
// unless set (a HEAD reply announces the length a GET would get, or none when nothing was
// written), "Connection: close" when an HTTP/1.1 connection ends and "Connection: keep-alive"
// when an HTTP/1.0 one stays. `head` and statuses without a body send no body.
std::string SerializeResponse(const Response& res, bool head, bool keep_alive, unsigned version);

// The HTTP layer's own reply to a request it rejects before routing ("400 Bad Request" as a
// plain-text body); always with "Connection: close".
std::string SerializeRejection(int code);

}  // namespace kms::http

#endif  // KMS_PKG_HTTP_RESPONSE_SERIALIZER_H_
