/*
 * Loads the configuration at `path`, runs the service's start checks against the current time,
 * writes every failure and warning to `err`, and prints the formatted settings to `out` only when
 * no check failed.
 */
#include "tools/kmsctl/check_config_command.h"

#include <ctime>
#include <memory>
#include <ostream>

#include "absl/status/statusor.h"
#include "configs/config.h"
#include "configs/env.h"
#include "internal/app/start_checks.h"
#include "tools/kmsctl/config_printer.h"
#include "tools/kmsctl/exit_status.h"

namespace kms::kmsctl {

int RunCheckConfig(const std::string& path, std::ostream& out, std::ostream& err) {
  absl::StatusOr<std::unique_ptr<configs::Config>> config = configs::NewConfig(path);
  if (!config.ok()) {
    err << "kmsctl: " << config.status().message() << "\n";
    return kExitFailed;
  }
  const app::StartCheck check = app::CheckStart(**config, std::time(nullptr));
  for (const std::string& failure : check.failures) err << "kmsctl: " << failure << "\n";
  for (const std::string& warning : check.warnings) err << "kmsctl: warning: " << warning << "\n";
  // Warnings are written before this test, so they still reach `err` when a failure ends the run
  // with kExitFailed.
  if (!check.failures.empty()) return kExitFailed;
  out << FormatConfig(**config, configs::VariablesInEffect(**config));
  return FinishOutput(out, err, kExitOk);
}

}  // namespace kms::kmsctl
