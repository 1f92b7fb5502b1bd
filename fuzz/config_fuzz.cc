// libFuzzer target for the configuration reader: any bytes must end in a load or in one of the
// reader's three error forms (syntax, mismatches, excessive aliasing), never in a crash, a leak,
// a hang or unbounded memory, and a failed read must leave the record untouched. Run with
// -timeout=1 -rss_limit_mb=64 (and -max_len=65536) to hold every input to the cost of a file of
// its size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "configs/alias_limit.h"
#include "configs/config.h"
#include "configs/yaml_reader.h"

namespace {

// An upper bound of the line numbers libyaml can give for `s`: every LF, CR and NEL byte and
// every LS or PS character may end a line, and the end of the stream counts as one more line
// break when the last line has none.
std::size_t MaxLines(std::string_view s) {
  std::size_t breaks = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b == '\n' || b == '\r' || b == 0x85 || (b == 0xE2 && s.substr(i, 2) == "\xE2\x80")) {
      ++breaks;
    }
  }
  return breaks + 2;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  kms::configs::Config config;
  config.organization = "untouched";
  const absl::Status status = kms::configs::UnmarshalConfig(input, config);
  if (status.ok()) return 0;

  const std::string text(status.message());
  Check(config.organization == "untouched");
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    Check(c == '\n' || (b >= 0x20 && b != 0x7F));
  }
  constexpr std::string_view kSyntax = "yaml: line ";
  if (text.starts_with("yaml: unmarshal errors:\n  line ")) return 0;
  if (text == kms::configs::kExcessiveAliasing) return 0;
  Check(text.starts_with(kSyntax));
  // "yaml: line N: PROBLEM" with 1 <= N <= the lines the input can have.
  std::size_t line = 0;
  std::size_t i = kSyntax.size();
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    line = line * 10 + static_cast<std::size_t>(text[i] - '0');
  }
  Check(text.substr(i, 2) == ": " && text.size() > i + 2);
  const bool utf16 = input.starts_with("\xFF\xFE") || input.starts_with("\xFE\xFF");
  Check(line >= 1 && (utf16 || line <= MaxLines(input)));
  return 0;
}
