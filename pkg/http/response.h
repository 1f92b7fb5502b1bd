// The reply a handler builds for one request: status, headers and body, held in memory until the
// session writes them. Belongs to one request on one thread.
#ifndef KMS_PKG_HTTP_RESPONSE_H_
#define KMS_PKG_HTTP_RESPONSE_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kms::http {

// The first WriteHeader fixes the status ("commits"); later writes only add body bytes.
class Response {
 public:
  // Sets the status unless the reply is already committed.
  void WriteHeader(int code);
  // Appends body bytes, committing status 200 first if needed. Statuses that admit no body
  // (1xx, 204, 304) silently drop the bytes.
  void Write(std::string_view bytes);
  // Sets header `name` (case-insensitive; replaces an earlier value). Sent as given.
  void SetHeader(std::string_view name, std::string_view value);
  // The value of header `name` (case-insensitive), or empty.
  std::string_view Header(std::string_view name) const;

  bool committed() const { return committed_; }
  int status() const { return status_; }
  const std::string& body() const { return body_; }
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }

 private:
  bool committed_ = false;
  int status_ = 200;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string body_;
};

}  // namespace kms::http

#endif  // KMS_PKG_HTTP_RESPONSE_H_
