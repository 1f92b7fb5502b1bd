// Panic recovery for the HTTP endpoint: the one place in the service that catches exceptions.
// A C++ exception escaping a handler plays the role of a panic: it is reported on the
// framework's console and answered with a 500 reply, and the server goes on serving.
//
// Stateless; the returned handlers are safe to run on any number of threads at once.
#ifndef KMS_INTERNAL_APP_HTTP_MIDDLEWARE_H_
#define KMS_INTERNAL_APP_HTTP_MIDDLEWARE_H_

#include <cstddef>

#include "internal/app/http/router.h"

namespace kms::app::http {

// Largest stack dump a panic report carries; a longer dump is cut.
inline constexpr size_t kPanicStackBytes = 4096;

// Wraps `next`: its result is returned unchanged when it completes; if it throws, the exception
// becomes an error text (what() of a std::exception, the text of a thrown string, else the
// exception's type), "[PANIC RECOVER] <error> <stack dump>\n" is printed through the framework
// logger, and the reply is 500 {"code":500,"message":"Internal Server Error"}; the request then
// completes without an error. A reply already committed keeps its status and gets the body
// appended.
HandlerFunc PanicRecover(HandlerFunc next);

}  // namespace kms::app::http

#endif  // KMS_INTERNAL_APP_HTTP_MIDDLEWARE_H_
