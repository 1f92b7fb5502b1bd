// The schema of Config: the one table of what the configuration is made of. A row per field,
// in field order, gives its YAML key (nested under its section's row, which makes its path),
// the member it fills, whether it is a secret, and the environment variable bound to it. The
// member's type gives the field's rules (text, truth value, integer range, duration, section,
// optional section) and its type name in messages. The YAML decoder, the environment loader
// and the operator's config printer all walk this table, so a new setting is a member in
// config.h and a row here. Compile-time data; safe from any thread.
#ifndef KMS_CONFIGS_CONFIG_SCHEMA_H_
#define KMS_CONFIGS_CONFIG_SCHEMA_H_

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "configs/config.h"

namespace kms::configs {

// The name of a field type in messages ("cannot unmarshal ... into int64", "of type \"bool\"").
template <typename T>
inline constexpr std::string_view kTypeName = "";
template <>
inline constexpr std::string_view kTypeName<std::string> = "string";
template <>
inline constexpr std::string_view kTypeName<secret::LockedString> = "string";
template <>
inline constexpr std::string_view kTypeName<bool> = "bool";
template <>
inline constexpr std::string_view kTypeName<std::int64_t> = "int64";
template <>
inline constexpr std::string_view kTypeName<std::int8_t> = "int8";
template <>
inline constexpr std::string_view kTypeName<std::chrono::nanoseconds> = "time.Duration";

// How a bound variable meets the value the file gave.
enum class EnvRule {
  kOverrides,  // a set, non-empty variable replaces the file's value
  kFillsGap,   // it applies only when the file left the field empty
};

// The environment variable bound to a field; `variable` is null when there is none.
struct EnvBinding {
  const char* variable = nullptr;
  std::string_view field;  // the member's name, as a parse failure names it
  EnvRule rule = EnvRule::kOverrides;
};

// A field read from one scalar.
template <typename Record, typename Member>
struct FieldRow {
  static_assert(!kTypeName<Member>.empty(), "a setting of a type the readers do not know");

  std::string_view key;
  Member Record::*member;
  bool secret = false;  // the config printer masks its value
  EnvBinding env;

  constexpr FieldRow Secret() const {
    static_assert(
        std::is_same_v<Member, std::string> || std::is_same_v<Member, secret::LockedString>,
        "only text settings are secrets");
    FieldRow row = *this;
    row.secret = true;
    return row;
  }
  // Bound to `variable`, which replaces the file's value when set and non-empty.
  constexpr FieldRow Env(const char* variable, std::string_view field) const {
    FieldRow row = *this;
    row.env = {variable, field, EnvRule::kOverrides};
    return row;
  }
  // Bound to `variable`, which applies only when the file left the field empty.
  constexpr FieldRow EnvIfEmpty(const char* variable, std::string_view field) const {
    static_assert(std::is_same_v<Member, std::string>, "only text can be left empty");
    FieldRow row = *this;
    row.env = {variable, field, EnvRule::kFillsGap};
    return row;
  }
};

// The rows of one record, and the record's name in messages.
template <typename Record, typename... Rows>
struct RecordSchema {
  std::string_view type;
  std::tuple<Rows...> rows;
};

template <typename T>
inline constexpr bool kIsOptional = false;
template <typename T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

// A section: a record, or an optional one (null or absent: none), under a key.
template <typename Parent, typename Member, typename Schema>
struct SectionRow {
  static constexpr bool kOptional = kIsOptional<Member>;

