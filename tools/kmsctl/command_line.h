// kmsctl's command line: which command to run and its options, or the text to show instead
// (help, or a usage error). Parsing prints nothing and never exits; main decides both.
// Stateless; safe from any thread.
#ifndef KMS_TOOLS_KMSCTL_COMMAND_LINE_H_
#define KMS_TOOLS_KMSCTL_COMMAND_LINE_H_

#include <chrono>
#include <string>
#include <vector>

namespace kms::kmsctl {

// Where `get` and `health` connect when --addr is not given: the example configuration's gRPC
// endpoint.
inline constexpr char kDefaultAddress[] = "127.0.0.1:9090";
// How long `get` and `health` wait for their answer when --timeout is not given.
inline constexpr char kDefaultTimeout[] = "10s";

// How `get` and `health` reach the service: the same options for both.
struct ConnectionOptions {
  std::string address = kDefaultAddress;
  // TLS is used when any of the three files is given; cert_file and key_file come together.
  std::string ca_file;      // empty: the server is checked against the system's trusted CAs
  std::string cert_file;    // client certificate (mutual TLS)
  std::string key_file;     // its private key
  std::string server_name;  // name checked in the server certificate instead of the host
  std::chrono::nanoseconds timeout{0};  // positive, at most kMaxTimeout

  bool UseTls() const { return !ca_file.empty() || !cert_file.empty() || !key_file.empty(); }
};

// Options of `kmsctl get`.
struct GetOptions : ConnectionOptions {
  std::string organization_id;  // sent as is; an empty one is the service's to refuse
  bool json = false;
};

// Options of `kmsctl health`.
struct HealthOptions : ConnectionOptions {
  std::string service;  // the name asked about; empty: the server as a whole
};

// The longest --timeout accepted; far beyond any sensible wait for one call.
inline constexpr std::chrono::hours kMaxTimeout{24};

// What main is asked to do.
struct CommandLine {
  enum class Action {
    kShowHelp,     // write `text` to standard output, exit 0
    kUsageError,   // write `text` to standard error, exit with the usage status
    kGet,          // run `get` with `get`
    kHealth,       // run `health` with `health`
    kCheckConfig,  // run `check-config` on `config_path`
  };
  Action action = Action::kShowHelp;
  std::string text;  // help text, or the error followed by a hint where to find help
  GetOptions get;
  HealthOptions health;
  std::string config_path;
};

// Reads the arguments after the program name. Options may come before or after the
// command's arguments and are written --name value, --name=value or with one hyphen; "--"
// ends them. Never fails: a bad command line comes back as kUsageError.
CommandLine ParseCommandLine(const std::vector<std::string>& args);

}  // namespace kms::kmsctl

#endif  // KMS_TOOLS_KMSCTL_COMMAND_LINE_H_
