#include "configs/config.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_join.h"
#include "configs/env.h"
#include "configs/node_id.h"
#include "configs/secret_string.h"
#include "configs/yaml_reader.h"
#include "fmt/format.h"
#include "pkg/errors/errors.h"
#include "pkg/files/open_regular_file.h"
#include "pkg/net/address.h"
#include "pkg/text/utf8.h"

namespace kms::configs {
namespace {

// A configuration file is a few kilobytes. The cap keeps a huge file from eating all memory;
// a file above it is refused as too large.
constexpr std::size_t kMaxFileSize = 64 << 20;

// Reads the whole regular file at `path` into `out`; a pipe or a device is refused before it
// can block or flood the read. Errors read "open PATH: <reason>" or "read PATH: <reason>".
absl::Status ReadFile(const std::string& path, SecretString& out) {
  absl::StatusOr<int> opened = files::OpenRegularFile(path);
  if (!opened.ok()) return opened.status();
  const int fd = *opened;

  absl::Status status;
  out.resize(64 << 10);
  std::size_t used = 0;
  while (true) {
    if (used == out.size()) {
      if (used > kMaxFileSize) {
        status = errors::PathError("read", path, EFBIG);
        break;
      }
      out.resize(std::min(out.size() * 2, kMaxFileSize + 1));
    }
    const ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      status = errors::PathError("read", path, errno);
      break;
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(status.ok() ? used : 0);
  return status;
}

std::string FieldFailure(std::string_view field, std::string_view tag) {
  return fmt::format("Key: 'Config.{}' Error:Field validation for '{}' failed on the '{}' tag",
                     field, field, tag);
}

bool IsASCIIAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The secrets' presence and the pepper's form; the messages name fields, never values.
absl::Status Validate(const Config& c) {
  std::vector<std::string> failures;
  if (c.RecordsMasterKeySecret.empty()) {
    failures.push_back(FieldFailure("RecordsMasterKeySecret", "required"));
  }
  if (c.RecordsPepper.empty()) {
    failures.push_back(FieldFailure("RecordsPepper", "required"));
  } else if (text::CharCount(c.RecordsPepper) != 20) {
    failures.push_back(FieldFailure("RecordsPepper", "len"));
  } else {
    for (char ch : c.RecordsPepper) {
      if (!IsASCIIAlnum(ch)) {
        failures.push_back(FieldFailure("RecordsPepper", "alphanum"));
        break;
      }
    }
  }
  if (failures.empty()) return absl::OkStatus();
  return absl::InvalidArgumentError(absl::StrJoin(failures, "\n"));
}

}  // namespace

std::string Config::GRPCAddress() const { return net::JoinHostPort(GRPC.Host, GRPC.Port); }

std::string Config::HTTPAddress() const { return net::JoinHostPort(HTTP.Host, HTTP.Port); }

absl::StatusOr<std::unique_ptr<Config>> NewConfig(const std::string& path, RandomSource random) {
  absl::StatusOr<std::string> id = NewServiceNodeID(random);
  if (!id.ok()) return id.status();
  auto config = std::make_unique<Config>();
  config->ServiceNodeID = *std::move(id);

  {
    SecretString content;
    if (absl::Status s = ReadFile(path, content); !s.ok()) {
      return errors::Wrap(s, "read config file");
    }
    if (absl::Status s = UnmarshalConfig(content, *config); !s.ok()) {
      return errors::Wrap(s, "unmarshal config file");
    }
  }

  if (absl::Status s = LoadEnv(*config); !s.ok()) return errors::Wrap(s, "load env variables");

  if (absl::Status s = Validate(*config); !s.ok()) return errors::Wrap(s, "validate config");
  return config;
}

}  // namespace kms::configs
