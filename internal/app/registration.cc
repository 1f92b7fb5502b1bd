#include "internal/app/registration.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <string_view>

#include "absl/status/status.h"
#include "absl/strings/ascii.h"
#include "pkg/errors/errors.h"
#include "pkg/net/address.h"
#include "pkg/net/netaddr.h"
#include "pkg/text/quote.h"
#include "pkg/timefmt/go_duration.h"
#include "pkg/timefmt/local_time.h"

namespace kms::app {
namespace {

// A host name of letters, digits and hyphens in dot-separated labels of 1 to 63 characters,
// none starting or ending with a hyphen, 253 characters at most. A last label of digits only
// would read as a malformed IPv4 address, so it is refused.
bool IsDnsName(std::string_view host) {
  if (host.size() > 253) return false;
  std::string_view last;
  for (size_t start = 0;;) {
    const size_t dot = std::min(host.find('.', start), host.size());
    const std::string_view label = host.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    if (!std::all_of(label.begin(), label.end(), [](char c) {
          return absl::ascii_isalnum(static_cast<unsigned char>(c)) || c == '-';
        })) {
      return false;
    }
    last = label;
    if (dot == host.size()) break;
    start = dot + 1;
  }
  return !std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Why `host` is not a bare host, or empty when it is one; `out` gets the text to register.
std::string CheckHost(std::string_view host, std::string& out) {
  // The address parsers below stop at a NUL byte and would pass what precedes it.
  if (host.find('\0') != std::string_view::npos) return "not an IP address or DNS name";
  in6_addr v6{};
  const std::string text(host);
  if (in_addr v4{}; ::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    out = text;
    return "";
  }
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    // The form the interface lookup gives too, so duplicates compare equal byte for byte.
    net::IpAddress ip;
    ip.family = AF_INET6;
    std::copy_n(reinterpret_cast<const uint8_t*>(&v6), 16, ip.bytes.begin());
    out = ip.ToString();
    return "";
  }
  if (IsDnsName(host)) {
    out = text;
    return "";
  }
  if (host.find("://") != std::string_view::npos) return "it holds a URL scheme";
  if (host.find('/') != std::string_view::npos) return "it holds a path";
  if (!host.empty() && host.front() == '[') return "an IPv6 address goes without brackets";
  if (const size_t colon = host.rfind(':');
      colon != std::string_view::npos && host.find(':') == colon) {
    return "it holds a port (registered is grpc.port, checked is http.port)";
  }
  return "not an IP address or DNS name";
}

// Check durations as the agent reads them, in the shortest exact Go form ("5s", "1m").
std::string ShortestDuration(std::chrono::nanoseconds d) {
  return timefmt::GoDurationText(d, timefmt::GoDurationStyle::kShortest);
}

}  // namespace

std::string DeployAt(std::time_t now) {
  return timefmt::FormatLocalTime(std::chrono::system_clock::from_time_t(now), timefmt::kRfc3339);
}

std::string CheckUrl(const configs::Config& config, const std::string& address) {
  return config.consul.service_check_protocol + "://" +
         net::JoinHostPort(address, config.http.port) + config.consul.service_check_endpoint +
         "?service_node_id=" + config.service_node_id;
}

absl::StatusOr<std::string> RegisteredAddress(const configs::ConsulConfig& consul) {
  if (!consul.service_address.empty()) {
    std::string address;
    if (std::string why = CheckHost(consul.service_address, address); !why.empty()) {
      return absl::InvalidArgumentError(
          "check ServiceAddress: " + text::Quote(consul.service_address) +
          " is not a host: " + why);
    }
    return address;
  }
  absl::StatusOr<net::IpAddress> address = net::NetAddrOfInterface(consul.service_iface);
  if (!address.ok()) return errors::Wrap(address.status(), "resolve address of ServiceIface");
  return address->ToString();
}

Registration MakeRegistration(const configs::Config& config, const std::string& address,
                              std::time_t now) {
  Registration r;
  r.service.id = config.service_node_id;
  r.service.name = config.consul.service_group;
  r.service.address = address;
  r.service.port = config.grpc.port;
  r.service.tags = {"version-" + config.service_version};
  r.service.meta = {{"version", config.service_version},
                    {"organization", config.organization},
                    {"deploy_at", DeployAt(now)}};
  r.check.name = config.consul.service_group + " check";
  r.check.http = CheckUrl(config, address);
  r.check.timeout = ShortestDuration(config.consul.check_timeout);
  r.check.interval = ShortestDuration(config.consul.check_interval);
  // Empty leaves the field out of the registration: the agent never removes the instance.
  if (config.consul.deregister_critical_service_after > std::chrono::nanoseconds(0)) {
    r.check.deregister_after = ShortestDuration(config.consul.deregister_critical_service_after);
  }
  r.check.skip_tls_verify = false;
  r.check.status = "passing";
  return r;
}

}  // namespace kms::app
