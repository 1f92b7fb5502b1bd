#include "pkg/crypto/sha256.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "pkg/crypto/openssl_error.h"

namespace kms::crypto {
namespace {

using ::testing::StartsWith;

std::string Hex(const Sha256Digest& d) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : d) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0f];
  }
  return out;
}

// The parts are hashed as one text: how the input is split does not change the digest.
TEST(Sha256Test, HashesTheConcatenationOfItsParts) {
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  const std::string empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  struct Case {
    std::string name;
    absl::StatusOr<Sha256Digest> got;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no parts", Sha256({}), empty},
      {"one empty part", Sha256({""}), empty},
      {"one part", Sha256({"abc"}), abc},
      {"split", Sha256({"a", "bc"}), abc},
      {"with empty parts", Sha256({"", "ab", "", "c"}), abc},
      {"NUL and high bytes count", Sha256({std::string_view("\0", 1), "\xff"}),
       "06eb7d6a69ee19e5fbdf749018d3d2abfa04bcbd1365db312eb86dc7169389b8"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.got.ok()) << c.name << ": " << c.got.status();
    EXPECT_EQ(Hex(*c.got), c.want) << c.name;
  }
}

// A failure names its step and OpenSSL's reason, and leaves the thread's context usable.
TEST(Sha256Test, FailuresNameTheStep) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const absl::Status none = Digest(nullptr, {"abc"}, out, &len);
  EXPECT_EQ(none.code(), absl::StatusCode::kInternal);
  EXPECT_THAT(std::string(none.message()), StartsWith("fetch sha256 failed"));
  absl::StatusOr<Sha256Digest> after = Sha256({"abc"});
  ASSERT_TRUE(after.ok()) << after.status();
}

// The oldest queued error is shown in OpenSSL's full wording and the queue emptied, so the next
// failure is not blamed on it.
TEST(OpenSslErrorTest, TakesTheOldestErrorAndEmptiesTheQueue) {
  ERR_clear_error();
  EXPECT_EQ(TakeOpenSslError(), "unknown error");
  EXPECT_EQ(TakeOpenSslError("failed"), "failed");
  EXPECT_EQ(EVP_MD_fetch(nullptr, "NO-SUCH-DIGEST", nullptr), nullptr);
  const unsigned long queued = ERR_peek_error();
  ASSERT_NE(queued, 0u);
  const std::string text = TakeOpenSslError();
  EXPECT_THAT(text, StartsWith("error:"));
  EXPECT_THAT(text, ::testing::HasSubstr(OpenSslReason(queued)));
  EXPECT_EQ(ERR_peek_error(), 0u);
  EXPECT_EQ(TakeOpenSslError(""), "");
  EXPECT_EQ(OpenSslReason(0), "unknown error");
}

}  // namespace
}  // namespace kms::crypto
