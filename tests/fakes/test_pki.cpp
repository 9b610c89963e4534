/*
 * Builds a two-certificate chain in memory with OpenSSL and returns it as PEM text. make_test_pki
 * generates both keys, then for each certificate make_cert fills in the fields, add_ext appends
 * the extensions and X509_sign comes last. The CA is completed first, since the server certificate
 * takes its issuer name and authority key identifier from it.
 */
#include "test_pki.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace sorvanel::fakes {

namespace {

// The overloads let one deleter serve four OpenSSL types, so Owned frees its object on early
// returns too.
struct Deleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Deleter>;

// The context tells OpenSSL which certificates a value such as "hash" or "keyid:always" draws on;
// the CA passes itself as both. X509_add_ext stores its own copy, so ext is still freed here, and
// -1 appends at the end.
bool add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  Owned<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// Returns the certificate unsigned, because the signature must cover extensions the caller has yet
// to add. A null issuer makes the subject its own issuer.
Owned<X509> make_cert(EVP_PKEY* key, const char* common_name, long serial, X509* issuer,
                      EVP_PKEY* issuer_key) {
  Owned<X509> cert(X509_new());
  if (!cert) return nullptr;
  // The encoded version is zero-based: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Starting an hour in the past tolerates a small clock difference.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  (void)issuer_key;
  return cert;
}

std::string pem_of(X509* cert) {
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return {};
  char* data = nullptr;
  // data points into the BIO's own buffer, so the string copies it before bio is freed.
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string pem_of(EVP_PKEY* key) {
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return {};
  }
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

std::expected<TestPki, std::string> make_test_pki(const std::vector<std::string>& dns_names,
                                                  const std::vector<std::string>& ip_addresses) {
  Owned<EVP_PKEY> ca_key(EVP_EC_gen("P-256"));
  Owned<EVP_PKEY> server_key(EVP_EC_gen("P-256"));
  if (!ca_key || !server_key) return std::unexpected("cannot generate keys");

  Owned<X509> ca = make_cert(ca_key.get(), "Sorvanel Test CA", 1, nullptr, nullptr);
  if (!ca || !add_ext(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !add_ext(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !add_ext(ca.get(), ca.get(), NID_subject_key_identifier, "hash") ||
      X509_sign(ca.get(), ca_key.get(), EVP_sha256()) == 0) {
    return std::unexpected("cannot make the CA certificate");
  }

  std::string san;
  for (const auto& d : dns_names) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& ip : ip_addresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  Owned<X509> server = make_cert(server_key.get(), "localhost", 2, ca.get(), ca_key.get());
  if (!server || !add_ext(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !add_ext(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature") ||
      !add_ext(server.get(), ca.get(), NID_ext_key_usage, "serverAuth") ||
      !add_ext(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always") ||
      (!san.empty() && !add_ext(server.get(), ca.get(), NID_subject_alt_name, san)) ||
      X509_sign(server.get(), ca_key.get(), EVP_sha256()) == 0) {
    return std::unexpected("cannot make the server certificate");
  }

  TestPki pki{pem_of(ca.get()), pem_of(server.get()), pem_of(server_key.get())};
  if (pki.ca_cert_pem.empty() || pki.server_cert_pem.empty() || pki.server_key_pem.empty()) {
    return std::unexpected("cannot write PEM");
  }
  return pki;
}

}  // namespace sorvanel::fakes
