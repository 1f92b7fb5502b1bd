// kmsctl: the operator's command-line client of the key service. Parses the command line,
// runs one command and exits with its status (exit_status.h); the only place that decides
// the process's exit status.
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "tools/kmsctl/check_config_command.h"
#include "tools/kmsctl/command_line.h"
#include "tools/kmsctl/exit_status.h"
#include "tools/kmsctl/get_command.h"
#include "tools/kmsctl/health_command.h"

int main(int argc, char** argv) {
  // A closed standard output (kmsctl get ... | head -0) shows as a write error, not a kill.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const kms::kmsctl::CommandLine line = kms::kmsctl::ParseCommandLine(args);
  switch (line.action) {
    case kms::kmsctl::CommandLine::Action::kShowHelp:
      std::cout << line.text << std::flush;
      return std::cout ? kms::kmsctl::kExitOk : kms::kmsctl::kExitFailed;
    case kms::kmsctl::CommandLine::Action::kUsageError:
      std::cerr << line.text << std::flush;
      return kms::kmsctl::kExitUsage;
    case kms::kmsctl::CommandLine::Action::kGet:
      return kms::kmsctl::RunGet(line.get, std::cout, std::cerr);
    case kms::kmsctl::CommandLine::Action::kHealth:
      return kms::kmsctl::RunHealth(line.health, std::cout, std::cerr);
    case kms::kmsctl::CommandLine::Action::kCheckConfig:
      return kms::kmsctl::RunCheckConfig(line.config_path, std::cout, std::cerr);
  }
  return kms::kmsctl::kExitUsage;
}
