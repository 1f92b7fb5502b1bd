#include "pkg/crypto/keychain.h"

#include <openssl/evp.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace kms::crypto {
namespace {

using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Digests printed by `printf '%s' INPUT | sha256sum` (for the binary case, `printf`
// with escapes). The pair is the digest split in two halves.
struct Vector {
  std::string name;
  std::string input;
  std::string want_digest;
};

std::vector<Vector> KnownAnswers() {
  return {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"upper_case", "ABC", "b5d4045c3f466fa91fe2cc6abe79232a1a57cdf104f7a26e716e0a1e2789df78"},
      {"one_blank", " ", "36a9e7f1c95b82ffb99743e0c5c4ce95d83c9a430aac59f84ef3cbfab6145068"},
      {"sentence", "The quick brown fox jumps over the lazy dog",
       "d7a8fbb307d7809469ca9abcb0082e4f8d5651e46d3cdb762d02d0bf37c9e592"},
      {"utf8", "h\xc3\xa9llo", "3c48591d8d098a4538f5e013dfcf406e948eac4d3277b10bf614e295d6068179"},
      // Bytes are hashed as they are, NUL and high bytes included.
      {"nul_and_ff", std::string("\x00\xff", 2),
       "06eb7d6a69ee19e5fbdf749018d3d2abfa04bcbd1365db312eb86dc7169389b8"},
      // Padding boundaries: the length still fits the last block at 55 bytes, not at 56;
      // 64 fills a block exactly; 1000 spans many.
      {"a_x55", std::string(55, 'a'),
       "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {"a_x56", std::string(56, 'a'),
       "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {"a_x64", std::string(64, 'a'),
       "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {"a_x1000", std::string(1000, 'a'),
       "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"},
  };
}

TEST(NewKeychainFromSecretTest, KnownAnswers) {
  for (const Vector& v : KnownAnswers()) {
    SCOPED_TRACE(v.name);
    absl::StatusOr<Keychain> got = NewKeychainFromSecret(v.input);
    ASSERT_TRUE(got.ok()) << got.status();
    EXPECT_EQ(got->key.size(), 16u);
    EXPECT_EQ(got->init_vector.size(), 16u);
    EXPECT_EQ(got->KeyHexString(), v.want_digest.substr(0, 32));
    EXPECT_EQ(got->InitVectorHexString(), v.want_digest.substr(32, 32));
    EXPECT_THAT(got->KeyHexString() + got->InitVectorHexString(), MatchesRegex("[0-9a-f]{64}"));
  }
}

TEST(NewKeychainFromSecretTest, RawHalvesAreTheDigestBytes) {
  absl::StatusOr<Keychain> got = NewKeychainFromSecret("abc");
  ASSERT_TRUE(got.ok()) << got.status();
  const Bytes want_key = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea,
                          0x41, 0x41, 0x40, 0xde, 0x5d, 0xae, 0x22, 0x23};
  const Bytes want_iv = {0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17, 0x7a, 0x9c,
                         0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
  EXPECT_EQ(got->key, want_key);
  EXPECT_EQ(got->init_vector, want_iv);
}

TEST(NewKeychainFromSecretTest, RepeatedCallsGiveIdenticalPairs) {
  // The per-thread context is reused; a stale state would show up as a differing second pair.
  absl::StatusOr<Keychain> first = NewKeychainFromSecret("org-1");
  absl::StatusOr<Keychain> other = NewKeychainFromSecret(std::string(200, 'x'));
  absl::StatusOr<Keychain> again = NewKeychainFromSecret("org-1");
  ASSERT_TRUE(first.ok() && other.ok() && again.ok());
  EXPECT_EQ(first->key, again->key);
  EXPECT_EQ(first->init_vector, again->init_vector);
  EXPECT_NE(first->key, other->key);
}

TEST(NewKeychainFromSecretTest, ThreadsAgreeWithEachOther) {
  const std::string want = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  constexpr int kThreads = 8;
  constexpr int kRounds = 500;
  std::vector<std::string> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&got, &want, t] {
      got[t] = want;
      for (int i = 0; i < kRounds; ++i) {
        absl::StatusOr<Keychain> k = NewKeychainFromSecret("abc");
        std::string hex = k.ok() ? k->KeyHexString() + k->InitVectorHexString()
                                 : std::string(k.status().message());
        if (hex != want) {
          got[t] = hex;  // the first disagreement
          return;
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(got[t], want) << "thread " << t;
}

TEST(KeychainTest, HexForms) {
  struct Case {
    std::string name;
    Bytes input;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"empty", {}, ""},
      {"one_zero", {0x00}, "00"},
      {"nibbles_in_order", {0x0f, 0xf0, 0xa5}, "0ff0a5"},
      {"every_digit", {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}, "0123456789abcdef"},
      {"longer_than_inline", Bytes(20, 0xff), std::string(40, 'f')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Keychain key_only{c.input, {}};
    EXPECT_EQ(key_only.KeyHexString(), c.want);
    EXPECT_EQ(key_only.InitVectorHexString(), "");
    Keychain iv_only{{}, c.input};
    EXPECT_EQ(iv_only.InitVectorHexString(), c.want);
    EXPECT_EQ(iv_only.KeyHexString(), "");
  }
}

// Hex of any length and any byte value matches the C library's "%02x", around the 16-byte
// blocks the encoder handles at once and across every byte value.
TEST(KeychainTest, HexMatchesPrintfForEveryByteValue) {
  for (const std::size_t size : {1u, 15u, 16u, 17u, 31u, 32u, 33u, 256u}) {
    SCOPED_TRACE(size);
    Bytes input;
    std::string want;
    for (std::size_t i = 0; i < size; ++i) {
      // Consecutive values when 256 long, a scattered mix otherwise.
      const auto b = static_cast<std::uint8_t>(size == 256 ? i : (i * 37 + 11) & 0xff);
      input.push_back(b);
      char two[3];
      std::snprintf(two, sizeof(two), "%02x", b);
      want += two;
    }
    const Keychain as_key{input, {}};
    const Keychain as_iv{{}, input};
    EXPECT_EQ(as_key.KeyHexString(), want);
    EXPECT_EQ(as_iv.InitVectorHexString(), want);
  }
}

TEST(NewKeychainWithDigestTest, Guards) {
  // A digest of the wrong length must be refused rather than silently truncated.
  EVP_MD* sha512 = EVP_MD_fetch(nullptr, "SHA512", nullptr);
  ASSERT_NE(sha512, nullptr);
  absl::StatusOr<Keychain> wrong_len = internal::NewKeychainWithDigest(sha512, "abc");
  EVP_MD_free(sha512);
  ASSERT_FALSE(wrong_len.ok());
  EXPECT_EQ(wrong_len.status().message(), "hash len not 32: actual=64");

  absl::StatusOr<Keychain> no_algorithm = internal::NewKeychainWithDigest(nullptr, "abc");
  ASSERT_FALSE(no_algorithm.ok());
  EXPECT_THAT(std::string(no_algorithm.status().message()), StartsWith("hash secret: "));

  // A failed call leaves the thread's context usable.
  absl::StatusOr<Keychain> after = NewKeychainFromSecret("abc");
  ASSERT_TRUE(after.ok()) << after.status();
  EXPECT_EQ(after->KeyHexString(), "ba7816bf8f01cfea414140de5dae2223");
}

}  // namespace
}  // namespace kms::crypto
