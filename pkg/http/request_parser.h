// The HTTP/1.x request parser of a connection. It keeps only what routing needs (method, target,
// version, whether the client waits for "100 Continue"); header fields and body bytes are
// consumed and dropped, so neither a large header (up to kMaxHeaderBytes) nor a large body costs
// memory.
//
// It also holds every request to one reading of where it ends, so that no bytes of it can pass
// for a second request: a Transfer-Encoding other than a final "chunked" (501 for a coding it
// does not know, else 400), Transfer-Encoding beside Content-Length or in an HTTP/1.0 request
// (400), an HTTP/1.1 request without Host or any request with two (400), and more than
// kMaxHeaderFields field lines (431) stop the parse with an error and a rejection_status().
// One parser per request, used by one thread at a time.
#ifndef KMS_PKG_HTTP_REQUEST_PARSER_H_
#define KMS_PKG_HTTP_REQUEST_PARSER_H_

#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "pkg/http/transfer_codings.h"

namespace kms::http {

// Largest request header section (request line included) the parser accepts; larger ones fail
// with boost::beast::http::error::header_limit, which the session answers with 431. In line with
// common servers and proxies, and far above what this endpoint's clients send: a connection
// holding an unfinished section holds at most this much of it.
inline constexpr size_t kMaxHeaderBytes = size_t{64} << 10;
// Most field lines a request may carry (header and trailer together); more are answered with
// 431. Clients of this endpoint (health checks, load balancers, curl) send about ten, and 100 is
// the default of common servers and proxies, so no real client meets it; without a count, the
// byte limit alone admits thousands of empty fields, each parsed and checked.
inline constexpr size_t kMaxHeaderFields = 100;

class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  RequestParser();

  // The method as sent (case-sensitive), the request target and the version (10, 11).
  const std::string& method() const { return method_; }
  const std::string& target() const { return target_; }
  int version() const { return version_; }
  // Whether the request carried "Expect: 100-continue".
  bool expects_continue() const { return expects_continue_; }
  // The status the request is refused with when the parse stopped on its framing (400, 431,
  // 501); nullopt otherwise.
  std::optional<int> rejection_status() const { return rejection_; }

 private:
  using string_view = boost::beast::string_view;
  using error_code = boost::beast::error_code;

  void on_request_impl(boost::beast::http::verb, string_view method, string_view target,
                       int version, error_code&) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field name, string_view, string_view value,
                     error_code&) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  size_t on_body_impl(string_view body, error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override {
    return body.size();
  }
  void on_finish_impl(error_code&) override {}
  // Stops the parse with an error; the connection answers `status`.
  void Reject(int status, error_code& ec);

  std::string method_;
  std::string target_;
  int version_ = 11;
  bool expects_continue_ = false;
  bool header_done_ = false;  // later fields are trailers
  size_t fields_ = 0;
  int hosts_ = 0;
  bool content_length_ = false;
  TransferCodings codings_;
  std::optional<int> rejection_;
};

}  // namespace kms::http

#endif  // KMS_PKG_HTTP_REQUEST_PARSER_H_
