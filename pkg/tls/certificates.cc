#include "pkg/tls/certificates.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <climits>
#include <ctime>

#include "pkg/crypto/openssl_error.h"
#include "pkg/timefmt/local_time.h"
#include "pkg/tls/pem_reader.h"

namespace kms::tls {

namespace {

bool IsCertificateType(const std::string& type, CertificateRules rules) {
  return type == "CERTIFICATE" ||
         (rules == CertificateRules::kOpenSsl && type == "X509 CERTIFICATE");
}

// The certificate `der` starts with; null when it does not parse, or under kStrict when other
// bytes follow it.
X509Ptr ParseCertificate(const unsigned char* der, std::size_t size, CertificateRules rules) {
  if (size > static_cast<std::size_t>(LONG_MAX)) return nullptr;
  const unsigned char* p = der;
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(size)));
  ERR_clear_error();
  if (cert != nullptr && rules == CertificateRules::kStrict && p != der + size) cert.reset();
  return cert;
}

// What `write` puts into a memory BIO; empty, with OpenSSL's error queue cleared, when it fails.
template <typename Write>
std::string WrittenToMemory(Write write) {
  BioPtr out(BIO_new(BIO_s_mem()));
  if (out == nullptr || !write(out.get())) {
    ERR_clear_error();
    return {};
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

CertificateScan ReadCertificates(std::string_view pem, CertificateRules rules) {
  CertificateScan scan;
  auto fault = [&scan](const std::string& reason) {
    if (scan.first_fault.empty()) scan.first_fault = reason;
  };
  PemReader reader(pem);
  PemBlock block;
  for (PemReader::Step step; (step = reader.Next(block)) != PemReader::Step::kEnd;) {
    if (step == PemReader::Step::kDamaged) {
      ++scan.damaged;
      fault(reader.damage());
    } else if (!IsCertificateType(block.type, rules)) {
      scan.other_types.push_back(block.type);
    } else if (rules == CertificateRules::kOpenSsl && !block.header_fault.empty()) {
      ++scan.unparsable;
      fault(block.header_fault);
    } else if (X509Ptr cert = ParseCertificate(block.der.get(), block.der_size, rules)) {
      scan.certificates.push_back(std::move(cert));
    } else {
      ++scan.unparsable;
      // The reason OpenSSL's own certificate reader gives when a block's DER does not parse.
      fault(crypto::OpenSslReason(ERR_R_ASN1_LIB));
    }
  }
  return scan;
}

std::string CertificatePem(X509* cert) {
  return WrittenToMemory([cert](BIO* out) { return PEM_write_bio_X509(out, cert) == 1; });
}

std::string CertificateSubject(X509* cert) {
  return WrittenToMemory([cert](BIO* out) {
    return X509_NAME_print_ex(out, X509_get_subject_name(cert), 0, XN_FLAG_RFC2253) >= 0;
  });
}

std::string CertificateNotAfter(X509* cert) {
  std::tm t{};
  const ASN1_TIME* not_after = X509_get0_notAfter(cert);
  if (not_after == nullptr || ASN1_TIME_to_tm(not_after, &t) != 1) {
    ERR_clear_error();
    return {};
  }
  // ASN1_TIME_to_tm gives UTC with a zero offset, which the layout writes as "Z".
  std::string text;
  timefmt::AppendLocalTime(t, 0, timefmt::kRfc3339, text);
  return text;
}

}  // namespace kms::tls
