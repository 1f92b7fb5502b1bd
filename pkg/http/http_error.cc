/*
 * Builds an error whose message is the status's reason phrase and whose code is kept as decimal
 * text in a payload, which HttpErrorCode reads back.
 */
#include "pkg/http/http_error.h"

#include <string>

#include "absl/strings/cord.h"
#include "pkg/http/status_codes.h"

namespace kms::http {
namespace {

constexpr char kHttpCodePayload[] = "kms.http/code";

}  // namespace

absl::Status NewHttpError(int code) {
  absl::Status s(absl::StatusCode::kUnknown, std::string(ReasonPhrase(code)));
  s.SetPayload(kHttpCodePayload, absl::Cord(std::to_string(code)));
  return s;
}

std::optional<int> HttpErrorCode(const absl::Status& err) {
  const auto p = err.GetPayload(kHttpCodePayload);
  if (!p) return std::nullopt;
  // The payload holds the text NewHttpError wrote, e.g. "405" gives 405.
  return std::stoi(std::string(*p));
}

}  // namespace kms::http
