// UTF-8 validation one sequence at a time, and counting characters. Stateless; any thread.
#ifndef KMS_PKG_TEXT_UTF8_H_
#define KMS_PKG_TEXT_UTF8_H_

#include <cstddef>
#include <string_view>

namespace kms::text {

// Length (1 to 4) of the valid UTF-8 sequence starting at s[pos], or 0 when the bytes there do
// not form one. Overlong forms, surrogates and code points past U+10FFFF are invalid, so a
// caller replacing bad input replaces it byte by byte. `pos` must be less than s.size().
size_t Utf8SequenceLength(std::string_view s, size_t pos);

// True when all of `s` is valid UTF-8.
bool IsValidUtf8(std::string_view s);

// Returns the first `n` characters (UTF-8 code points) of `text`; an invalid byte counts as
// one character.
std::string_view FirstChars(std::string_view text, std::size_t n);

// Returns the number of characters (UTF-8 code points) of `text`; an invalid byte counts as
// one character.
std::size_t CharCount(std::string_view text);

}  // namespace kms::text

#endif  // KMS_PKG_TEXT_UTF8_H_
