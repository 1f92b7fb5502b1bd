// The Transfer-Encoding of one request, read as the framing of its body. Every field line of the
// request adds to one comma-separated list, in order. The endpoint drops bodies without
// decoding them, so the only framing it needs is a final "chunked"; registered codings before it
// do not change where the body ends and are accepted. Anything else leaves the end of the body
// open to interpretation, which is how a request smuggles another past a proxy, so it is refused.
//
// A value object for one request on one thread.
#ifndef KMS_PKG_HTTP_TRANSFER_CODINGS_H_
#define KMS_PKG_HTTP_TRANSFER_CODINGS_H_

#include <string_view>

namespace kms::http {

class TransferCodings {
 public:
  enum class Verdict {
    kAbsent,     // no Transfer-Encoding field
    kChunked,    // the body is chunked
    kMalformed,  // not a list of codings, no coding at all, parameters, or chunked twice or
                 // not last: the body length cannot be known (400)
    kUnknown,    // a coding the endpoint does not know, e.g. "xchunked" or "identity" (501)
  };

  // Adds the value of one Transfer-Encoding field line.
  void Add(std::string_view value);
  // The framing the lines added so far ask for.
  Verdict verdict() const;

 private:
  bool present_ = false;
  bool malformed_ = false;
  bool unknown_ = false;
  int codings_ = 0;
  int chunked_ = 0;
  bool chunked_last_ = false;
};

}  // namespace kms::http

#endif  // KMS_PKG_HTTP_TRANSFER_CODINGS_H_
