// JSON string literals, escaped for the two kinds of JSON text the service writes: log lines and
// HTTP reply bodies. Stateless; any thread.
#ifndef KMS_PKG_TEXT_JSON_STRING_H_
#define KMS_PKG_TEXT_JSON_STRING_H_

#include <string>
#include <string_view>

namespace kms::text {

struct JsonEscapeOptions {
  // Also escape <, > and & (as \u003c, \u003e, \u0026), so the text is safe inside HTML.
  bool html_safe = false;
  // Write backspace and form feed as \b and \f (else \u0008 and \u000c).
  bool short_backspace_formfeed = false;
  // Escape U+2028 and U+2029, which end lines in JavaScript.
  bool escape_line_separators = false;
};

// Appends the body of a JSON string (without the surrounding quotes): quote, backslash and
// control characters escaped (\n \r \t in short form, the rest as \u00XX), each byte that is
// not part of valid UTF-8 as \ufffd, and the rest copied unchanged, as `options` adds.
void AppendJsonEscaped(std::string& out, std::string_view s, const JsonEscapeOptions& options);

}  // namespace kms::text

#endif  // KMS_PKG_TEXT_JSON_STRING_H_
