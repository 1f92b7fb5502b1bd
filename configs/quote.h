// Safe rendering of untrusted text inside error messages: control characters and bytes that
// are not valid UTF-8 are escaped, so a message can neither break a terminal nor forge extra
// log lines. Stateless; safe from any thread.
#ifndef KMS_CONFIGS_QUOTE_H_
#define KMS_CONFIGS_QUOTE_H_

#include <string>
#include <string_view>

namespace kms::configs {

// Returns `text` with control characters, DEL and invalid UTF-8 bytes escaped (\n, \t, \r,
// \xNN); valid multi-byte UTF-8 sequences are kept. Backslashes are left alone.
std::string Escape(std::string_view text);

// Returns `text` between double quotes with `"` and `\` escaped and the rest as Escape does.
std::string Quote(std::string_view text);

// Returns the first `n` characters (UTF-8 code points) of `text`; an invalid byte counts as
// one character.
std::string_view FirstChars(std::string_view text, std::size_t n);

// Returns the number of characters (UTF-8 code points) of `text`; an invalid byte counts as
// one character.
std::size_t CharCount(std::string_view text);

}  // namespace kms::configs

#endif  // KMS_CONFIGS_QUOTE_H_
