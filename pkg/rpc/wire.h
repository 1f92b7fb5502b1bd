// Small pure helpers for the gRPC-over-HTTP/2 wire form: the request timeout header,
// content-type and method-path checks, the message prefix and status codes as header text.
// (Status messages travel percent-encoded through text::PercentEncode with
// PercentSet::kPrintable.) Stateless; safe from any thread.
#ifndef KMS_PKG_RPC_WIRE_H_
#define KMS_PKG_RPC_WIRE_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kms::rpc::wire {

// Length of the prefix before every message: one flag byte and a big-endian 32-bit length.
inline constexpr size_t kPrefixSize = 5;

// Parses a grpc-timeout value (1 to 8 ASCII digits and a unit of H, M, S, m, u or n).
// Returns nullopt for anything else, which callers treat as "no timeout".
std::optional<std::chrono::nanoseconds> ParseTimeout(std::string_view value);

// True for the content types a protobuf gRPC server accepts: "application/grpc" or
// "application/grpc+proto", optionally followed by ";" and parameters.
bool IsGrpcProtoContentType(std::string_view value);

// Splits "/package.Service/Method" into its service and method names. Returns false when the
// path has not that form (no leading slash, no second slash, an empty part).
bool SplitMethodPath(std::string_view path, std::string_view* service, std::string_view* method);

// Writes a message prefix for an uncompressed message of `length` bytes.
void PutPrefix(uint8_t* out, uint32_t length);

// Reads the big-endian length from a 5-byte prefix.
inline uint32_t PrefixLength(const uint8_t* prefix) {
  return (uint32_t{prefix[1]} << 24) | (uint32_t{prefix[2]} << 16) | (uint32_t{prefix[3]} << 8) |
         uint32_t{prefix[4]};
}

// What one header field counts toward the size of its header list, as HTTP/2 counts it: its name
// and value and 32 bytes of overhead.
inline constexpr size_t HeaderFieldSize(size_t name_len, size_t value_len) {
  return name_len + value_len + 32;
}

// The decimal text of a gRPC status code (status_codes.h); a number that is no code becomes "2"
// (Unknown), which is what clients make of an unknown code anyway.
std::string_view StatusCodeText(int code);

}  // namespace kms::rpc::wire

#endif  // KMS_PKG_RPC_WIRE_H_
