// Where a connection charges the request bytes it holds buffered beyond its small allowance
// (see ConnectionProtocol), so that all connections together stay inside one budget.
#ifndef KMS_PKG_HTTP_REQUEST_MEMORY_H_
#define KMS_PKG_HTTP_REQUEST_MEMORY_H_

#include <cstddef>

namespace kms::http {

class RequestMemory {
 public:
  virtual ~RequestMemory() = default;
  // Charges `bytes` more to the connection. False when the connection must give up its request
  // instead (it holds the most of a spent budget); nothing is charged then.
  virtual bool Acquire(size_t bytes) = 0;
  // Gives back `bytes` charged earlier.
  virtual void Release(size_t bytes) = 0;
};

}  // namespace kms::http

#endif  // KMS_PKG_HTTP_REQUEST_MEMORY_H_
