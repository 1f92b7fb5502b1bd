// The key service's entry point: reads the command line and the configuration, starts the
// application, waits for a termination signal and shuts down. Every exit goes through
// linelog::Exit so that serving threads never race static destructors.
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "cmd/kms/signals.h"
#include "cmd/kms/standard_descriptors.h"
#include "configs/config.h"
#include "internal/app/app.h"
#include "pkg/flags/flags.h"
#include "pkg/linelog/linelog.h"

namespace {

using kms::linelog::Exit;
using kms::linelog::Fatal;

std::string StatusText(const absl::Status& s) { return std::string(s.message()); }

// Writes `s` to standard error as it is, without the logger's date prefix.
void WriteStderr(const std::string& s) {
  std::fputs(s.c_str(), stderr);
  std::fflush(stderr);
}

// Every connection holds a descriptor, and the usual soft limit (1024) is far below what the
// service is allowed (the hard limit). Raising it needs no privilege; when it fails the service
// runs with the lower limit and closes idle connections sooner.
void RaiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace

int main(int argc, char** argv) {
  // Before any file is opened, so that none of them becomes standard input, output or error.
  if (absl::Status s = kms::cmd::OpenClosedStandardDescriptors(); !s.ok()) Fatal(StatusText(s));
  // A peer or log reader that went away must show as a write error, not kill the service.
  std::signal(SIGPIPE, SIG_IGN);
  RaiseDescriptorLimit();
  kms::flags::FlagSet flags(argc > 0 ? argv[0] : "kms");
  const std::string* config_path = flags.String("config", "", "path for yaml config");
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  kms::flags::Result parsed = flags.Parse(args);
  switch (parsed.outcome) {
    case kms::flags::Outcome::kOk:
      break;
    case kms::flags::Outcome::kHelp:
      WriteStderr(flags.Usage());
      Exit(0);
    case kms::flags::Outcome::kError:
      WriteStderr(parsed.error + "\n" + flags.Usage());
      Exit(2);
  }

  if (config_path->empty()) Fatal("received empty config file");
  // Neither the record nor the App is ever destroyed: the process ends through Exit with the
  // serving threads still reading them.
  absl::StatusOr<std::unique_ptr<kms::configs::Config>> config =
      kms::configs::NewConfig(*config_path);
  if (!config.ok()) {
    // An identifier that is not random must not serve; its own status, its own bare text.
    if (kms::configs::IsRandomSourceFailure(config.status())) {
      WriteStderr(StatusText(config.status()) + "\n");
      Exit(2);
    }
    Fatal(StatusText(config.status()));
  }
  kms::linelog::Printf("version: {}", (*config)->service_version);

  std::unique_ptr<kms::app::App> app = kms::app::NewApp(**config);
  if (absl::Status s = app->Start(); !s.ok()) Fatal("failed to start app: " + StatusText(s));

  // Only now do the termination signals stop ending the process at once.
  if (absl::Status s = kms::cmd::NotifyTerminationSignals(); !s.ok()) {
    Fatal("failed to watch signals: " + StatusText(s));
  }
  if (absl::Status s = kms::cmd::WaitTerminationSignal(); !s.ok()) {
    Fatal("failed to watch signals: " + StatusText(s));
  }
  // A second signal cuts a drain short.
  app->GracefulDown(kms::cmd::LaterSignalFd());
  Exit(0);
}
