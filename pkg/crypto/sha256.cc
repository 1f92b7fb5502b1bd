/*
 * Hashes with OpenSSL's EVP calls on a context kept per thread. Digest takes the thread's context,
 * creating it on first use, initialises it with the given algorithm, feeds each part in order and
 * finalises. Sha256 runs Digest with the SHA-256 algorithm, fetched once for the process, and
 * copies the result into a fixed array. A failed step becomes an Internal status that names the
 * step and adds OpenSSL's queued reason when there is one.
 */
#include "pkg/crypto/sha256.h"

#include <openssl/evp.h>

#include <algorithm>
#include <string>

#include "pkg/crypto/openssl_error.h"

namespace kms::crypto {
namespace {

// One digest context per thread, created on first use; freed when the thread exits.
class ThreadDigestContext {
 public:
  ThreadDigestContext() = default;
  ThreadDigestContext(const ThreadDigestContext&) = delete;
  ThreadDigestContext& operator=(const ThreadDigestContext&) = delete;
  ~ThreadDigestContext() { EVP_MD_CTX_free(ctx_); }

  // The context; null only if allocation failed (retried next call).
  EVP_MD_CTX* Get() {
    if (ctx_ == nullptr) ctx_ = EVP_MD_CTX_new();
    return ctx_;
  }

 private:
  EVP_MD_CTX* ctx_ = nullptr;
};

// Being thread_local, the context needs no lock, and each thread frees its own at exit.
thread_local ThreadDigestContext thread_ctx;

// The failed step and OpenSSL's reason, when it queued one.
absl::Status OpenSslFailure(std::string_view step) {
  std::string text(step);
  text += " failed";
  if (std::string reason = TakeOpenSslError(""); !reason.empty()) text += ": " + reason;
  return absl::InternalError(text);
}

}  // namespace

const EVP_MD* Sha256Algorithm() {
  static const EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

absl::Status Digest(const EVP_MD* md, std::initializer_list<std::string_view> parts,
                    unsigned char* out, unsigned int* len) {
  if (md == nullptr) return OpenSslFailure("fetch sha256");
  EVP_MD_CTX* ctx = thread_ctx.Get();
  if (ctx == nullptr) return OpenSslFailure("new digest context");
  // Initialising resets the reused context, so state left by an earlier call, even a failed one,
  // never reaches this digest.
  if (EVP_DigestInit_ex2(ctx, md, nullptr) != 1) return OpenSslFailure("init digest");
  for (std::string_view part : parts) {
    if (EVP_DigestUpdate(ctx, part.data(), part.size()) != 1) {
      return OpenSslFailure("update digest");
    }
  }
  if (EVP_DigestFinal_ex(ctx, out, len) != 1) return OpenSslFailure("final digest");
  return absl::OkStatus();
}

absl::StatusOr<Sha256Digest> Sha256(std::initializer_list<std::string_view> parts) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (absl::Status s = Digest(Sha256Algorithm(), parts, out, &len); !s.ok()) return s;
  Sha256Digest digest;
  // Copies 32 bytes, the length of a SHA-256 digest.
  std::copy_n(out, digest.size(), digest.begin());
  return digest;
}

}  // namespace kms::crypto
