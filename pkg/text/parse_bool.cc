/*
 * Compares the text exactly against six true spellings, then six false ones; anything else gives
 * nullopt.
 */
#include "pkg/text/parse_bool.h"

namespace kms::text {

std::optional<bool> ParseBool(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return false;
  }
  return std::nullopt;
}

}  // namespace kms::text
