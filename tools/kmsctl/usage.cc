/*
 * Builds kmsctl's help texts from string literals. The get and health pages share
 * kConnectionOptions, so their connection options always read the same. The check-config page
 * lists the environment variables from configs::kConfigBindings, so a binding added to the schema
 * appears there without a change to this file. WithVariables wraps that list to kWidth columns.
 */
#include "tools/kmsctl/usage.h"

#include <string_view>
#include <vector>

#include "configs/config_schema.h"

namespace kms::kmsctl {
namespace {

// Columns a line of the help texts fills at most.
constexpr size_t kWidth = 92;

// `lead` followed by the variables the configuration binds, as the service reads them, between
// parentheses: those that replace the file's value in field order, then those that only fill a
// value the file left empty. Broken into lines of at most kWidth columns.
std::string WithVariables(std::string_view lead) {
  // Each variable gets a trailing comma. The kOverrides bindings come first and the kFillsGap
  // bindings second, each in kConfigBindings order.
  std::vector<std::string> words;
  for (configs::EnvRule rule : {configs::EnvRule::kOverrides, configs::EnvRule::kFillsGap}) {
    for (const configs::EnvBinding& binding : configs::kConfigBindings) {
      if (binding.rule == rule) words.push_back(std::string(binding.variable) + ",");
    }
  }
  // This needs at least one binding, because front() and back() read words directly. With
  // variables A and B the words become "(A," and "B)".
  words.front().insert(0, "(");
  words.back().back() = ')';
  std::string out(lead);
  // The column starts at the lead's length, so the lead must not contain a newline of its own.
  size_t column = out.size();
  for (const std::string& word : words) {
    // A word stays on the current line only if the separating space and the word fit within
    // kWidth. For example, at column 85 a 7-character word gives 85 + 1 + 7 = 93 > 92, so it
    // starts a new line with no leading space, and the column becomes 7. A word longer than kWidth
    // still goes on a line by itself.
    if (column + 1 + word.size() > kWidth) {
      out += "\n";
      column = 0;
    } else {
      out += " ";
      ++column;
    }
    out += word;
    column += word.size();
  }
  return out;
}

}  // namespace

// The exit-status table must match the values in exit_status.h and what each command returns.
// Nothing here derives it from them.
std::string MainUsage() {
  return R"(Usage: kmsctl COMMAND [ARGS]

Operator client of the kms records key service.

Commands:
  get ORG_ID           print an organization's key and IV, fetched from a running service
  health               ask a running service's gRPC health service whether it is serving
  check-config FILE    load a service configuration as kms would; print it, secrets masked
  help [COMMAND]       show this text, or a command's options

Run 'kmsctl COMMAND --help' for a command's options.

Exit status:
  0  success (health: SERVING)
  1  check-config: the configuration does not load; get, health: a TLS file cannot be read
     or does not hold a usable certificate or key; standard output cannot be written
  2  bad command line
  3  get: the service refused the request (INVALID_ARGUMENT)
  4  get, health: the service was not reached or did not answer in time (UNAVAILABLE,
     DEADLINE_EXCEEDED)
  5  get: any other gRPC status, or a reply that is not one well-formed message;
     health: any status but SERVING (NOT_SERVING, NOT_FOUND, UNIMPLEMENTED, ...)
)";
}

// The options of the commands that call the service, in both of their help texts.
constexpr char kConnectionOptions[] =
    R"(  --addr HOST:PORT     address of the service (default 127.0.0.1:9090)
  --ca FILE            PEM CA certificates the server certificate must chain to; turns TLS
                       on (TLS without --ca checks the server against the system's CAs)
  --cert FILE          PEM client certificate for mutual TLS; needs --key
  --key FILE           PEM private key of --cert
  --server-name NAME   name to expect in the server certificate (default: the host of
                       --addr); needs TLS
  --timeout DURATION   deadline of the call: 500ms, 10s, 1m30s, ... (default 10s, at most 24h)
)";

// The result is joined as literal + kConnectionOptions + literal. The shared block ends with a
// newline, so the next literal begins a fresh option line.
std::string GetUsage() {
  return R"(Usage: kmsctl get ORG_ID [OPTIONS]

Calls kms.KmsService/GetRecordsMasterKey for ORG_ID and prints the organization's key and
initialisation vector, 32 lowercase hexadecimal characters each:
  Key: <hex>
  InitVector: <hex>
Both are secrets: do not leave them in shell history, logs or terminals others can read.

Options:
)" + std::string(kConnectionOptions) +
         R"(  --json               print {"Key":"<hex>","InitVector":"<hex>"} on one line
  -h, --help           show this help

An ORG_ID that starts with a hyphen goes after "--": kmsctl get -- -org-7.
On failure the gRPC status name and message go to standard error; exit status 3 for
INVALID_ARGUMENT, 4 for UNAVAILABLE or DEADLINE_EXCEEDED, 5 for any other status or an
invalid reply (never printed), 1 when a TLS file cannot be read or used, 2 for a bad command
line (an ORG_ID that is not UTF-8 included).
)";
}

// The empty default of --service asks about the server as a whole, as the first option line says.
std::string HealthUsage() {
  return R"(Usage: kmsctl health [OPTIONS]

Calls grpc.health.v1.Health/Check and prints the serving status the service reports for
--service, one word on one line: SERVING, NOT_SERVING, UNKNOWN or SERVICE_UNKNOWN.

Options:
  --service NAME       the service asked about, e.g. kms.KmsService (default: empty, the
                       server as a whole)
)" + std::string(kConnectionOptions) +
         R"(  -h, --help           show this help

Exit status 0 when the status is SERVING; 5 for any other status (printed) and for a gRPC
error such as NOT_FOUND (a service the server does not know) or UNIMPLEMENTED (no health
service), whose name and message go to standard error; 4 when the service was not reached
or did not answer in time (UNAVAILABLE, DEADLINE_EXCEEDED); 1 when a TLS file cannot be
read or used; 2 for a bad command line.
)";
}

// The prefix ends with "\n\n", so the column that WithVariables counts from the lead's length
// matches the real column. The ")" that closes the list is followed directly by " exactly as",
// with no line break between them.
std::string CheckConfigUsage() {
  // The sentence goes on after the list on its last line.
  return "Usage: kmsctl check-config FILE\n\n" + WithVariables("Loads FILE and the environment") +
         R"( exactly as 'kms -config FILE' does, and prints the effective settings.
The master secret, the pepper and the Consul token are shown as <masked> (or "" when
empty); values taken from the environment are marked with the variable's name.

Certificate and key files are named, not opened; listening addresses are not tried.

Options:
  -h, --help   show this help

Exit status: 0 when the configuration loads; 1 with the service's own error text when it
does not; 2 for a bad command line.
)";
}

}  // namespace kms::kmsctl
