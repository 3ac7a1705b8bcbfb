#include "pki.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace kv::net::test {
namespace {

std::string bioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

EVP_PKEY* loadKey(const KeyPair& k) {
  BIO* b = BIO_new_mem_buf(k.privatePem.data(), static_cast<int>(k.privatePem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  return key;
}

X509* loadCert(const Cert& c) {
  BIO* b = BIO_new_mem_buf(c.pem.data(), static_cast<int>(c.pem.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  return x;
}

void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) std::abort();
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

void setTime(ASN1_TIME* t, std::chrono::system_clock::time_point tp, std::optional<std::int64_t> unixSeconds) {
  ASN1_TIME_set(t, unixSeconds ? static_cast<time_t>(*unixSeconds) : std::chrono::system_clock::to_time_t(tp));
}

}  // namespace

KeyPair makeKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) std::abort();
  KeyPair out;
  BIO* pem = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(pem, key, nullptr, nullptr, 0, nullptr, nullptr);
  out.privatePem = bioText(pem);
  BIO_free(pem);
  BIO* der = BIO_new(BIO_s_mem());
  i2d_PKCS8PrivateKey_bio(der, key, nullptr, nullptr, 0, nullptr, nullptr);
  out.privateDer = bioText(der);
  BIO_free(der);
  EVP_PKEY_free(key);
  return out;
}

Cert makeCert(const CertSpec& want, const Cert* issuer) {
  Cert out;
  out.key = makeKey();
  EVP_PKEY* key = loadKey(out.key);
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  setTime(X509_getm_notBefore(cert), want.notBefore, want.notBeforeUnix);
  setTime(X509_getm_notAfter(cert), want.notAfter, want.notAfterUnix);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(want.commonName.c_str()),
                             -1, -1, 0);
  X509* issuerCert = issuer ? loadCert(*issuer) : cert;
  EVP_PKEY* signer = issuer ? loadKey(issuer->key) : key;
  X509_set_issuer_name(cert, X509_get_subject_name(issuerCert));
  if (want.isCa) {
    addExt(cert, issuerCert, NID_basic_constraints, "critical,CA:TRUE");
    addExt(cert, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExt(cert, issuerCert, NID_basic_constraints, "critical,CA:FALSE");
    addExt(cert, issuerCert, NID_key_usage, "critical,digitalSignature");
    addExt(cert, issuerCert, NID_ext_key_usage, want.clientAuth ? "clientAuth" : "serverAuth");
  }
  std::string san;
  for (const auto& d : want.dnsNames) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& i : want.ipAddresses) san += (san.empty() ? "" : ",") + std::string("IP:") + i;
  if (!san.empty()) addExt(cert, issuerCert, NID_subject_alt_name, san);
  if (X509_sign(cert, signer, EVP_sha256()) <= 0) std::abort();

  BIO* pem = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(pem, cert);
  out.pem = bioText(pem);
  BIO_free(pem);
  int n = i2d_X509(cert, nullptr);
  out.der.resize(static_cast<std::size_t>(n));
  auto* p = reinterpret_cast<unsigned char*>(out.der.data());
  i2d_X509(cert, &p);

  if (issuer) {
    X509_free(issuerCert);
    EVP_PKEY_free(signer);
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

Pki Pki::make(std::chrono::system_clock::time_point notBefore, std::chrono::system_clock::time_point notAfter) {
  Pki p;
  CertSpec root;
  root.commonName = "test root";
  root.isCa = true;
  root.notBefore = std::chrono::system_clock::now() - std::chrono::hours(24 * 365 * 5);
  root.notAfter = std::chrono::system_clock::now() + std::chrono::hours(24 * 365 * 5);
  p.root = makeCert(root);
  CertSpec server;
  server.commonName = "localhost";
  server.dnsNames = {"localhost"};
  server.ipAddresses = {"127.0.0.1"};
  server.notBefore = notBefore;
  server.notAfter = notAfter;
  p.server = makeCert(server, &p.root);
  return p;
}

}  // namespace kv::net::test
