/*
 * Renders a configs::Config as YAML-shaped text by walking the schema table. Writer::Fields visits
 * each row: section rows recurse with two more spaces of indent, and value rows become "key:
 * value" lines through the Show overload for the member's type. Line appends a "# from NAME"
 * marker when the row's variable is in the given set. FormatConfig runs one Writer over the whole
 * schema, then adds two summary comment lines, and Take hands over the accumulated text.
 */
#include "tools/kmsctl/config_printer.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>

#include "configs/config_schema.h"
#include "pkg/text/quote.h"
#include "pkg/timefmt/go_duration.h"

namespace kms::kmsctl {
namespace {

// Writes the lines of one document by the schema, indented by section.
class Writer {
 public:
  // Holds a reference to the set, so the set must outlive the Writer; FormatConfig keeps both in
  // one call.
  explicit Writer(const std::set<std::string>& from_environment) : env_(from_environment) {}

  template <typename Schema, typename Record>
  void Fields(const Schema& schema, const Record& record) {
    configs::ForEachRow(schema, [&](const auto& row) {
      using Row = std::remove_cvref_t<decltype(row)>;
      // Each row has its own type, so if constexpr picks section or value at compile time; only
      // the taken branch has to compile for that row.
      if constexpr (configs::kIsSection<Row>) {
        Section(row.key, row.schema, record.*row.member);
      } else {
        // The member's type selects the Show overload; row.env.variable is null for settings bound
        // to no variable.
        Line(row.key, Show(record.*row.member, row.secret), row.env.variable);
      }
    });
  }

  void Comment(std::string_view text) { out_ += "# " + std::string(text) + "\n"; }

  // Moves the text out; the Writer holds no output afterwards.
  std::string Take() { return std::move(out_); }

 private:
  template <typename Schema, typename Record>
  void Section(std::string_view key, const Schema& schema, const Record& record) {
    out_ += std::string(indent_, ' ') + std::string(key) + ":\n";
    // Indent is raised only for the nested fields and then restored, so the section's siblings
    // line up again. For example, grpc is at 0, its tls key at 2, and the tls fields at 4.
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
    // An empty secret prints as "" so an unset value is told apart from a set one, which always
    // shows as kMasked.
    return value.empty() ? "\"\"" : kMasked;
  }
  static std::string Show(const secret::LockedString& value, bool) {
    // A LockedString is masked whatever the row's flag says.
    return value.empty() ? "\"\"" : kMasked;
  }
  static std::string Show(bool value, bool) { return value ? "true" : "false"; }
  static std::string Show(int64_t value, bool) { return std::to_string(value); }
  // std::to_string takes the int8_t as an int, so the level prints as a number such as -1, not as
  // a character.
  static std::string Show(int8_t value, bool) { return std::to_string(value); }
  static std::string Show(std::chrono::nanoseconds value, bool) { return FormatDuration(value); }

  // `variable` is the one bound to the setting, or null.
  void Line(std::string_view key, std::string_view value, const char* variable) {
    out_ += std::string(indent_, ' ') + std::string(key) + ": " + std::string(value);
    // The marker needs both a bound variable and its name in the caller's set; a variable not in
    // the set leaves the line bare.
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
  return timefmt::GoDurationText(d, timefmt::GoDurationStyle::kString);
}

std::string FormatConfig(const configs::Config& config,
                         const std::set<std::string>& from_environment) {
  Writer w(from_environment);
  w.Fields(configs::kConfigSchema, config);
  // Mutual TLS is reported only when the tls section exists and is enabled; an absent section
  // counts as off.
  const bool mutual_tls = config.grpc.tls && config.grpc.tls->is_enabled;
  // The addresses are escaped, so a control byte or newline in a host cannot start a new line in
  // the output. An empty host gives ":9443".
  w.Comment("gRPC listens on " + text::Escape(config.GrpcAddress()) +
            (mutual_tls ? " with mutual TLS" : " without TLS") + "; HTTP on " +
            text::Escape(config.HttpAddress()) + " without TLS");
  w.Comment(config.consul.enabled ? "Consul registration on" : "Consul registration off");
  return w.Take();
}

}  // namespace kms::kmsctl
