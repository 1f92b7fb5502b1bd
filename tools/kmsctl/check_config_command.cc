#include "tools/kmsctl/check_config_command.h"

#include <cstdlib>
#include <memory>
#include <set>
#include <string_view>

#include "absl/status/statusor.h"
#include "configs/config.h"
#include "configs/env.h"
#include "tools/kmsctl/config_printer.h"
#include "tools/kmsctl/exit_status.h"

namespace kms::kmsctl {
namespace {

bool isSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

// The variables whose values the loaded record carries.
std::set<std::string> variablesInEffect(const configs::Config& config) {
  std::set<std::string> names;
  for (const char* name : configs::kBoundVariables) {
    // ZEVO_KMS_VERSION counts only when the file gives no version; the others replace a file
    // value whenever set and non-empty.
    if (std::string_view(name) == "ZEVO_KMS_VERSION") {
      if (isSet(name) && config.ServiceVersion == std::getenv(name)) names.insert(name);
    } else if (isSet(name)) {
      names.insert(name);
    }
  }
  return names;
}

}  // namespace

int RunCheckConfig(const std::string& path, std::ostream& out, std::ostream& err) {
  absl::StatusOr<std::unique_ptr<configs::Config>> config = configs::NewConfig(path);
  if (!config.ok()) {
    err << "kmsctl: " << config.status().message() << "\n";
    return kExitFailed;
  }
  out << FormatConfig(**config, variablesInEffect(**config));
  out.flush();
  if (!out) {
    err << "kmsctl: write standard output failed\n";
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace kms::kmsctl
