// The YAML schema of Config: for each record, the key of every field and the member it fills,
// in field order. This is the only place that names the file's keys; the decoder derives each
// field's rules (text, truth value, integer range, duration, section, optional section) from
// the member's type, and a record's name in messages from its kType. Stateless.
#ifndef KMS_CONFIGS_CONFIG_SCHEMA_H_
#define KMS_CONFIGS_CONFIG_SCHEMA_H_

#include <string_view>
#include <tuple>

#include "configs/config.h"

namespace kms::configs {

// One field of a record: its YAML key and the member it fills.
template <typename Record, typename Member>
struct SchemaField {
  std::string_view key;
  Member Record::*member;
};

template <typename Record, typename Member>
constexpr SchemaField<Record, Member> Key(std::string_view key, Member Record::*member) {
  return {key, member};
}

// Specialised once per record below.
template <typename Record>
struct Schema;

template <>
struct Schema<Config> {
  static constexpr std::string_view kType = "configs.Config";
  static constexpr auto kFields = std::make_tuple(
      Key("serviceVersion", &Config::ServiceVersion), Key("organization", &Config::Organization),
      Key("recordsMasterKeySecret", &Config::RecordsMasterKeySecret),
      Key("recordsPepper", &Config::RecordsPepper), Key("http", &Config::HTTP),
      Key("grpc", &Config::GRPC), Key("log", &Config::Log), Key("consul", &Config::Consul),
      Key("metrics", &Config::Metrics));
};

template <>
struct Schema<ServerConfig> {
  static constexpr std::string_view kType = "configs.ServerConfig";
  static constexpr auto kFields =
      std::make_tuple(Key("host", &ServerConfig::Host), Key("port", &ServerConfig::Port),
                      Key("tls", &ServerConfig::TLS));
};

template <>
struct Schema<ServerTLSConfig> {
  static constexpr std::string_view kType = "configs.ServerTLSConfig";
  static constexpr auto kFields = std::make_tuple(
      Key("isEnabled", &ServerTLSConfig::IsEnabled), Key("caFile", &ServerTLSConfig::CAFile),
      Key("certFile", &ServerTLSConfig::CertFile), Key("keyFile", &ServerTLSConfig::KeyFile));
};

template <>
struct Schema<LogConfig> {
  static constexpr std::string_view kType = "configs.LogConfig";
  static constexpr auto kFields =
      std::make_tuple(Key("level", &LogConfig::Level), Key("writeToFile", &LogConfig::WriteToFile),
                      Key("filePath", &LogConfig::FilePath));
};

template <>
struct Schema<ConsulConfig> {
  static constexpr std::string_view kType = "configs.ConsulConfig";
  static constexpr auto kFields = std::make_tuple(
      Key("enabled", &ConsulConfig::Enabled), Key("agentHTTPAddr", &ConsulConfig::AgentHTTPAddr),
      Key("token", &ConsulConfig::Token), Key("serviceGroup", &ConsulConfig::ServiceGroup),
      Key("serviceIface", &ConsulConfig::ServiceIface),
      Key("serviceCheckProtocol", &ConsulConfig::ServiceCheckProtocol),
      Key("serviceCheckEndpoint", &ConsulConfig::ServiceCheckEndpoint),
      Key("reRegisterTime", &ConsulConfig::ReRegisterTime));
};

template <>
struct Schema<MetricsConfig> {
  static constexpr std::string_view kType = "configs.MetricsConfig";
  static constexpr auto kFields = std::make_tuple(Key("enabled", &MetricsConfig::Enabled));
};

}  // namespace kms::configs

#endif  // KMS_CONFIGS_CONFIG_SCHEMA_H_
