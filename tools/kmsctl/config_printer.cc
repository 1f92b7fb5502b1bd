#include "tools/kmsctl/config_printer.h"

#include <cstdint>
#include <string_view>

#include "configs/quote.h"

namespace kms::kmsctl {
namespace {

// `v` units of 10^-`digits` as a decimal number without trailing zeros: (1500, 3) -> "1.5".
std::string decimal(uint64_t v, int digits) {
  uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  std::string out = std::to_string(v / scale);
  uint64_t frac = v % scale;
  if (frac == 0) return out;
  std::string f = std::to_string(frac);
  f.insert(0, static_cast<size_t>(digits) - f.size(), '0');
  while (f.back() == '0') f.pop_back();
  return out + "." + f;
}

// Writes the lines of one document, indented by section.
class Writer {
 public:
  explicit Writer(const std::set<std::string>& fromEnvironment) : env_(fromEnvironment) {}

  void Section(std::string_view key) {
    out_ += std::string(indent_, ' ') + std::string(key) + ":\n";
    indent_ += 2;
  }
  void End() { indent_ -= 2; }

  void Text(std::string_view key, std::string_view value, std::string_view envName = "") {
    Raw(key, configs::Quote(value), envName);
  }
  void Secret(std::string_view key, std::string_view value, std::string_view envName) {
    Raw(key, value.empty() ? "\"\"" : kMasked, envName);
  }
  void Number(std::string_view key, int64_t value, std::string_view envName = "") {
    Raw(key, std::to_string(value), envName);
  }
  void Truth(std::string_view key, bool value, std::string_view envName = "") {
    Raw(key, value ? "true" : "false", envName);
  }
  void Raw(std::string_view key, std::string_view value, std::string_view envName = "") {
    out_ += std::string(indent_, ' ') + std::string(key) + ": " + std::string(value);
    if (!envName.empty() && env_.count(std::string(envName)) > 0) {
      out_ += "  # from " + std::string(envName);
    }
    out_ += "\n";
  }
  void Comment(std::string_view text) { out_ += "# " + std::string(text) + "\n"; }

  std::string Take() { return std::move(out_); }

 private:
  const std::set<std::string>& env_;
  std::string out_;
  int indent_ = 0;
};

void writeServer(Writer& w, std::string_view key, const configs::ServerConfig& server,
                 std::string_view hostEnv, std::string_view portEnv) {
  w.Section(key);
  w.Text("host", server.Host, hostEnv);
  w.Number("port", server.Port, portEnv);
  if (!server.TLS) {
    w.Raw("tls", "null");
  } else {
    w.Section("tls");
    w.Truth("isEnabled", server.TLS->IsEnabled);
    w.Text("caFile", server.TLS->CAFile);
    w.Text("certFile", server.TLS->CertFile);
    w.Text("keyFile", server.TLS->KeyFile);
    w.End();
  }
  w.End();
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  const int64_t n = d.count();
  if (n == 0) return "0s";
  // Negated as unsigned, so the most negative count has a magnitude too.
  uint64_t u = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out = n < 0 ? "-" : "";
  if (u < 1000) return out + std::to_string(u) + "ns";
  if (u < 1000000) return out + decimal(u, 3) + "us";
  if (u < 1000000000) return out + decimal(u, 6) + "ms";
  const uint64_t minuteNs = 60ULL * 1000000000ULL;
  const std::string seconds = decimal(u % minuteNs, 9) + "s";
  const uint64_t minutes = u / minuteNs;
  if (minutes == 0) return out + seconds;
  if (minutes < 60) return out + std::to_string(minutes) + "m" + seconds;
  return out + std::to_string(minutes / 60) + "h" + std::to_string(minutes % 60) + "m" + seconds;
}

std::string FormatConfig(const configs::Config& config,
                         const std::set<std::string>& fromEnvironment) {
  Writer w(fromEnvironment);
  w.Text("serviceVersion", config.ServiceVersion, "ZEVO_KMS_VERSION");
  w.Text("organization", config.Organization);
  w.Secret("recordsMasterKeySecret", config.RecordsMasterKeySecret, "RECORDS_MASTER_KEY_SECRET");
  w.Secret("recordsPepper", config.RecordsPepper, "RECORDS_PEPPER");
  writeServer(w, "http", config.HTTP, "HTTP_HOST", "HTTP_PORT");
  writeServer(w, "grpc", config.GRPC, "GRPC_HOST", "GRPC_PORT");

  w.Section("log");
  w.Number("level", config.Log.Level);
  w.Truth("writeToFile", config.Log.WriteToFile);
  w.Text("filePath", config.Log.FilePath);
  w.End();

  const configs::ConsulConfig& c = config.Consul;
  w.Section("consul");
  w.Truth("enabled", c.Enabled, "CONSUL_ENABLED");
  w.Text("agentHTTPAddr", c.AgentHTTPAddr, "CONSUL_AGENT_HTTP_ADDR");
  w.Secret("token", c.Token, "CONSUL_TOKEN");
  w.Text("serviceGroup", c.ServiceGroup);
  w.Text("serviceIface", c.ServiceIface);
  w.Text("serviceCheckProtocol", c.ServiceCheckProtocol);
  w.Text("serviceCheckEndpoint", c.ServiceCheckEndpoint);
  w.Raw("reRegisterTime", FormatDuration(c.ReRegisterTime));
  w.End();

  w.Section("metrics");
  w.Truth("enabled", config.Metrics.Enabled, "METRICS_ENABLED");
  w.End();

  const bool mutualTLS = config.GRPC.TLS && config.GRPC.TLS->IsEnabled;
  w.Comment("gRPC listens on " + configs::Escape(config.GRPCAddress()) +
            (mutualTLS ? " with mutual TLS" : " without TLS") + "; HTTP on " +
            configs::Escape(config.HTTPAddress()) + " without TLS");
  w.Comment(c.Enabled ? "Consul registration on" : "Consul registration off");
  return w.Take();
}

}  // namespace kms::kmsctl
