/*
 * Generates throwaway EC P-256 certificates with OpenSSL for TLS tests and returns them as PEM
 * text. MakeCa makes a self-signed CA. IssueCert parses that CA's PEM back into objects, builds a
 * leaf with the same NewCert helper, adds the leaf extensions against the CA certificate and signs
 * it with the CA key. NewClientTlsContext loads a PemPair into a client SSL_CTX that offers h2,
 * and TempDir gives tests a mkdtemp directory for PEM files, which is removed recursively on
 * destruction.
 */
#include "pkg/rpc/test_certs.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

namespace kms::rpc::testing {
namespace {

// One deleter type for all three OpenSSL object kinds; overloading picks the matching free
// function for each unique_ptr in this file.
struct Freer {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};

// The pointer from BIO_get_mem_data belongs to the BIO, so the bytes are copied out before the
// caller frees it.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

// The null cipher and password arguments write the key unencrypted.
std::string KeyPem(EVP_PKEY* key) {
  std::unique_ptr<BIO, Freer> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  return BioText(bio.get());
}

std::string CertPem(X509* cert) {
  std::unique_ptr<BIO, Freer> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  return BioText(bio.get());
}

// Builds an extension from OpenSSL's configuration-string syntax, with the issuer set in the
// context so that values referring to the issuer can resolve. A value string OpenSSL rejects
// aborts the test process, and the local extension is freed after it is added.
void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) std::abort();
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Fills the fields shared by CAs and leaves and leaves the issuer and signature to the caller.
// Serials come from a process-wide counter starting at 1, so certificates made in one run get
// distinct serials. Validity offsets are seconds from now; the default gives notBefore now minus
// 3600 and notAfter now plus 2592000.
std::unique_ptr<X509, Freer> NewCert(std::string_view name, EVP_PKEY* key, Validity validity) {
  static long serial = 1;
  std::unique_ptr<X509, Freer> cert(X509_new());
  // The version field is zero-based, so 2 means X.509 v3, which the extensions added later
  // require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), validity.not_before);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), validity.not_after);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  std::string cn(name);
  // A length of -1 makes OpenSSL read up to the terminator, which is why the name is first copied
  // into a NUL-terminated std::string.
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return cert;
}

// A PEM parse failure yields a null pointer here rather than an error.
std::unique_ptr<EVP_PKEY, Freer> ParseKey(const std::string& pem) {
  std::unique_ptr<BIO, Freer> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return std::unique_ptr<EVP_PKEY, Freer>(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

std::unique_ptr<X509, Freer> ParseCert(const std::string& pem) {
  std::unique_ptr<BIO, Freer> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return std::unique_ptr<X509, Freer>(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

}  // namespace

// Self-signed: the issuer equals the subject, the extensions use the certificate as its own
// issuer, and it is signed with its own key. CA:TRUE with keyCertSign is what lets it sign the
// leaves made by IssueCert.
PemPair MakeCa(std::string_view name, Validity validity) {
  std::unique_ptr<EVP_PKEY, Freer> key(EVP_EC_gen("P-256"));
  auto cert = NewCert(name, key.get(), validity);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  AddExt(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  AddExt(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExt(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  X509_sign(cert.get(), key.get(), EVP_sha256());
  return {CertPem(cert.get()), KeyPem(key.get())};
}

PemPair IssueCert(const PemPair& ca, std::string_view name, bool server, Validity validity) {
  auto ca_key = ParseKey(ca.key);
  auto ca_cert = ParseCert(ca.cert);
  std::unique_ptr<EVP_PKEY, Freer> key(EVP_EC_gen("P-256"));
  auto cert = NewCert(name, key.get(), validity);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca_cert.get()));
  AddExt(cert.get(), ca_cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  AddExt(cert.get(), ca_cert.get(), NID_key_usage, "critical,digitalSignature");
  AddExt(cert.get(), ca_cert.get(), NID_ext_key_usage, server ? "serverAuth" : "clientAuth");
  if (server) AddExt(cert.get(), ca_cert.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  X509_sign(cert.get(), ca_key.get(), EVP_sha256());
  return {CertPem(cert.get()), KeyPem(key.get())};
}

ClientTlsContext NewClientTlsContext(const PemPair& client) {
  ClientTlsContext ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  BIO* cert_bio = BIO_new_mem_buf(client.cert.data(), static_cast<int>(client.cert.size()));
  BIO* key_bio = BIO_new_mem_buf(client.key.data(), static_cast<int>(client.key.size()));
  X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  // ALPN wire format puts a length byte before each protocol name, so this list offers exactly h2.
  static constexpr unsigned char kAlpn[] = {2, 'h', '2'};
  // The context takes references of its own.
  SSL_CTX_use_certificate(ctx.get(), cert);
  SSL_CTX_use_PrivateKey(ctx.get(), key);
  SSL_CTX_set_alpn_protos(ctx.get(), kAlpn, sizeof(kAlpn));
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(cert_bio);
  BIO_free(key_bio);
  return ctx;
}

// mkdtemp replaces the trailing XXXXXX in place, which is why the string's own buffer is passed; a
// failure aborts the test.
TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "rpc-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  path_ = tmpl;
}

// Removal errors go into ec and are ignored, so the destructor never throws.
TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// Binary mode writes the content byte for byte, and an existing file of the same name is
// truncated.
std::string TempDir::Write(std::string_view name, std::string_view content) const {
  std::string file = path_ + "/" + std::string(name);
  std::ofstream out(file, std::ios::binary);
  out << content;
  return file;
}

}  // namespace kms::rpc::testing
