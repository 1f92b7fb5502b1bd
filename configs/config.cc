#include "configs/config.h"

#include <cstdlib>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/ascii.h"
#include "absl/strings/str_join.h"
#include "configs/config_schema.h"
#include "configs/env.h"
#include "configs/node_id.h"
#include "configs/yaml_reader.h"
#include "fmt/format.h"
#include "pkg/errors/errors.h"
#include "pkg/files/read_file.h"
#include "pkg/files/secret_file.h"
#include "pkg/net/address.h"
#include "pkg/secret/wiping_allocator.h"
#include "pkg/text/utf8.h"

namespace kms::configs {
namespace {

// A configuration file is a few kilobytes. The cap keeps a huge file from eating all memory;
// a file above it is refused as too large.
constexpr std::size_t kMaxFileSize = 64 << 20;

// `path` is the field's place below Config ("GRPC.ShutdownGracePeriod"); `field` its own name.
std::string FieldFailure(std::string_view path, std::string_view field, std::string_view tag) {
  return fmt::format("Key: 'Config.{}' Error:Field validation for '{}' failed on the '{}' tag",
                     path, field, tag);
}

std::string FieldFailure(std::string_view field, std::string_view tag) {
  return FieldFailure(field, field, tag);
}

// The secrets' presence and the pepper's form; the messages name fields, never values.
absl::Status Validate(const Config& c) {
  std::vector<std::string> failures;
  if (c.records_master_key_secret.empty()) {
    failures.push_back(FieldFailure("RecordsMasterKeySecret", "required"));
  }
  if (c.records_pepper.empty()) {
    failures.push_back(FieldFailure("RecordsPepper", "required"));
  } else if (text::CharCount(c.records_pepper) != 20) {
    failures.push_back(FieldFailure("RecordsPepper", "len"));
  } else {
    for (char ch : c.records_pepper.view()) {
      if (!absl::ascii_isalnum(static_cast<unsigned char>(ch))) {
        failures.push_back(FieldFailure("RecordsPepper", "alphanum"));
        break;
      }
    }
  }
  // Periods a setting turns on: no value among them means anything when negative, the agent's
  // check cannot run at no interval or time out at once, and requests to the agent cannot be
  // given no time at all.
  using std::chrono::nanoseconds;
  const struct {
    nanoseconds value;
    std::string_view path;
    std::string_view field;
    bool zero_allowed;
  } periods[] = {
      {c.grpc.shutdown_delay, "GRPC.ShutdownDelay", "ShutdownDelay", true},
      {c.grpc.shutdown_grace_period, "GRPC.ShutdownGracePeriod", "ShutdownGracePeriod", true},
      {c.grpc.tls ? c.grpc.tls->reload_interval : nanoseconds(0), "GRPC.TLS.ReloadInterval",
       "ReloadInterval", true},
      {c.consul.check_interval, "Consul.CheckInterval", "CheckInterval", false},
      {c.consul.check_timeout, "Consul.CheckTimeout", "CheckTimeout", false},
      {c.consul.deregister_critical_service_after, "Consul.DeregisterCriticalServiceAfter",
       "DeregisterCriticalServiceAfter", true},
      {c.consul.request_timeout, "Consul.RequestTimeout", "RequestTimeout", false},
  };
  for (const auto& p : periods) {
    if (p.value < nanoseconds(0) || (!p.zero_allowed && p.value == nanoseconds(0))) {
      failures.push_back(FieldFailure(p.path, p.field, p.zero_allowed ? "gte" : "gt"));
    }
  }
  if (failures.empty()) return absl::OkStatus();
  return absl::InvalidArgumentError(absl::StrJoin(failures, "\n"));
}

// A secret given either as a value or in a file of its own.
struct SecretSetting {
  secret::LockedString Config::*value;
  std::string Config::*file;
  std::string_view what;
};
constexpr SecretSetting kSecretSettings[] = {
    {&Config::records_master_key_secret, &Config::records_master_key_secret_file, "master secret"},
    {&Config::records_pepper, &Config::records_pepper_file, "pepper"},
};

// The name the operator set the top-level setting `member` by: its variable when that is set
// and not empty (the variable wins over the file), otherwise its YAML key.
template <typename M>
std::string SettingName(M Config::*member) {
  std::string name;
  ForEachRow(kConfigSchema, [&](const auto& row) {
    if constexpr (!kIsSection<std::remove_cvref_t<decltype(row)>>) {
      if constexpr (std::is_same_v<decltype(row.member), M Config::*>) {
        if (row.member != member) return;
        const char* value = row.env.variable != nullptr ? std::getenv(row.env.variable) : nullptr;
        name = value != nullptr && *value != '\0' ? row.env.variable : row.key;
      }
    }
  });
  return name;
}

// Reads each secret whose file is named into its value. A secret given both ways is refused:
// which of the two was meant cannot be guessed, and the wrong one would derive other keys.
absl::Status LoadSecretFiles(Config& c) {
  std::vector<std::string> failures;
  for (const SecretSetting& s : kSecretSettings) {
    const std::string& path = c.*s.file;
    if (path.empty()) continue;
    if (!(c.*s.value).empty()) {
      failures.push_back(fmt::format("{} and {} both give the {}: set only one of them",
                                     SettingName(s.value), SettingName(s.file), s.what));
    } else if (absl::Status st = files::ReadSecretValueFile(path, c.*s.value); !st.ok()) {
      failures.push_back(std::string(errors::Wrap(st, SettingName(s.file)).message()));
    }
  }
  if (failures.empty()) return absl::OkStatus();
  return absl::InvalidArgumentError(absl::StrJoin(failures, ". "));
}

}  // namespace

std::string Config::GrpcAddress() const { return net::JoinHostPort(grpc.host, grpc.port); }

std::string Config::HttpAddress() const { return net::JoinHostPort(http.host, http.port); }

absl::StatusOr<std::unique_ptr<Config>> NewConfig(const std::string& path, RandomSource random) {
  absl::StatusOr<std::string> id = NewServiceNodeId(random);
  if (!id.ok()) return id.status();
  auto config = std::make_unique<Config>();
  config->service_node_id = *std::move(id);

  {
    secret::SecretString content;
    if (absl::Status s = files::ReadSecretFile(path, kMaxFileSize, content); !s.ok()) {
      return errors::Wrap(s, "read config file");
    }
    if (absl::Status s = UnmarshalConfig(content, *config); !s.ok()) {
      return errors::Wrap(s, "unmarshal config file");
    }
  }

  if (absl::Status s = LoadEnv(*config); !s.ok()) return errors::Wrap(s, "load env variables");
  if (absl::Status s = LoadSecretFiles(*config); !s.ok())
    return errors::Wrap(s, "load secret files");

  if (absl::Status s = Validate(*config); !s.ok()) return errors::Wrap(s, "validate config");
  return config;
}

}  // namespace kms::configs
