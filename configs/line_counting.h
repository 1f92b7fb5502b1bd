// Line numbers of byte offsets in YAML input, for error texts: libyaml reports some failures
// by byte offset alone. Pure functions; safe from any thread.
#ifndef KMS_CONFIGS_LINE_COUNTING_H_
#define KMS_CONFIGS_LINE_COUNTING_H_

#include <cstddef>
#include <string_view>

namespace kms::configs {

// The 0-based line of byte `offset` of `content`, counting the line breaks libyaml counts:
// LF, CR not followed by LF, and in UTF-8 also NEL, LS and PS. An offset past the end counts
// the whole of `content`.
std::size_t LineOfUtf8Offset(std::string_view content, std::size_t offset);

// The same for UTF-16 input, whose offsets count bytes of 16-bit units; `little_endian`
// gives the byte order.
std::size_t LineOfUtf16Offset(std::string_view content, std::size_t offset, bool little_endian);

}  // namespace kms::configs

#endif  // KMS_CONFIGS_LINE_COUNTING_H_
