// Cost of one key derivation against the bare SHA-256 it is built on.
//
// BM_RecordsKeyWithHex is the key server's per-call work: join, hash, wipe, two hex texts.
// BM_Sha256FetchedOnce is the floor: the same ~60-byte input hashed with a digest fetched
// once and a per-thread context. BM_EvpDigestPerCall is the one-shot EVP_Digest with
// EVP_sha256(), which fetches the algorithm implicitly on every call. Each runs on one and on
// two threads; per-thread wall time per call should stay flat where nothing is shared.
#include <openssl/evp.h>

#include <string>

#include "benchmark/benchmark.h"
#include "internal/app/keys/store.h"

namespace {

// 32-byte secret + 20-byte pepper + 8-byte identifier: 60 bytes joined.
constexpr std::string_view kSecret = "0123456789abcdefghijklmnopqrstuv";
constexpr std::string_view kPepper = "AbCdEfGhIjKlMnOpQrSt";
constexpr std::string_view kOrg = "org-1234";

const std::string& JoinedInput() {
  static const std::string joined = std::string(kSecret) + std::string(kPepper) + std::string(kOrg);
  return joined;
}

const kms::app::keys::Store& SharedStore() {
  static const kms::app::keys::Store store = kms::app::keys::NewStore(kSecret, kPepper);
  return store;
}

void BM_RecordsKeyWithHex(benchmark::State& state) {
  const kms::app::keys::Store& store = SharedStore();
  for (auto _ : state) {
    absl::StatusOr<kms::crypto::Keychain> keychain = store.RecordsKey(kOrg);
    if (!keychain.ok()) {
      state.SkipWithError("derivation failed");
      break;
    }
    std::string key = keychain->KeyHexString();
    std::string iv = keychain->InitVectorHexString();
    benchmark::DoNotOptimize(key.data());
    benchmark::DoNotOptimize(iv.data());
  }
}
BENCHMARK(BM_RecordsKeyWithHex)->UseRealTime()->Threads(1)->Threads(2);

void BM_RecordsKey(benchmark::State& state) {
  const kms::app::keys::Store& store = SharedStore();
  for (auto _ : state) {
    absl::StatusOr<kms::crypto::Keychain> keychain = store.RecordsKey(kOrg);
    benchmark::DoNotOptimize(keychain);
  }
}
BENCHMARK(BM_RecordsKey)->UseRealTime()->Threads(1)->Threads(2);

void BM_Sha256FetchedOnce(benchmark::State& state) {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const std::string& input = JoinedInput();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  for (auto _ : state) {
    if (EVP_DigestInit_ex2(ctx, md, nullptr) != 1 ||
        EVP_DigestUpdate(ctx, input.data(), input.size()) != 1 ||
        EVP_DigestFinal_ex(ctx, digest, &len) != 1) {
      state.SkipWithError("digest failed");
      break;
    }
    benchmark::DoNotOptimize(digest);
  }
  EVP_MD_CTX_free(ctx);
}
BENCHMARK(BM_Sha256FetchedOnce)->UseRealTime()->Threads(1)->Threads(2);

void BM_EvpDigestPerCall(benchmark::State& state) {
  const std::string& input = JoinedInput();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  for (auto _ : state) {
    if (EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
      state.SkipWithError("digest failed");
      break;
    }
    benchmark::DoNotOptimize(digest);
  }
}
BENCHMARK(BM_EvpDigestPerCall)->UseRealTime()->Threads(1)->Threads(2);

}  // namespace
