// Panic recovery for handlers: a C++ exception escaping a handler plays the role of a panic. It
// is reported on the framework's console and answered with a reply of the caller's choosing, and
// the server goes on serving. It catches only what handlers throw: the event loop's outermost
// frame (Engine) catches what escapes anywhere else in the framework.
//
// Stateless; the returned handlers are safe to run on any number of threads at once, as long as
// `reply` is.
#ifndef KMS_PKG_HTTP_MIDDLEWARE_H_
#define KMS_PKG_HTTP_MIDDLEWARE_H_

#include <cstddef>

#include "pkg/http/router.h"

namespace kms::http {

// Largest stack dump a panic report carries; a longer dump is cut.
inline constexpr size_t kPanicStackBytes = 4096;

// The panic-recovery middleware. The handler it wraps returns its result unchanged when it
// completes; if it throws, the exception becomes an error text (what() of a std::exception, the
// text of a thrown string, else the exception's type), "[PANIC RECOVER] <error> <stack dump>\n"
// is printed through the framework logger, and `reply` answers the request (its result is
// ignored); the request then completes without an error. A reply already committed keeps its
// status and gets `reply`'s body appended.
MiddlewareFunc PanicRecover(HandlerFunc reply);

}  // namespace kms::http

#endif  // KMS_PKG_HTTP_MIDDLEWARE_H_
