/*
 * Builds the service's status errors. Wrap prefixes a cause's message with a phrase and keeps its
 * code. PathError and OpError turn an errno into an UnknownError whose text ends in the lowercased
 * system message from ErrnoText.
 */
#include "pkg/errors/errors.h"

#include <cctype>
#include <cstring>

namespace kms::errors {

absl::Status Wrap(const absl::Status& cause, std::string_view phrase) {
  if (cause.ok()) return cause;
  std::string text(phrase);
  text += ": ";
  text.append(cause.message().data(), cause.message().size());
  return absl::Status(cause.code(), text);
}

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  std::string text = ::strerror_r(err, buf, sizeof(buf));
  // Only the first byte is lowered, so "No such file or directory" becomes "no such file or
  // directory".
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

absl::Status PathError(std::string_view op, std::string_view path, int err) {
  return absl::UnknownError(std::string(op) + " " + std::string(path) + ": " + ErrnoText(err));
}

absl::Status OpError(std::string_view op, int err) {
  return absl::UnknownError(std::string(op) + ": " + ErrnoText(err));
}

}  // namespace kms::errors
