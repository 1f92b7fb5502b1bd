// UTF-8 validation one sequence at a time, counting characters, and cutting text to a byte
// budget without splitting a character. Stateless; any thread.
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

// Returns the longest prefix of `text` of at most `max_bytes` bytes that does not end inside a
// valid UTF-8 sequence: a cut that would fall within a character moves back to its first byte.
// Bytes that are no part of a valid sequence are cut like any other byte.
std::string_view CutUtf8(std::string_view text, std::size_t max_bytes);

}  // namespace kms::text

#endif  // KMS_PKG_TEXT_UTF8_H_
