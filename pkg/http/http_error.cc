#include "pkg/http/http_error.h"

#include <string>

#include "absl/strings/cord.h"
#include "pkg/http/status_codes.h"

namespace kms::http {
namespace {

constexpr char kHTTPCodePayload[] = "kms.http/code";

}  // namespace

absl::Status NewHTTPError(int code) {
  absl::Status s(absl::StatusCode::kUnknown, std::string(ReasonPhrase(code)));
  s.SetPayload(kHTTPCodePayload, absl::Cord(std::to_string(code)));
  return s;
}

std::optional<int> HTTPErrorCode(const absl::Status& err) {
  const auto p = err.GetPayload(kHTTPCodePayload);
  if (!p) return std::nullopt;
  return std::stoi(std::string(*p));
}

}  // namespace kms::http
