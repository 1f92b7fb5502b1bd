#include "tools/kmsctl/command_line.h"

#include <memory>
#include <string_view>
#include <utility>

#include "absl/status/statusor.h"
#include "configs/duration.h"
#include "pkg/flags/flags.h"
#include "pkg/text/quote.h"
#include "pkg/text/utf8.h"
#include "tools/kmsctl/usage.h"

namespace kms::kmsctl {
namespace {

CommandLine showHelp(std::string text) {
  CommandLine c;
  c.action = CommandLine::Action::kShowHelp;
  c.text = std::move(text);
  return c;
}

// `command` is the command the error belongs to, or empty for the command word itself.
CommandLine usageError(std::string_view command, std::string_view message) {
  CommandLine c;
  c.action = CommandLine::Action::kUsageError;
  const std::string where = command.empty() ? "kmsctl" : "kmsctl " + std::string(command);
  c.text = where + ": " + std::string(message) + "\nRun '" + where + " --help' for usage.\n";
  return c;
}

// A FlagSet that reads options anywhere among the arguments, as users of such tools expect.
std::unique_ptr<flags::FlagSet> newFlagSet(std::string_view command) {
  auto fs = std::make_unique<flags::FlagSet>("kmsctl " + std::string(command));
  fs->SetInterspersed(true);
  return fs;
}

absl::StatusOr<std::chrono::nanoseconds> parseTimeout(std::string_view text) {
  absl::StatusOr<std::chrono::nanoseconds> d = configs::ParseDuration(text);
  if (!d.ok()) return d.status();
  if (*d <= std::chrono::nanoseconds::zero() || *d > kMaxTimeout) {
    return absl::InvalidArgumentError("must be more than 0 and at most 24h");
  }
  return *d;
}

CommandLine parseGet(const std::vector<std::string>& args) {
  auto fs = newFlagSet("get");
  const std::string* address = fs->String("addr", kDefaultAddress, "");
  const std::string* caFile = fs->String("ca", "", "");
  const std::string* certFile = fs->String("cert", "", "");
  const std::string* keyFile = fs->String("key", "", "");
  const std::string* serverName = fs->String("server-name", "", "");
  const std::string* timeout = fs->String("timeout", kDefaultTimeout, "");
  const bool* json = fs->Bool("json", false, "");
  flags::Result parsed = fs->Parse(args);
  if (parsed.outcome == flags::Outcome::kHelp) return showHelp(GetUsage());
  if (parsed.outcome == flags::Outcome::kError) return usageError("get", parsed.error);

  if (parsed.args.empty()) return usageError("get", "missing ORG_ID");
  if (parsed.args.size() > 1) {
    return usageError("get", "unexpected argument " + text::Quote(parsed.args[1]));
  }
  // The identifier travels as a protobuf string, which must be UTF-8.
  if (!text::IsValidUTF8(parsed.args[0])) return usageError("get", "ORG_ID is not valid UTF-8");
  if (address->empty()) return usageError("get", "--addr must not be empty");
  if (certFile->empty() != keyFile->empty()) {
    return usageError("get", "--cert and --key must be given together");
  }
  CommandLine c;
  c.action = CommandLine::Action::kGet;
  GetOptions& o = c.get;
  o.organizationId = parsed.args[0];
  o.address = *address;
  o.caFile = *caFile;
  o.certFile = *certFile;
  o.keyFile = *keyFile;
  o.serverName = *serverName;
  o.json = *json;
  if (!o.serverName.empty() && !o.UseTLS()) {
    return usageError("get", "--server-name needs TLS (--ca, or --cert and --key)");
  }
  absl::StatusOr<std::chrono::nanoseconds> d = parseTimeout(*timeout);
  if (!d.ok()) {
    return usageError("get", "invalid value " + text::Quote(*timeout) +
                                 " for --timeout: " + std::string(d.status().message()));
  }
  o.timeout = *d;
  return c;
}

CommandLine parseCheckConfig(const std::vector<std::string>& args) {
  auto fs = newFlagSet("check-config");
  flags::Result parsed = fs->Parse(args);
  if (parsed.outcome == flags::Outcome::kHelp) return showHelp(CheckConfigUsage());
  if (parsed.outcome == flags::Outcome::kError) return usageError("check-config", parsed.error);
  if (parsed.args.empty()) return usageError("check-config", "missing FILE");
  if (parsed.args.size() > 1) {
    return usageError("check-config", "unexpected argument " + text::Quote(parsed.args[1]));
  }
  if (parsed.args[0].empty()) return usageError("check-config", "FILE must not be empty");
  CommandLine c;
  c.action = CommandLine::Action::kCheckConfig;
  c.configPath = parsed.args[0];
  return c;
}

bool isHelpWord(std::string_view arg) {
  return arg == "-h" || arg == "--help" || arg == "-help" || arg == "--h";
}

}  // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  if (args.empty()) return usageError("", "missing COMMAND");
  const std::string& command = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (isHelpWord(command)) return showHelp(MainUsage());
  if (command == "get") return parseGet(rest);
  if (command == "check-config") return parseCheckConfig(rest);
  if (command == "help") {
    if (rest.empty()) return showHelp(MainUsage());
    if (rest.size() > 1) return usageError("help", "unexpected argument " + text::Quote(rest[1]));
    if (rest[0] == "get") return showHelp(GetUsage());
    if (rest[0] == "check-config") return showHelp(CheckConfigUsage());
    return usageError("help", "unknown command " + text::Quote(rest[0]));
  }
  if (command.size() > 1 && command[0] == '-') {
    return usageError("",
                      "unknown option " + text::Quote(command) + " (options follow the command)");
  }
  return usageError("", "unknown command " + text::Quote(command));
}

}  // namespace kms::kmsctl
