/*
 * Turns kmsctl's argument list into a CommandLine: the action to run with its options, or the help
 * or usage-error text to print instead. ParseCommandLine picks the command from the first word and
 * hands the remaining words to that command's parser. Each parser builds its own FlagSet,
 * registers the shared connection flags through ConnectionFlags when it connects, parses, and
 * stops early through HelpOrError on help or a flag error. Every usage error ends with a hint to
 * run the same command with --help. Nothing is printed here; the caller acts on the returned
 * action and text.
 */
#include "tools/kmsctl/command_line.h"

#include <memory>
#include <optional>
#include <string>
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

CommandLine ShowHelp(std::string text) {
  CommandLine c;
  c.action = CommandLine::Action::kShowHelp;
  c.text = std::move(text);
  return c;
}

// `command` is the command the error belongs to, or empty for the command word itself.
CommandLine UsageError(std::string_view command, std::string_view message) {
  CommandLine c;
  c.action = CommandLine::Action::kUsageError;
  const std::string where = command.empty() ? "kmsctl" : "kmsctl " + std::string(command);
  // For example, UsageError("get", "missing ORG_ID") gives "kmsctl get: missing ORG_ID", then "Run
  // 'kmsctl get --help' for usage.", each followed by a newline.
  c.text = where + ": " + std::string(message) + "\nRun '" + where + " --help' for usage.\n";
  return c;
}

// What a command's flags make of the command line when they end it: its help (`usage`) when
// asked for, its usage error when they do not parse; nothing when the command goes on.
std::optional<CommandLine> HelpOrError(const flags::Result& parsed, std::string_view command,
                                       std::string (*usage)()) {
  if (parsed.outcome == flags::Outcome::kHelp) return ShowHelp(usage());
  if (parsed.outcome == flags::Outcome::kError) return UsageError(command, parsed.error);
  return std::nullopt;
}

// A FlagSet that reads options anywhere among the arguments, as users of such tools expect.
std::unique_ptr<flags::FlagSet> NewFlagSet(std::string_view command) {
  auto fs = std::make_unique<flags::FlagSet>("kmsctl " + std::string(command));
  // With this, "get ORG --json" and "get --json ORG" parse alike.
  fs->SetInterspersed(true);
  return fs;
}

absl::StatusOr<std::chrono::nanoseconds> ParseTimeout(std::string_view text) {
  absl::StatusOr<std::chrono::nanoseconds> d = configs::ParseDuration(text);
  if (!d.ok()) return d.status();
  // Zero and negative durations are rejected, and kMaxTimeout itself is still accepted.
  if (*d <= std::chrono::nanoseconds::zero() || *d > kMaxTimeout) {
    return absl::InvalidArgumentError("must be more than 0 and at most 24h");
  }
  return *d;
}

// The options `get` and `health` share, registered on one FlagSet.
struct ConnectionFlags {
  // Read must run only after fs has parsed the arguments, as ParseGet and ParseHealth do, so that
  // these pointers yield the parsed values rather than the defaults.
  explicit ConnectionFlags(flags::FlagSet& fs)
      : address(fs.String("addr", kDefaultAddress, "")),
        ca_file(fs.String("ca", "", "")),
        cert_file(fs.String("cert", "", "")),
        key_file(fs.String("key", "", "")),
        server_name(fs.String("server-name", "", "")),
        timeout(fs.String("timeout", kDefaultTimeout, "")) {}

  // Fills `o` from the parsed flags; returns the usage error, or empty.
  std::string Read(ConnectionOptions& o) const {
    if (address->empty()) return "--addr must not be empty";
    // Giving only one of the two is an error; giving neither is allowed and means no client
    // certificate.
    if (cert_file->empty() != key_file->empty()) return "--cert and --key must be given together";
    o.address = *address;
    o.ca_file = *ca_file;
    o.cert_file = *cert_file;
    o.key_file = *key_file;
    o.server_name = *server_name;
    // This check comes after the file fields are copied because UseTls reads them from `o`.
    if (!o.server_name.empty() && !o.UseTls()) {
      return "--server-name needs TLS (--ca, or --cert and --key)";
    }
    absl::StatusOr<std::chrono::nanoseconds> d = ParseTimeout(*timeout);
    // A timeout of "0s" parses as a duration but fails the range test, giving "invalid value", the
    // quoted text, and " for --timeout: must be more than 0 and at most 24h".
    if (!d.ok()) {
      return "invalid value " + text::Quote(*timeout) +
             " for --timeout: " + std::string(d.status().message());
    }
    o.timeout = *d;
    return "";
  }

