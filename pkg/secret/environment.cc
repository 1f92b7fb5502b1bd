/*
 * Scans environ for entries of the form name=value and zeroes each value's bytes in place, leaving
 * the name and '=' so the variable then reads as empty.
 */
#include "pkg/secret/environment.h"

#include <string.h>
#include <unistd.h>

namespace kms::secret {

bool WipeEnvironmentValue(std::string_view name) {
  bool wiped = false;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // Requiring '=' right after the name keeps a variable whose name merely begins the same way
    // from matching; the size check keeps that index in range.
    if (text.size() <= name.size() || !text.starts_with(name) || text[name.size()] != '=') {
      continue;
    }
    char* value = *entry + name.size() + 1;
    const std::size_t length = text.size() - name.size() - 1;
    ::explicit_bzero(value, length);
    // An already-empty value wipes nothing, so a second call for the same name returns false.
    wiped = wiped || length > 0;
  }
  return wiped;
}

}  // namespace kms::secret
