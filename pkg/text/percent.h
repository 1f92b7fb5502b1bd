// Percent-encoding (%XX) of bytes, for URLs and for header values that must stay printable.
// Stateless; any thread.
#ifndef KMS_PKG_TEXT_PERCENT_H_
#define KMS_PKG_TEXT_PERCENT_H_

#include <optional>
#include <string>
#include <string_view>

namespace kms::text {

// Which bytes PercentEncode copies unchanged; every other byte becomes %XX (upper-case hex).
enum class PercentSet {
  // Printable ASCII (0x20-0x7E) except "%": gRPC's status message header.
  kPrintable,
  // Letters, digits and "-_.~": a URL query component (RFC 3986 unreserved).
  kUnreserved,
  // The unreserved bytes and "$&+,/:;=@": a URL path as a browser writes it.
  kPath,
};

std::string PercentEncode(std::string_view s, PercentSet keep);

// Decodes every %XX. With `plus_is_space` (query strings) "+" becomes a blank. Returns nullopt
// when a "%" is not followed by two hex digits.
std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_space);

// Decodes the well-formed %XX escapes and keeps malformed ones as they are (for reading values
// a peer encoded, where a stray "%" must not lose the rest of the text).
std::string PercentDecodeLenient(std::string_view s);

}  // namespace kms::text

#endif  // KMS_PKG_TEXT_PERCENT_H_