  std::string_view key;
  Member Parent::*member;
  Schema schema;
};

template <typename Record, typename Member>
constexpr FieldRow<Record, Member> Key(std::string_view key, Member Record::*member) {
  return {key, member, false, {}};
}

template <typename Record, typename... Rows>
constexpr RecordSchema<Record, Rows...> Fields(std::string_view type, Rows... rows) {
  return {type, {rows...}};
}

template <typename Parent, typename Member, typename Schema>
constexpr SectionRow<Parent, Member, Schema> Section(std::string_view key, Member Parent::*member,
                                                     Schema schema) {
  return {key, member, schema};
}

// `schema` with `more` rows after its own, under the same record name.
template <typename Record, typename... Rows, typename... More>
constexpr RecordSchema<Record, Rows..., More...> WithRows(
    const RecordSchema<Record, Rows...>& schema, More... more) {
  return {schema.type, std::tuple_cat(schema.rows, std::tuple<More...>(more...))};
}

inline constexpr auto kServerTlsSchema = Fields<ServerTlsConfig>(
    "configs.ServerTLSConfig", Key("isEnabled", &ServerTlsConfig::is_enabled),
    Key("caFile", &ServerTlsConfig::ca_file), Key("certFile", &ServerTlsConfig::cert_file),
    Key("keyFile", &ServerTlsConfig::key_file));

// Messages name the HTTP section by the shape it shares with `grpc`.
inline constexpr auto kHttpSchema = Fields<HttpConfig>(
    "configs.ServerConfig", Key("host", &HttpConfig::host).Env("HTTP_HOST", "Host"),
    Key("port", &HttpConfig::port).Env("HTTP_PORT", "Port"),
    Section("tls", &HttpConfig::tls, kServerTlsSchema),
    Key("healthProbes", &HttpConfig::health_probes));

// The gRPC endpoint's TLS files may be checked for renewal; the HTTP endpoint's may not.
inline constexpr auto kGrpcTlsSchema =
    WithRows(kServerTlsSchema, Key("reloadInterval", &ServerTlsConfig::reload_interval));

// Messages name the gRPC section by the shape it shares with `http`.
inline constexpr auto kGrpcSchema = Fields<GrpcConfig>(
    "configs.ServerConfig", Key("host", &GrpcConfig::host).Env("GRPC_HOST", "Host"),
    Key("port", &GrpcConfig::port).Env("GRPC_PORT", "Port"),
    Section("tls", &GrpcConfig::tls, kGrpcTlsSchema),
    Key("shutdownDelay", &GrpcConfig::shutdown_delay),
    Key("shutdownGracePeriod", &GrpcConfig::shutdown_grace_period),
    Key("healthService", &GrpcConfig::health_service));

inline constexpr auto kConfigSchema = Fields<Config>(
    "configs.Config",
    Key("serviceVersion", &Config::service_version)
        .EnvIfEmpty("ZEVO_KMS_VERSION", "ServiceVersion"),
    Key("organization", &Config::organization),
    Key("recordsMasterKeySecret", &Config::records_master_key_secret)
        .Secret()
        .Env("RECORDS_MASTER_KEY_SECRET", "RecordsMasterKeySecret"),
    Key("recordsMasterKeySecretFile", &Config::records_master_key_secret_file)
        .Env("RECORDS_MASTER_KEY_SECRET_FILE", "RecordsMasterKeySecretFile"),
    Key("recordsPepper", &Config::records_pepper).Secret().Env("RECORDS_PEPPER", "RecordsPepper"),
    Key("recordsPepperFile", &Config::records_pepper_file)
        .Env("RECORDS_PEPPER_FILE", "RecordsPepperFile"),
    Section("http", &Config::http, kHttpSchema), Section("grpc", &Config::grpc, kGrpcSchema),
    Section("log", &Config::log,
            Fields<LogConfig>("configs.LogConfig", Key("level", &LogConfig::level),
                              Key("writeToFile", &LogConfig::write_to_file),
                              Key("filePath", &LogConfig::file_path))),
    Section(
        "consul", &Config::consul,
        Fields<ConsulConfig>(
            "configs.ConsulConfig",
            Key("enabled", &ConsulConfig::enabled).Env("CONSUL_ENABLED", "Enabled"),
            Key("agentHTTPAddr", &ConsulConfig::agent_http_addr)
                .Env("CONSUL_AGENT_HTTP_ADDR", "AgentHTTPAddr"),
            Key("token", &ConsulConfig::token).Secret().Env("CONSUL_TOKEN", "Token"),
            Key("serviceGroup", &ConsulConfig::service_group),
            Key("serviceIface", &ConsulConfig::service_iface),
            Key("serviceCheckProtocol", &ConsulConfig::service_check_protocol),
            Key("serviceCheckEndpoint", &ConsulConfig::service_check_endpoint),
            Key("reRegisterTime", &ConsulConfig::re_register_time),
            Key("checkInterval", &ConsulConfig::check_interval),
            Key("checkTimeout", &ConsulConfig::check_timeout),
            Key("deregisterCriticalServiceAfter", &ConsulConfig::deregister_critical_service_after),
            Key("serviceAddress", &ConsulConfig::service_address),
            Key("requestTimeout", &ConsulConfig::request_timeout))),
    Section("metrics", &Config::metrics,
            Fields<MetricsConfig>(
                "configs.MetricsConfig",
                Key("enabled", &MetricsConfig::enabled).Env("METRICS_ENABLED", "Enabled"))));

// Calls `f(row)` for every row of `schema`, in field order.
template <typename Schema, typename F>
constexpr void ForEachRow(const Schema& schema, F&& f) {
  std::apply([&](const auto&... row) { (f(row), ...); }, schema.rows);
}

// True for a section row, false for a field row.
template <typename Row>
inline constexpr bool kIsSection = false;
template <typename Parent, typename Member, typename Schema>
inline constexpr bool kIsSection<SectionRow<Parent, Member, Schema>> = true;

// The number of bound variables in `schema`; in optional sections only if `in_optional`.
template <typename Schema>
constexpr std::size_t BoundCount(const Schema& schema, bool in_optional) {
  std::size_t n = 0;
  ForEachRow(schema, [&](const auto& row) {
    using Row = std::remove_cvref_t<decltype(row)>;
    if constexpr (!kIsSection<Row>) {
      n += row.env.variable != nullptr ? 1 : 0;
    } else if (in_optional || !Row::kOptional) {
      n += BoundCount(row.schema, in_optional);
    }
  });
  return n;
}

// A variable inside an optional section would have no field to fill when the file leaves
// the section out.
static_assert(BoundCount(kConfigSchema, true) == BoundCount(kConfigSchema, false),
              "no variable may be bound inside an optional section");

// The bindings of the variables bound in `schema`, in field order.
template <std::size_t N, typename Schema>
constexpr std::array<EnvBinding, N> Bindings(const Schema& schema) {
  std::array<EnvBinding, N> out{};
  std::size_t used = 0;
  auto collect = [&](const auto& self, const auto& record_schema) -> void {
    ForEachRow(record_schema, [&](const auto& row) {
      if constexpr (kIsSection<std::remove_cvref_t<decltype(row)>>) {
        self(self, row.schema);
      } else if (row.env.variable != nullptr) {
        out[used++] = row.env;
      }
    });
  };
  collect(collect, schema);
  return out;
}

// The variables bound in `schema`, in field order.
template <std::size_t N, typename Schema>
constexpr std::array<const char*, N> BoundVariables(const Schema& schema) {
  std::array<const char*, N> out{};
  const std::array<EnvBinding, N> bindings = Bindings<N>(schema);
  for (std::size_t i = 0; i < N; ++i) out[i] = bindings[i].variable;
  return out;
}

// Every variable bound in the configuration, in field order.
inline constexpr std::array<EnvBinding, BoundCount(kConfigSchema, false)> kConfigBindings =
    Bindings<BoundCount(kConfigSchema, false)>(kConfigSchema);

}  // namespace kms::configs

#endif  // KMS_CONFIGS_CONFIG_SCHEMA_H_
