#include "tools/kmsctl/config_printer.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>

#include "configs/config_schema.h"
#include "pkg/text/quote.h"

namespace kms::kmsctl {
namespace {

// `v` units of 10^-`digits` as a decimal number without trailing zeros: (1500, 3) -> "1.5".
std::string Decimal(uint64_t v, int digits) {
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

// Writes the lines of one document by the schema, indented by section.
class Writer {
 public:
  explicit Writer(const std::set<std::string>& from_environment) : env_(from_environment) {}

  template <typename Schema, typename Record>
  void Fields(const Schema& schema, const Record& record) {
    configs::ForEachRow(schema, [&](const auto& row) {
      using Row = std::remove_cvref_t<decltype(row)>;
      if constexpr (configs::kIsSection<Row>) {
        Section(row.key, row.schema, record.*row.member);
      } else {
        Line(row.key, Show(record.*row.member, row.secret), row.env.variable);
      }
    });
  }

  void Comment(std::string_view text) { out_ += "# " + std::string(text) + "\n"; }

  std::string Take() { return std::move(out_); }

 private:
  template <typename Schema, typename Record>
  void Section(std::string_view key, const Schema& schema, const Record& record) {
    out_ += std::string(indent_, ' ') + std::string(key) + ":\n";
    indent_ += 2;
    Fields(schema, record);
    indent_ -= 2;
  }
  template <typename Schema, typename Record>
  void Section(std::string_view key, const Schema& schema, const std::optional<Record>& record) {
    if (record) {
      Section(key, schema, *record);
    } else {
      Line(key, "null", nullptr);
    }
  }

  // A value as the file would spell it; only text can be secret (config_schema.h).
  static std::string Show(const std::string& value, bool secret) {
    if (!secret) return text::Quote(value);
    return value.empty() ? "\"\"" : kMasked;
  }
  static std::string Show(bool value, bool) { return value ? "true" : "false"; }
  static std::string Show(int64_t value, bool) { return std::to_string(value); }
  static std::string Show(int8_t value, bool) { return std::to_string(value); }
  static std::string Show(std::chrono::nanoseconds value, bool) { return FormatDuration(value); }

  // `variable` is the one bound to the setting, or null.
  void Line(std::string_view key, std::string_view value, const char* variable) {
    out_ += std::string(indent_, ' ') + std::string(key) + ": " + std::string(value);
    if (variable != nullptr && env_.count(variable) > 0) {
      out_ += "  # from " + std::string(variable);
    }
    out_ += "\n";
  }

  const std::set<std::string>& env_;
  std::string out_;
  int indent_ = 0;
};

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  const int64_t n = d.count();
  if (n == 0) return "0s";
  // Negated as unsigned, so the most negative count has a magnitude too.
  uint64_t u = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out = n < 0 ? "-" : "";
  if (u < 1000) return out + std::to_string(u) + "ns";
  if (u < 1000000) return out + Decimal(u, 3) + "us";
  if (u < 1000000000) return out + Decimal(u, 6) + "ms";
  const uint64_t minute_ns = 60ULL * 1000000000ULL;
  const std::string seconds = Decimal(u % minute_ns, 9) + "s";
  const uint64_t minutes = u / minute_ns;
  if (minutes == 0) return out + seconds;
  if (minutes < 60) return out + std::to_string(minutes) + "m" + seconds;
  return out + std::to_string(minutes / 60) + "h" + std::to_string(minutes % 60) + "m" + seconds;
}

std::string FormatConfig(const configs::Config& config,
                         const std::set<std::string>& from_environment) {
  Writer w(from_environment);
  w.Fields(configs::kConfigSchema, config);
  const bool mutual_tls = config.grpc.tls && config.grpc.tls->is_enabled;
  w.Comment("gRPC listens on " + text::Escape(config.GRPCAddress()) +
            (mutual_tls ? " with mutual TLS" : " without TLS") + "; HTTP on " +
            text::Escape(config.HTTPAddress()) + " without TLS");
  w.Comment(config.consul.enabled ? "Consul registration on" : "Consul registration off");
  return w.Take();
}

}  // namespace kms::kmsctl
