#include "pkg/consul/tls_material.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/files/read_file.h"
#include "pkg/tls/certificates.h"
#include "pkg/tls/private_key.h"

namespace kms::consul {
namespace {

// Every certificate of `pem` that parses, re-encoded as PEM and appended to `out`. Other blocks,
// damaged blocks and certificates that do not parse are skipped. Returns how many were appended.
int AppendCertificates(const std::string& pem, std::string& out) {
  int count = 0;
  for (const tls::X509Ptr& cert :
       tls::ReadCertificates(pem, tls::CertificateRules::kOpenSsl).certificates) {
    std::string encoded = tls::CertificatePem(cert.get());
    if (encoded.empty()) continue;
    out += encoded;
    ++count;
  }
  return count;
}

// Appends the certificates of the PEM file `path` to `out`. The error starts with
// `read_failed` when the file cannot be read, with `no_pem` (and names the file) when it holds
// no certificate.
absl::Status AppendCaFile(const std::string& path, std::string_view read_failed,
                          std::string_view no_pem, std::string& out) {
  absl::StatusOr<std::string> pem = files::ReadFile(path);
  if (!pem.ok()) {
    return absl::InvalidArgumentError(std::string(read_failed) +
                                      std::string(pem.status().message()));
  }
  if (AppendCertificates(*pem, out) == 0) {
    return absl::InvalidArgumentError(std::string(no_pem) + path);
  }
  return absl::OkStatus();
}

absl::Status LoadCaFile(const std::string& path, std::string& out) {
  return AppendCaFile(
      path, "Error loading CA File: ", "Error loading CA File: Couldn't parse PEM in: ", out);
}

absl::Status LoadCaPath(const std::string& dir, std::string& out) {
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
    if (absl::Status s = AppendCaFile(path, "Error loading file from CAPath: ",
                                      "Error loading CA Path: Couldn't parse PEM in: ", out);
        !s.ok()) {
      return s;
    }
  }
  return absl::OkStatus();
}

// The files are read as the HTTP layer's TLS library reads them when the first request is
// made, the whole certificate chain included, so that what it would refuse fails here instead.
absl::Status CheckClientPair(std::string_view cert_pem, std::string_view key_pem) {
  tls::CertificateScan certs = tls::ReadCertificates(cert_pem, tls::CertificateRules::kOpenSsl);
  if (certs.certificates.empty() || !certs.clean()) {
    return absl::InvalidArgumentError("tls: failed to find any PEM data in certificate input");
  }
  tls::EvpPkeyPtr key = tls::ReadUsablePrivateKey(key_pem);
  if (key == nullptr) {
    return absl::InvalidArgumentError("tls: failed to find any PEM data in key input");
  }
  if (!tls::KeyMatchesCertificate(certs.certificates.front().get(), key.get())) {
    return absl::InvalidArgumentError("tls: private key does not match public key");
  }
  return absl::OkStatus();
}

}  // namespace

absl::StatusOr<ClientTlsMaterial> LoadClientTlsMaterial(const TlsSettings& tls) {
  ClientTlsMaterial m;
  if (tls.cert_file.empty() != tls.key_file.empty()) {
    return absl::InvalidArgumentError("both client cert and client key must be provided");
  }
  if (!tls.cert_file.empty()) {
    absl::StatusOr<std::string> cert = files::ReadFile(tls.cert_file);
    if (!cert.ok()) return cert.status();
    if (absl::Status s = files::ReadSecretFile(tls.key_file, files::kDefaultMaxFileSize, m.key_pem);
        !s.ok()) {
      return s;
    }
    if (absl::Status s = CheckClientPair(*cert, {m.key_pem.data(), m.key_pem.size()}); !s.ok()) {
      return s;
    }
    m.cert_pem = *std::move(cert);
  }
  if (!tls.ca_file.empty()) {
    if (absl::Status s = LoadCaFile(tls.ca_file, m.ca_pem); !s.ok()) return s;
  } else if (!tls.ca_path.empty()) {
    if (absl::Status s = LoadCaPath(tls.ca_path, m.ca_pem); !s.ok()) return s;
  }
  return m;
}

}  // namespace kms::consul
