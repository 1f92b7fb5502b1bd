#include "internal/app/http/request_parser.h"

#include <boost/beast/core/string.hpp>
#include <limits>

namespace kms::app::http {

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

void RequestParser::on_field_impl(boost::beast::http::field name, string_view, string_view value,
                                  error_code&) {
  if (name == boost::beast::http::field::expect && boost::beast::iequals(value, "100-continue")) {
    expects_continue_ = true;
  }
}

}  // namespace kms::app::http
