/*
 * Wraps a handler so that an exception it throws becomes a logged text with a stack dump, followed
 * by an answer from the reply handler. Unwinding for thread cancellation is rethrown untouched.
 */
#include "pkg/http/middleware.h"

#include <cxxabi.h>

#include <exception>
#include <string>
#include <typeinfo>

#include "fmt/format.h"
#include "pkg/http/stack_dump.h"

namespace kms::http {

MiddlewareFunc PanicRecover(HandlerFunc reply) {
  return [reply = std::move(reply)](HandlerFunc next) -> HandlerFunc {
    return [next = std::move(next), reply](Context& c) -> absl::Status {
      std::string error;
      try {
        return next(c);
      } catch (abi::__forced_unwind&) {
        throw;  // thread cancellation must unwind to the end
      } catch (const std::exception& e) {
        error = e.what();
      } catch (const std::string& s) {
        error = s;
      } catch (const char* s) {
        // A thrown null pointer gives an empty text instead of a std::string built from null.
        error = s != nullptr ? s : "";
      } catch (...) {
        const std::type_info* type = abi::__cxa_current_exception_type();
        // For any other thrown type, the ABI gives the active exception's type, and its mangled
        // name is demangled for the report.
        error = type != nullptr ? "exception of type " + Demangle(type->name())
                                : std::string("unknown exception");
      }
      c.logger().Print(fmt::format("[PANIC RECOVER] {} {}\n", error, StackDump(kPanicStackBytes)));
      (void)reply(c);
      return absl::OkStatus();
    };
  };
}

}  // namespace kms::http
