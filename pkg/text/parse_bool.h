// Truth values written as text, in the spellings Go's strconv.ParseBool takes, so that
// switches and variables read the same everywhere. Stateless; any thread.
#ifndef KMS_PKG_TEXT_PARSE_BOOL_H_
#define KMS_PKG_TEXT_PARSE_BOOL_H_

#include <optional>
#include <string_view>

namespace kms::text {

// Reads "1", "t", "T", "TRUE", "true", "True" as true and "0", "f", "F", "FALSE", "false",
// "False" as false; anything else (other cases, blanks around, the empty text) is nullopt.
std::optional<bool> ParseBool(std::string_view text);

}  // namespace kms::text

#endif  // KMS_PKG_TEXT_PARSE_BOOL_H_
