#include "pkg/consul/tls_material.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/files/read_file.h"

namespace kms::consul {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

BioPtr memBio(const std::string& text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Every certificate of `pem` that parses, re-encoded as PEM and appended to `out`. Other blocks
// and damaged certificates are skipped. Returns how many were appended.
int appendCertificates(const std::string& pem, std::string& out) {
  BioPtr in = memBio(pem);
  int count = 0;
  while (true) {
    X509Ptr cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
    if (!cert) {
      unsigned long err = ERR_peek_last_error();
      ERR_clear_error();
      // A damaged block is skipped; running out of input ends the walk.
      if (ERR_GET_REASON(err) == PEM_R_NO_START_LINE || err == 0) break;
      continue;
    }
    BioPtr buf(BIO_new(BIO_s_mem()));
    if (PEM_write_bio_X509(buf.get(), cert.get()) != 1) continue;
    char* data = nullptr;
    long len = BIO_get_mem_data(buf.get(), &data);
    out.append(data, static_cast<size_t>(len));
    ++count;
  }
  ERR_clear_error();
  return count;
}

absl::Status loadCAFile(const std::string& path, std::string& out) {
  absl::StatusOr<std::string> pem = files::ReadFile(path);
  if (!pem.ok()) {
    return absl::InvalidArgumentError("Error loading CA File: " +
                                      std::string(pem.status().message()));
  }
  if (appendCertificates(*pem, out) == 0) {
    return absl::InvalidArgumentError("Error loading CA File: Couldn't parse PEM in: " + path);
  }
  return absl::OkStatus();
}

absl::Status loadCAPath(const std::string& dir, std::string& out) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<std::string> paths;
  fs::recursive_directory_iterator it(dir, ec), end;
  if (ec) {
    return absl::InvalidArgumentError(
        "Error loading file from CAPath: " +
        std::string(errors::PathError("lstat", dir, ec.value()).message()));
  }
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    if (!it->is_directory(ec)) paths.push_back(it->path().string());
  }
  if (ec) {
    return absl::InvalidArgumentError(
        "Error loading file from CAPath: " +
        std::string(errors::PathError("readdir", dir, ec.value()).message()));
  }
  // In name order, so the first failure reported does not depend on the file system.
  std::sort(paths.begin(), paths.end());
  for (const std::string& path : paths) {
    absl::StatusOr<std::string> pem = files::ReadFile(path);
    if (!pem.ok()) {
      return absl::InvalidArgumentError("Error loading file from CAPath: " +
                                        std::string(pem.status().message()));
    }
    if (appendCertificates(*pem, out) == 0) {
      return absl::InvalidArgumentError("Error loading CA Path: Couldn't parse PEM in: " + path);
    }
  }
  return absl::OkStatus();
}

absl::Status checkClientPair(const std::string& certPEM, const std::string& keyPEM) {
  BioPtr certIn = memBio(certPEM);
  X509Ptr cert(PEM_read_bio_X509(certIn.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  if (!cert) {
    return absl::InvalidArgumentError("tls: failed to find any PEM data in certificate input");
  }
  BioPtr keyIn = memBio(keyPEM);
  // No passphrase callback: an encrypted key fails instead of prompting on the terminal.
  PkeyPtr key(PEM_read_bio_PrivateKey(
      keyIn.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr));
  ERR_clear_error();
  if (!key) return absl::InvalidArgumentError("tls: failed to find any PEM data in key input");
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return absl::InvalidArgumentError("tls: private key does not match public key");
  }
  return absl::OkStatus();
}

}  // namespace

absl::StatusOr<TLSMaterial> LoadTLSMaterial(const TLSSettings& tls) {
  TLSMaterial m;
  if (tls.CertFile.empty() != tls.KeyFile.empty()) {
    return absl::InvalidArgumentError("both client cert and client key must be provided");
  }
  if (!tls.CertFile.empty()) {
    absl::StatusOr<std::string> cert = files::ReadFile(tls.CertFile);
    if (!cert.ok()) return cert.status();
    absl::StatusOr<std::string> key = files::ReadFile(tls.KeyFile);
    if (!key.ok()) return key.status();
    if (absl::Status s = checkClientPair(*cert, *key); !s.ok()) return s;
    m.CertPEM = *std::move(cert);
    m.KeyPEM = *std::move(key);
  }
  if (!tls.CAFile.empty()) {
    if (absl::Status s = loadCAFile(tls.CAFile, m.CAPEM); !s.ok()) return s;
  } else if (!tls.CAPath.empty()) {
    if (absl::Status s = loadCAPath(tls.CAPath, m.CAPEM); !s.ok()) return s;
  }
  return m;
}

}  // namespace kms::consul
