#include "pkg/consul/query.h"

#include <algorithm>

#include "pkg/text/percent.h"

namespace kms::consul {

std::string EncodeQuery(const QueryParams& params) {
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out += '&';
    text::AppendPercentEncoded(out, name, text::PercentSet::kForm);
    out += '=';
    text::AppendPercentEncoded(out, value, text::PercentSet::kForm);
  }
  return out;
}

std::string EscapePath(std::string_view segment) {
  return text::PercentEncode(segment, text::PercentSet::kPathSubDelims);
}

absl::StatusOr<std::string> ServiceIDFilter(std::string_view id) {
  const bool has_quote = id.find('"') != std::string_view::npos;
  const bool has_control =
      std::any_of(id.begin(), id.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; });
  std::string filter = "Checks.ServiceID==";
  if (!has_quote && !has_control) {
    // Inside double quotes a backslash starts an escape; doubled, it stands for itself.
    filter += '"';
    for (char c : id) {
      if (c == '\\') filter += '\\';
      filter += c;
    }
    filter += '"';
    return filter;
  }
  if (id.find('`') == std::string_view::npos) {
    // Backtick strings are raw: every byte up to the closing backtick is the value.
    filter += '`';
    filter += id;
    filter += '`';
    return filter;
  }
  return absl::InvalidArgumentError(
      "service id cannot be written as one filter literal: it holds a backtick together with a "
      "double quote or a control character");
}

}  // namespace kms::consul
