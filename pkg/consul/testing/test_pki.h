// Certificates for the client's TLS tests, made on the fly with OpenSSL: a self-signed EC P-256
// certificate and its key, as PEM text.
#ifndef KMS_PKG_CONSUL_TESTING_TEST_PKI_H_
#define KMS_PKG_CONSUL_TESTING_TEST_PKI_H_

#include <string>
#include <string_view>

namespace kms::consul::testing {

struct PemPair {
  std::string cert;
  std::string key;
};

// A self-signed certificate for `name` (also its own CA; subject names DNS:`name` and
// IP:127.0.0.1), valid for a day.
PemPair SelfSigned(std::string_view name);

}  // namespace kms::consul::testing

#endif  // KMS_PKG_CONSUL_TESTING_TEST_PKI_H_
