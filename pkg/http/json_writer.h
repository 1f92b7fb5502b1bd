// JSON text for the HTTP endpoint's replies: a small streaming writer that produces either the
// compact form or the indented form (two blanks per level, a blank after each colon), with
// strings escaped so the text is safe to embed in HTML.
//
// A JsonWriter appends to a string it does not own and is used by one thread at a time; the
// free functions are stateless.
#ifndef KMS_PKG_HTTP_JSON_WRITER_H_
#define KMS_PKG_HTTP_JSON_WRITER_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kms::http {

// Appends `s` as a double-quoted JSON string. Always escapes what JSON requires (quote,
// backslash, control characters; \b \f \n \r \t in short form, the rest as \u00XX), the line
// and paragraph separators U+2028 and U+2029, and each byte of invalid UTF-8 as \ufffd. With
// `html_safe`, also <, > and & as \u003c, \u003e and \u0026. Other text is copied unchanged.
void AppendJsonString(std::string& out, std::string_view s, bool html_safe = true);

// Writes one JSON value into `out`. Callers must pair BeginObject/EndObject and give every
// member a Key before its value; the writer does not validate the sequence.
class JsonWriter {
 public:
  // `pretty` selects the indented form; `out` must outlive the writer.
  JsonWriter(std::string& out, bool pretty) : out_(out), pretty_(pretty) {}

  // Opens an object; members follow as Key + value.
  void BeginObject();
  // Closes the innermost open object.
  void EndObject();
  // Starts a member of the innermost open object.
  void Key(std::string_view key);
  // A string value, HTML-safe escaped.
  void String(std::string_view value);
  // An integer value.
  void Int(int64_t value);

 private:
  void NewLine(size_t depth);

  std::string& out_;
  const bool pretty_;
  std::vector<bool> has_members_;  // one entry per open object
};

// The encoder Context::JSON finds for a string: a JSON string. Reply types add their own
// MarshalJson(JsonWriter&, const T&) beside themselves.
void MarshalJson(JsonWriter& w, std::string_view s);

}  // namespace kms::http

#endif  // KMS_PKG_HTTP_JSON_WRITER_H_
