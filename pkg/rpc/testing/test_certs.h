// Certificates for the transport's TLS tests, from the shared test PKI (pkg/tls/testing), a
// temporary directory to write them to (tests/support), and the client side of a raw TLS
// connection that presents one.
#ifndef KMS_PKG_RPC_TESTING_TEST_CERTS_H_
#define KMS_PKG_RPC_TESTING_TEST_CERTS_H_

#include <openssl/ssl.h>

#include <memory>

#include "pkg/tls/testing/test_pki.h"
#include "tests/support/temp_dir.h"

namespace kms::rpc::testing {

using ::kms::tls::testing::IssueCert;
using ::kms::tls::testing::MakeCa;
using ::kms::tls::testing::PemPair;
using ::kms::tls::testing::Validity;
using TempDir = ::kms::testing::TempDir;

// A client TLS context, freed with the object.
using ClientTlsContext = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

// A TLS client context that presents `client` (certificate and key) and offers h2, for tests
// that drive the handshake and the bytes after it themselves.
ClientTlsContext NewClientTlsContext(const PemPair& client);

}  // namespace kms::rpc::testing

#endif  // KMS_PKG_RPC_TESTING_TEST_CERTS_H_
