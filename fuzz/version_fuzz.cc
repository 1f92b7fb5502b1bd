// Any version text gives a ServiceInfo without crashing, keeps the text as it came, and a
// version it reads prints as text that reads back to the same version.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pkg/version/version.h"

namespace {

[[noreturn]] void Fail(const char* what, std::string_view raw) {
  std::fprintf(stderr, "%s\nraw: %.*s\n", what, static_cast<int>(raw.size()), raw.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const kms::version::ServiceInfo info = kms::version::NewServiceInfo(raw);
  if (info.raw_version != raw) Fail("RawVersion differs from the input", raw);
  if (info.IsVersionChanged(raw)) Fail("the same text counts as changed", raw);
  if (info.stand.str().empty()) Fail("empty stand", raw);
  if (!info.version.IsEmpty()) {
    const std::string printed = info.version.String();
    if (kms::version::ParseHybridVersion(printed) != info.version) {
      Fail("the printed version reads back differently", raw);
    }
    if (info.version.LessThan(info.version)) Fail("a version is less than itself", raw);
  }
  // Comparisons must not crash whatever the stand.
  static_cast<void>(info.VersionLessThan(info.version));
  static_cast<void>(info.VersionLessThan(kms::version::Version{1, 2, 3}));
  return 0;
}
