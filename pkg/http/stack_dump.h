// What a panic report shows of the process: a dump of its threads and readable C++ names.
// Stateless; any thread.
#ifndef KMS_PKG_HTTP_STACK_DUMP_H_
#define KMS_PKG_HTTP_STACK_DUMP_H_

#include <cstddef>
#include <string>

namespace kms::http {

// The calling thread's call stack (return addresses with module and symbol where known), then
// every other thread of the process by id, name and scheduler state; cut at `limit` bytes.
// Other threads' call stacks are not captured: stopping every thread of a serving process to
// walk its stack is not worth the risk.
std::string StackDump(size_t limit);

// The readable form of a mangled C++ symbol or type name; `name` itself when it is not one.
std::string Demangle(const char* name);

}  // namespace kms::http

#endif  // KMS_PKG_HTTP_STACK_DUMP_H_
