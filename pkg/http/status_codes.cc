/*
 * Answers two questions about a status code: its reason phrase, taken from Boost.Beast's table,
 * and whether a reply with that code may carry a body.
 */
#include "pkg/http/status_codes.h"

#include <boost/beast/http/status.hpp>
#include <ostream>  // status.hpp uses it without including it

namespace kms::http {

std::string_view ReasonPhrase(int code) {
  namespace bhttp = boost::beast::http;
  const boost::beast::string_view r = bhttp::obsolete_reason(static_cast<bhttp::status>(code));
  // Beast's marker for a code it has no phrase for becomes an empty view.
  if (r == "<unknown-status>") return {};
  return {r.data(), r.size()};
}

bool StatusAllowsBody(int code) {
  return !((code >= 100 && code < 200) || code == 204 || code == 304);
}

}  // namespace kms::http
