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
#include "configs/env.h"
#include "internal/app/app.h"
#include "pkg/flags/flags.h"
#include "pkg/linelog/linelog.h"
#include "pkg/secret/process_dumpable.h"
#include "pkg/systemd/notify.h"

namespace {

using kms::linelog::Exit;
using kms::linelog::Fatal;

std::string StatusText(const absl::Status& s) { return std::string(s.message()); }

// Writes `s` to standard error as it is, without the logger's date prefix.
void WriteStderr(const std::string& s) {
  std::fputs(s.c_str(), stderr);
  std::fflush(stderr);
}

// A notice the service manager does not take is reported; the service runs on regardless.
void NotifyManager(const std::string& state) {
  if (absl::Status s = kms::systemd::Notify(state); !s.ok()) {
    kms::linelog::Printf("failed to tell the service manager {}: {}", state, StatusText(s));
  }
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
  // Before any secret is read: no core file, no ptrace by the same user, /proc/PID/environ and
  // the memory files readable by root only.
  if (absl::Status s = kms::secret::MakeProcessNonDumpable(); !s.ok()) Fatal(StatusText(s));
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
  // The loader has read the secrets' variables: their values leave the environment block.
  kms::configs::WipeSecretVariables();
  kms::linelog::Printf("version: {}", (*config)->service_version);

  std::unique_ptr<kms::app::App> app = kms::app::NewApp(**config);
  if (absl::Status s = app->Start(); !s.ok()) Fatal("failed to start app: " + StatusText(s));

  // Only now do the termination signals stop ending the process at once.
  if (absl::Status s = kms::cmd::NotifyTerminationSignals(); !s.ok()) {
    Fatal("failed to watch signals: " + StatusText(s));
  }
  // Ready once both listeners accept (a listener that cannot open ends the process instead),
  // and only now that a stop request goes through the shutdown sequence.
  app->WaitListenersOpen();
  NotifyManager("READY=1");
  if (absl::Status s = kms::cmd::WaitTerminationSignal(); !s.ok()) {
    Fatal("failed to watch signals: " + StatusText(s));
  }
  NotifyManager("STOPPING=1");
  // A second signal cuts a drain short.
  app->GracefulDown(kms::cmd::LaterSignalFd());
  Exit(0);
}
