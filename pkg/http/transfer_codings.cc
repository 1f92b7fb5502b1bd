#include "pkg/http/transfer_codings.h"

#include <algorithm>
#include <array>

namespace kms::http {
namespace {

// The registered codings (x-gzip and x-compress are aliases). Only their names matter here.
constexpr std::array<std::string_view, 5> kKnownOthers = {"compress", "deflate", "gzip",
                                                          "x-compress", "x-gzip"};

// ASCII only, whatever the process locale.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return Lower(x) == Lower(y); });
}

bool IsTokenChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

void TransferCodings::Add(std::string_view value) {
  present_ = true;
  for (;;) {
    const size_t comma = value.find(',');
    const std::string_view element = TrimOws(value.substr(0, comma));
    // Empty list elements carry nothing and are skipped, as lists allow.
    if (!element.empty()) {
      if (!std::all_of(element.begin(), element.end(), IsTokenChar)) {
        // Parameters (";"), quoting, or two words in one element: none of the codings accepted
        // here takes any, and a reader that sees them otherwise would frame the body otherwise.
        malformed_ = true;
      } else if (EqualsIgnoreCase(element, "chunked")) {
        ++chunked_;
        chunked_last_ = true;
      } else {
        chunked_last_ = false;
        const bool known =
            std::any_of(kKnownOthers.begin(), kKnownOthers.end(),
                        [&](std::string_view k) { return EqualsIgnoreCase(element, k); });
        if (!known) unknown_ = true;
      }
      ++codings_;
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
}

TransferCodings::Verdict TransferCodings::verdict() const {
  if (!present_) return Verdict::kAbsent;
  if (malformed_) return Verdict::kMalformed;
  if (unknown_) return Verdict::kUnknown;
  if (codings_ == 0 || chunked_ != 1 || !chunked_last_) return Verdict::kMalformed;
  return Verdict::kChunked;
}

}  // namespace kms::http
