#include "pkg/consul/query.h"

#include <algorithm>

namespace kms::consul {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

void appendEscaped(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

void appendFormEncoded(std::string& out, std::string_view text) {
  for (unsigned char c : text) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      appendEscaped(out, c);
    }
  }
}

}  // namespace

std::string EncodeQuery(const QueryParams& params) {
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out += '&';
    appendFormEncoded(out, name);
    out += '=';
    appendFormEncoded(out, value);
  }
  return out;
}

std::string EscapePath(std::string_view segment) {
  static constexpr std::string_view kKept = "$&+,/:;=@!'()*";
  std::string out;
  out.reserve(segment.size());
  for (unsigned char c : segment) {
    if (unreserved(c) || kKept.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

absl::StatusOr<std::string> ServiceIDFilter(std::string_view id) {
  const bool hasQuote = id.find('"') != std::string_view::npos;
  const bool hasControl =
      std::any_of(id.begin(), id.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; });
  std::string filter = "Checks.ServiceID==";
  if (!hasQuote && !hasControl) {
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
