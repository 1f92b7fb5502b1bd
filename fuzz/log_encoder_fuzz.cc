// Any entry the logger may be asked to write encodes to exactly one valid JSON line.
//
// Input: the first byte picks the level (any int8 value, including ones off the scale), the
// rest up to the first NUL is the logger name and what follows is the message. The line must
// end with its only line feed and parse as a JSON object whose members are the expected ones,
// and a message (or name) that is valid UTF-8 must come back from the parser unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "nlohmann/json.hpp"
#include "pkg/logger/encoder.h"
#include "pkg/text/utf8.h"

namespace {

[[noreturn]] void Fail(const char* what, const std::string& line) {
  std::fprintf(stderr, "%s\nline: %s\n", what, line.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t nul = input.find('\0');
  const std::string_view name = nul == std::string_view::npos ? "" : input.substr(0, nul);
  const std::string_view message = nul == std::string_view::npos ? input : input.substr(nul + 1);

  kms::logger::Entry entry;
  entry.level = static_cast<kms::logger::Level>(static_cast<int8_t>(data[0]));
  entry.local.tm_year = 124;
  entry.local.tm_mday = 5;
  entry.local.tm_gmtoff = (data[0] & 1) ? 0 : -(9 * 3600 + 30 * 60);
  entry.millisecond = data[0] % 1000;
  entry.name = name;
  entry.caller = {(data[0] & 2) != 0, "pkg/logger/x.cc", 41};
  entry.message = message;

  std::string scratch, line;
  kms::logger::EncodeEntry(entry, scratch, line);

  if (line.empty() || line.back() != '\n') Fail("line does not end with a line feed", line);
  const std::string_view body(line.data(), line.size() - 1);
  if (body.find('\n') != std::string_view::npos) Fail("line feed inside the line", line);
  const nlohmann::json parsed = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) Fail("not a JSON object", line);
  for (const char* key : {"level", "ts", "msg"}) {
    if (!parsed.contains(key) || !parsed[key].is_string()) Fail("member missing", line);
  }
  if (name.empty() == parsed.contains("logger")) Fail("logger member wrong", line);
  if (entry.caller.defined != parsed.contains("caller")) Fail("caller member wrong", line);
  if (parsed.size() != 3u + !name.empty() + entry.caller.defined) Fail("extra members", line);
  if (kms::text::IsValidUtf8(message) && parsed["msg"].get<std::string>() != message) {
    Fail("message did not round-trip", line);
  }
  if (!name.empty() && kms::text::IsValidUtf8(name) &&
      parsed["logger"].get<std::string>() != "[" + std::string(name) + "]") {
    Fail("name did not round-trip", line);
  }
  return 0;
}
