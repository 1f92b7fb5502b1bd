#include "pkg/http/response.h"

#include "absl/strings/match.h"
#include "pkg/http/status_codes.h"

namespace kms::http {
namespace {

// Header names compare without regard to ASCII letter case.
bool SameName(std::string_view a, std::string_view b) {
  return absl::EqualsIgnoreCase(absl::string_view(a.data(), a.size()),
                                absl::string_view(b.data(), b.size()));
}

}  // namespace

void Response::WriteHeader(int code) {
  if (committed_) return;  // a status once chosen is final, as on the wire
  status_ = code;
  committed_ = true;
}

void Response::Write(std::string_view bytes) {
  if (!committed_) WriteHeader(200);
  if (!StatusAllowsBody(status_)) return;
  body_.append(bytes.data(), bytes.size());
}

void Response::SetHeader(std::string_view name, std::string_view value) {
  for (auto& [n, v] : headers_) {
    if (SameName(n, name)) {
      v = std::string(value);
      return;
    }
  }
  headers_.emplace_back(std::string(name), std::string(value));
}

std::string_view Response::Header(std::string_view name) const {
  for (const auto& [n, v] : headers_) {
    if (SameName(n, name)) return v;
  }
  return {};
}

}  // namespace kms::http
