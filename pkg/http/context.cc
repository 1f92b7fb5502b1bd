/*
 * Implements Context's lazy query parsing and its reply helpers, which set status, headers and
 * body on the Context's Response and always return OK.
 */
#include "pkg/http/context.h"

namespace kms::http {

const Query& Context::QueryParams() const {
  if (!query_) query_.emplace(raw_query_);
  return *query_;
}

std::string Context::QueryParam(std::string_view name) const {
  std::optional<std::string_view> v = QueryParams().First(name);
  return v ? std::string(*v) : std::string();
}

absl::Status Context::Blob(int code, std::string_view content_type, std::string_view body) {
  // A Content-Type the handler set beforehand wins over `content_type`.
  if (response_.Header("Content-Type").empty()) response_.SetHeader("Content-Type", content_type);
  response_.WriteHeader(code);
  response_.Write(body);
  return absl::OkStatus();
}

absl::Status Context::NoContent(int code) {
  response_.WriteHeader(code);
  return absl::OkStatus();
}

}  // namespace kms::http