  const std::string* address;
  const std::string* ca_file;
  const std::string* cert_file;
  const std::string* key_file;
  const std::string* server_name;
  const std::string* timeout;
};

CommandLine ParseGet(const std::vector<std::string>& args) {
  auto fs = NewFlagSet("get");
  const ConnectionFlags connection(*fs);
  const bool* json = fs->Bool("json", false, "");
  flags::Result parsed = fs->Parse(args);
  if (auto end = HelpOrError(parsed, "get", &GetUsage)) return *std::move(end);

  // get takes exactly one positional argument, and the first extra one is named in the error.
  if (parsed.args.empty()) return UsageError("get", "missing ORG_ID");
  if (parsed.args.size() > 1) {
    return UsageError("get", "unexpected argument " + text::Quote(parsed.args[1]));
  }
  // The identifier travels as a protobuf string, which must be UTF-8.
  if (!text::IsValidUtf8(parsed.args[0])) return UsageError("get", "ORG_ID is not valid UTF-8");
  CommandLine c;
  c.action = CommandLine::Action::kGet;
  GetOptions& o = c.get;
  // Connection flag errors are checked after the positional argument, so a missing ORG_ID is
  // reported before a bad --timeout.
  if (std::string error = connection.Read(o); !error.empty()) return UsageError("get", error);
  o.organization_id = parsed.args[0];
  o.json = *json;
  return c;
}

CommandLine ParseHealth(const std::vector<std::string>& args) {
  auto fs = NewFlagSet("health");
  const ConnectionFlags connection(*fs);
  const std::string* service = fs->String("service", "", "");
  flags::Result parsed = fs->Parse(args);
  if (auto end = HelpOrError(parsed, "health", &HealthUsage)) return *std::move(end);
  // health takes no positional arguments, so the first one given is reported.
  if (!parsed.args.empty()) {
    return UsageError("health", "unexpected argument " + text::Quote(parsed.args[0]));
  }
  // The name travels as a protobuf string, which must be UTF-8.
  if (!text::IsValidUtf8(*service)) return UsageError("health", "--service is not valid UTF-8");
  CommandLine c;
  c.action = CommandLine::Action::kHealth;
  HealthOptions& o = c.health;
  if (std::string error = connection.Read(o); !error.empty()) return UsageError("health", error);
  o.service = *service;
  return c;
}

CommandLine ParseCheckConfig(const std::vector<std::string>& args) {
  auto fs = NewFlagSet("check-config");
  flags::Result parsed = fs->Parse(args);
  if (auto end = HelpOrError(parsed, "check-config", &CheckConfigUsage)) return *std::move(end);
  if (parsed.args.empty()) return UsageError("check-config", "missing FILE");
  if (parsed.args.size() > 1) {
    return UsageError("check-config", "unexpected argument " + text::Quote(parsed.args[1]));
  }
  // An empty FILE, as in `kmsctl check-config ""`, is rejected here before any loading is tried.
  if (parsed.args[0].empty()) return UsageError("check-config", "FILE must not be empty");
  CommandLine c;
  c.action = CommandLine::Action::kCheckConfig;
  c.config_path = parsed.args[0];
  return c;
}

// These words only count as the command word; after a command, help requests go through that
// command's FlagSet.
bool IsHelpWord(std::string_view arg) {
  return arg == "-h" || arg == "--help" || arg == "-help" || arg == "--h";
}

}  // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  if (args.empty()) return UsageError("", "missing COMMAND");
  const std::string& command = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  // Help words are tested before command names, so "--help" shows the main usage and never reaches
  // the unknown-option case.
  if (IsHelpWord(command)) return ShowHelp(MainUsage());
  if (command == "get") return ParseGet(rest);
  if (command == "health") return ParseHealth(rest);
  if (command == "check-config") return ParseCheckConfig(rest);
  if (command == "help") {
    if (rest.empty()) return ShowHelp(MainUsage());
    if (rest.size() > 1) return UsageError("help", "unexpected argument " + text::Quote(rest[1]));
    if (rest[0] == "get") return ShowHelp(GetUsage());
    if (rest[0] == "health") return ShowHelp(HealthUsage());
    if (rest[0] == "check-config") return ShowHelp(CheckConfigUsage());
    return UsageError("help", "unknown command " + text::Quote(rest[0]));
  }
  // A word such as "--addr" in the command position means options came before the command. A lone
  // "-" has size 1, so it falls through to "unknown command".
  if (command.size() > 1 && command[0] == '-') {
    return UsageError("",
                      "unknown option " + text::Quote(command) + " (options follow the command)");
  }
  return UsageError("", "unknown command " + text::Quote(command));
}

}  // namespace kms::kmsctl
