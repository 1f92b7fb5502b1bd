#include "tools/kmsctl/check_config_command.h"

#include <cstdlib>
#include <memory>
#include <set>

#include "absl/status/statusor.h"
#include "configs/config.h"
#include "tools/kmsctl/config_printer.h"
#include "tools/kmsctl/exit_status.h"

namespace kms::kmsctl {
namespace {

// The variables the loader binds and that replace a file value whenever set and non-empty.
// ZEVO_KMS_VERSION is left out: it counts only when the file gives no version.
constexpr const char* kOverridingVariables[] = {
    "RECORDS_MASTER_KEY_SECRET",
    "RECORDS_PEPPER",
    "HTTP_HOST",
    "HTTP_PORT",
    "GRPC_HOST",
    "GRPC_PORT",
    "CONSUL_ENABLED",
    "CONSUL_AGENT_HTTP_ADDR",
    "CONSUL_TOKEN",
    "METRICS_ENABLED",
};

bool isSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

// The variables whose values the loaded record carries.
std::set<std::string> variablesInEffect(const configs::Config& config) {
  std::set<std::string> names;
  for (const char* name : kOverridingVariables) {
    if (isSet(name)) names.insert(name);
  }
  if (isSet("ZEVO_KMS_VERSION") && config.ServiceVersion == std::getenv("ZEVO_KMS_VERSION")) {
    names.insert("ZEVO_KMS_VERSION");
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
