// The target address of the load programs, which only ever aim at the local machine: an IPv4
// "HOST:PORT" whose host lies in 127.0.0.0/8. Header-only, like the rest of bench/support.
#ifndef KMS_BENCH_SUPPORT_LOOPBACK_ADDRESS_H_
#define KMS_BENCH_SUPPORT_LOOPBACK_ADDRESS_H_

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace kms::bench {

// Parses `text` into `out`. Returns nullptr when it names a loopback IPv4 address and a port of
// 1..65535, else why not, as the programs print it: "--addr needs HOST:PORT", "bad port",
// "--addr needs an IPv4 address" or "only loopback addresses".
inline const char* ParseLoopbackAddress(const std::string& text, sockaddr_in* out) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return "--addr needs HOST:PORT";
  const char* port = text.c_str() + colon + 1;
  char* end = nullptr;
  const long n = std::strtol(port, &end, 10);
  if (end == port || *end != '\0' || n < 1 || n > 65535) return "bad port";
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(n));
  if (inet_pton(AF_INET, text.substr(0, colon).c_str(), &a.sin_addr) != 1) {
    return "--addr needs an IPv4 address";
  }
  if ((ntohl(a.sin_addr.s_addr) >> 24) != 127) return "only loopback addresses";
  *out = a;
  return nullptr;
}

}  // namespace kms::bench

#endif  // KMS_BENCH_SUPPORT_LOOPBACK_ADDRESS_H_
