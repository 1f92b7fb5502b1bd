/*
 * Tests the gRPC wire helpers against case tables: the timeout header's digits-plus-unit form,
 * grpc-message percent coding through the shared text codec, the protobuf gRPC content-type check,
 * method path splitting, the message prefix length round trip and status code text. Each table row
 * carries its own input in the failure message, so a failing row names itself.
 */
#include "pkg/rpc/wire.h"

#include <gtest/gtest.h>

#include <chrono>

#include "pkg/text/percent.h"

namespace kms::rpc::wire {
namespace {

using std::chrono::nanoseconds;

// Valid input is one to eight ASCII digits, leading zeros allowed, followed by exactly one unit
// letter of n, u, m, S, M or H. A lowercase s, a sign, a fraction, a space or a missing part gives
// nullopt, not an error.
TEST(RpcWireParseTimeout, Units) {
  struct Case {
    std::string_view input;
    std::optional<nanoseconds> want;
  };
  const Case cases[] = {
      {"1n", nanoseconds(1)},
      {"5u", std::chrono::microseconds(5)},
      {"250m", std::chrono::milliseconds(250)},
      {"30S", std::chrono::seconds(30)},
      {"2M", std::chrono::minutes(2)},
      {"1H", std::chrono::hours(1)},
      {"99999999n", nanoseconds(99999999)},
      {"00000010S", std::chrono::seconds(10)},
      // Malformed values mean "no timeout".
      {"", std::nullopt},
      {"S", std::nullopt},
      {"10", std::nullopt},
      {"10s", std::nullopt},
      {"123456789S", std::nullopt},  // more than 8 digits
      {"-1S", std::nullopt},
      {"1.5S", std::nullopt},
      {" 1S", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseTimeout(c.input), c.want) << c.input;
  }
}

// 99999999H is about 3.6e20 ns, beyond int64's roughly 9.2e18, while 99999999M (about 6.0e18 ns)
// and 99999999S still fit; all three must still come back as a value above one year.
TEST(RpcWireParseTimeout, LargestValuesDoNotOverflow) {
  // 99,999,999 hours does not fit in int64 nanoseconds; it must stay a huge positive timeout.
  for (std::string_view v : {"99999999H", "99999999M", "99999999S"}) {
    std::optional<nanoseconds> t = ParseTimeout(v);
    ASSERT_TRUE(t.has_value()) << v;
    EXPECT_GT(*t, std::chrono::hours(24 * 365)) << v;
    // Adding it to the clock must not wrap around.
    auto now = std::chrono::steady_clock::now();
    // A duration near int64's maximum added to a nonzero clock reading would wrap negative, so
    // this bounds how large a parsed value may be.
    EXPECT_GT(now + *t, now) << v;
  }
}

// The grpc-message header carries status messages through the shared percent codec: only
// printable ASCII other than "%" stays as it is.
TEST(RpcWireGrpcMessage, EncodesOnlyWhatTheWireCannotCarry) {
  struct Case {
    std::string_view name, input, want;
  };
  const Case cases[] = {
      {"plain", "empty organization id", "empty organization id"},
      {"percent", "100%", "100%25"},
      {"newline", "a\nb", "a%0Ab"},
      {"utf8", "caf\xc3\xa9", "caf%C3%A9"},
      {"controls", std::string_view("\x00\x1f\x7f", 3), "%00%1F%7F"},
      {"printable edges", " ~", " ~"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    // kPrintable keeps bytes from space to '~' except '%', as the edge cases show; 0x7F and every
    // byte of UTF-8 text become uppercase %XX escapes.
    const std::string encoded = text::PercentEncode(c.input, text::PercentSet::kPrintable);
    EXPECT_EQ(encoded, c.want) << c.name;
    // Lenient decoding must undo the encoding for every row, so each case checks both directions.
    EXPECT_EQ(text::PercentDecodeLenient(encoded), c.input) << c.name;
  }
}

// A '%' without two hex digits after it is copied through as literal text instead of failing the
// whole message.
TEST(RpcWireGrpcMessage, DecodingKeepsMalformedEscapes) {
  EXPECT_EQ(text::PercentDecodeLenient("%"), "%");
  EXPECT_EQ(text::PercentDecodeLenient("%4"), "%4");
  EXPECT_EQ(text::PercentDecodeLenient("%zz1"), "%zz1");
  EXPECT_EQ(text::PercentDecodeLenient("a%41"), "aA");
}

// Matching is case-sensitive: only the bare type or its +proto form is accepted, optionally
// followed by ';' parameters; a +json subtype or extra letters are rejected.
TEST(RpcWireIsGrpcProtoContentType, AcceptsProtobufGrpcOnly) {
  struct Case {
    std::string_view input;
    bool want;
  };
  const Case cases[] = {
      {"application/grpc", true},
      {"application/grpc+proto", true},
      {"application/grpc;charset=utf-8", true},
      {"application/grpc+proto;x=y", true},
      {"application/grpc+json", false},
      {"application/grpcx", false},
      {"application/grp", false},
      {"text/plain", false},
      {"", false},
      {"APPLICATION/GRPC", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsGrpcProtoContentType(c.input), c.want) << c.input;
}

// Only "/service/method" is accepted: a leading slash, exactly one more slash, and both parts
// non-empty.
TEST(RpcWireSplitMethodPath, Forms) {
  struct Case {
    std::string_view input;
    bool ok;
    std::string_view service, method;
  };
  const Case cases[] = {
      {"/kms.KmsService/GetRecordsMasterKey", true, "kms.KmsService", "GetRecordsMasterKey"},
      {"/a/b", true, "a", "b"},
      {"kms.KmsService/Get", false, "", ""},
      {"/kms.KmsService", false, "", ""},
      {"/kms.KmsService/", false, "", ""},
      {"//Get", false, "", ""},
      {"/a/b/c", false, "", ""},
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    std::string_view service, method;
    // The outputs are compared only when the split succeeds, since nothing is promised about them
    // on failure.
    ASSERT_EQ(SplitMethodPath(c.input, &service, &method), c.ok) << c.input;
    if (c.ok) {
      EXPECT_EQ(service, c.service) << c.input;
      EXPECT_EQ(method, c.method) << c.input;
    }
  }
}

// The values cover byte boundaries and the full 32-bit range; p[0] must stay zero for every
// length.
TEST(RpcWirePrefix, RoundTrip) {
  for (uint32_t n : {0u, 1u, 255u, 256u, 65536u, 4194304u, 0xffffffffu}) {
    uint8_t p[kPrefixSize];
    PutPrefix(p, n);
    EXPECT_EQ(p[0], 0) << n;
    EXPECT_EQ(PrefixLength(p), n) << n;
  }
}

// Codes 0 through 16 come back as their decimal text; anything outside that range, such as 17 or
// -1, becomes "2", gRPC's UNKNOWN.
TEST(RpcWireStatusCodeText, KnownAndUnknownCodes) {
  EXPECT_EQ(StatusCodeText(0), "0");
  EXPECT_EQ(StatusCodeText(13), "13");
  EXPECT_EQ(StatusCodeText(16), "16");
  EXPECT_EQ(StatusCodeText(17), "2");
  EXPECT_EQ(StatusCodeText(-1), "2");
}

}  // namespace
}  // namespace kms::rpc::wire
