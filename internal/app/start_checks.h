// The start of the service, checked without starting it: every check the start stages make
// before they open a socket or write a file, in the stages' own words, for `kmsctl
// check-config`. The stages and these checks share the settings they derive from the
// configuration and the phrases that name the stages, so a check fails with the text the start
// would fail with ("init grpc server: load tls creds: read ca file: open ...").
//
// Not checked, because checking would open a socket or write: the listening addresses, the log
// file's directory, the Consul agent itself, and the address of consul.serviceIface (reading
// the interface list takes a netlink socket). Stateless functions; any thread, but CheckStart
// reads the process environment (the Consul client's variables), like the start does.
#ifndef KMS_INTERNAL_APP_START_CHECKS_H_
#define KMS_INTERNAL_APP_START_CHECKS_H_

#include <ctime>
#include <string>
#include <vector>

#include "configs/config.h"
#include "pkg/consul/consul.h"
#include "pkg/logger/logger.h"

namespace kms::app {

// The phrases the start's stages wrap their failures in.
inline constexpr char kInitLogger[] = "init logger";
inline constexpr char kInitGrpcServer[] = "init grpc server";
inline constexpr char kInitHttpServer[] = "init http server";
inline constexpr char kInitConsul[] = "init consul";
inline constexpr char kConnectToConsul[] = "connect to consul";

// The logger settings of the "init logger" stage: the `log` section, no UDP collector.
logger::LoggerConfig LoggerConfigFor(const configs::Config& config);

// The Consul client settings of the "init consul" stage: consul.agentHTTPAddr and
// consul.token, TLS verification on, and consul.requestTimeout for each registration step.
consul::Settings ConsulSettingsFor(const configs::Config& config);

// What the start would do with `config` at `now`.
struct StartCheck {
  // Each a failure's text as the start writes it after "failed to start app: ", or a
  // certificate out of its validity in the start's warning (the start serves it all the same,
  // and every handshake then fails).
  std::vector<std::string> failures;
  // What the start warns about and may run with: a server certificate near its end.
  std::vector<std::string> warnings;
};

// Checks, in the order of the start stages: the logger's settings; with grpc.tls enabled, the
// three TLS files (readable, parse, the key fits the certificate, a CA certificate present) and
// their certificates' validity; with consul.enabled, what the Consul client reads at connect
// (its environment, the token file, its TLS files, the address's scheme) and
// consul.serviceAddress. Every check runs, whatever an earlier one found.
StartCheck CheckStart(const configs::Config& config, std::time_t now);

}  // namespace kms::app

#endif  // KMS_INTERNAL_APP_START_CHECKS_H_
