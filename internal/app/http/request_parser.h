// The HTTP/1.x request parser of a session. It keeps only what routing needs (method, target,
// version, whether the client waits for "100 Continue"); header fields and body bytes are
// consumed and dropped, so neither a large header (up to kMaxHeaderBytes) nor a large body costs
// memory. One parser per request, used by one thread at a time.
#ifndef KMS_INTERNAL_APP_HTTP_REQUEST_PARSER_H_
#define KMS_INTERNAL_APP_HTTP_REQUEST_PARSER_H_

#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kms::app::http {

// Largest request header section (request line included) the parser accepts; larger ones fail
// with boost::beast::http::error::header_limit, which the session answers with 431.
inline constexpr size_t kMaxHeaderBytes = size_t{1} << 20;

class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  RequestParser();

  // The method as sent (case-sensitive), the request target and the version (10, 11).
  const std::string& method() const { return method_; }
  const std::string& target() const { return target_; }
  int version() const { return version_; }
  // Whether the request carried "Expect: 100-continue".
  bool expects_continue() const { return expects_continue_; }

 private:
  using string_view = boost::beast::string_view;
  using error_code = boost::beast::error_code;

  void on_request_impl(boost::beast::http::verb, string_view method, string_view target,
                       int version, error_code&) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field name, string_view, string_view value,
                     error_code&) override;
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  size_t on_body_impl(string_view body, error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override {
    return body.size();
  }
  void on_finish_impl(error_code&) override {}

  std::string method_;
  std::string target_;
  int version_ = 11;
  bool expects_continue_ = false;
};

}  // namespace kms::app::http

#endif  // KMS_INTERNAL_APP_HTTP_REQUEST_PARSER_H_
