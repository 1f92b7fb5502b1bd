#include "pkg/http/request_parser.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <limits>

namespace kms::http {

namespace bhttp = boost::beast::http;

RequestParser::RequestParser() {
  header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
  // Bodies are dropped, so they need no limit. (An empty optional would compare as smaller
  // than any length in this Beast version; the maximum is the safe form of "none".)
  body_limit(std::numeric_limits<std::uint64_t>::max());
}

void RequestParser::on_request_impl(boost::beast::http::verb, string_view method,
                                    string_view target, int version, error_code&) {
  method_.assign(method.data(), method.size());
  target_.assign(target.data(), target.size());
  version_ = version;
}

void RequestParser::Reject(int status, error_code& ec) {
  rejection_ = status;
  // Any parse error stops the parser; the status above is what the connection answers.
  ec = bhttp::error::bad_value;
}

void RequestParser::on_field_impl(bhttp::field name, string_view, string_view value,
                                  error_code& ec) {
  if (++fields_ > kMaxHeaderFields) return Reject(431, ec);
  // Trailer fields are dropped unread; the parser itself refuses framing fields among them.
  if (header_done_) return;
  switch (name) {
    case bhttp::field::expect:
      if (boost::beast::iequals(value, "100-continue")) expects_continue_ = true;
      break;
    case bhttp::field::host:
      if (++hosts_ > 1) return Reject(400, ec);
      break;
    case bhttp::field::content_length:
      content_length_ = true;
      break;
    case bhttp::field::transfer_encoding:
      codings_.Add({value.data(), value.size()});
      break;
    default:
      break;
  }
}

void RequestParser::on_header_impl(error_code& ec) {
  header_done_ = true;
  const TransferCodings::Verdict framing = codings_.verdict();
  if (framing != TransferCodings::Verdict::kAbsent) {
    // Either length field alone could be read as the end of the body; an HTTP/1.0 hop may not
    // know chunked at all.
    if (content_length_ || version_ < 11) return Reject(400, ec);
    if (framing == TransferCodings::Verdict::kUnknown) return Reject(501, ec);
    if (framing == TransferCodings::Verdict::kMalformed) return Reject(400, ec);
  }
  if (version_ >= 11 && hosts_ == 0) return Reject(400, ec);
}

}  // namespace kms::http
