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
  // The kPath bytes and the other sub-delimiters "!'()*": every byte RFC 3986 lets a path
  // carry as it is.
  kPathSubDelims,
  // The unreserved bytes, with a blank written as "+": a form-encoded query name or value.
  kForm,
};

// Returns `s` with every byte outside `keep` as %XX.
std::string PercentEncode(std::string_view s, PercentSet keep);

// Appends `s`, encoded as PercentEncode does, to `out`.
void AppendPercentEncoded(std::string& out, std::string_view s, PercentSet keep);

// Decodes every %XX. With `plus_is_space` (query strings) "+" becomes a blank. Returns nullopt
// when a "%" is not followed by two hex digits.
std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_space);

// Decodes the well-formed %XX escapes and keeps malformed ones as they are (for reading values
// a peer encoded, where a stray "%" must not lose the rest of the text). With `plus_is_space`
// (query strings) "+" becomes a blank.
std::string PercentDecodeLenient(std::string_view s, bool plus_is_space = false);

}  // namespace kms::text

#endif  // KMS_PKG_TEXT_PERCENT_H_
