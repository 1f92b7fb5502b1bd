// Safe rendering of untrusted text inside messages: control characters and bytes that are not
// valid UTF-8 are escaped, so a message can neither break a terminal nor forge extra log lines.
// Stateless; safe from any thread.
#ifndef KMS_PKG_TEXT_QUOTE_H_
#define KMS_PKG_TEXT_QUOTE_H_

#include <string>
#include <string_view>

namespace kms::text {

// What Quote does with bytes of 0x80 and above.
enum class HighBytes {
  kEscapeInvalidUtf8,  // valid UTF-8 sequences kept, every other such byte as \xNN
  kKeep,               // copied as they are, valid UTF-8 or not
};

// Returns `text` with control characters, DEL and invalid UTF-8 bytes escaped (\n, \t, \r,
// \xNN); valid multi-byte UTF-8 sequences are kept. Backslashes are left alone.
std::string Escape(std::string_view text);

// Returns `text` between double quotes with `"` and `\` escaped, \n, \t and \r as such, other
// control characters and DEL as \xNN (lower-case hex), and high bytes as `high` says.
std::string Quote(std::string_view text, HighBytes high = HighBytes::kEscapeInvalidUtf8);

}  // namespace kms::text

#endif  // KMS_PKG_TEXT_QUOTE_H_
