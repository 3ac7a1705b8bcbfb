#include "testbed/pki.h"

#include <fstream>
#include <memory>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace kv::testbed {
namespace {

struct Free {
  void operator()(X509* p) const { X509_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(ASN1_INTEGER* p) const { ASN1_INTEGER_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
};
using X509Ptr = std::unique_ptr<X509, Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Free>;
using BioPtr = std::unique_ptr<BIO, Free>;

Err sslErr(std::string_view what) {
  unsigned long code = ERR_get_error();
  char buf[256] = "unknown";
  if (code) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return Err::make("pki: " + std::string(what) + ": " + buf);
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

Result<std::string> certPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return sslErr("write certificate");
  return bioText(bio.get());
}

Result<std::string> keyPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return sslErr("write key");
  }
  return bioText(bio.get());
}

Result<X509Ptr> readCert(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  X509Ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) return sslErr("read certificate");
  return cert;
}

Result<KeyPtr> readKey(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  KeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) return sslErr("read key");
  return key;
}

Result<KeyPtr> newKey() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return sslErr("generate key");
  return key;
}

Err addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, Free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) return sslErr("extension " + value);
  return Err();
}

std::time_t toTimeT(WallTime t) { return std::chrono::system_clock::to_time_t(t); }

struct CertParams {
  std::string commonName;
  bool ca = false;
  std::string subjectAltName;  // "" for none
  WallTime notBefore;
  WallTime notAfter;
};

// Signs `key`'s certificate with `issuerKey`; a null issuer makes it self-signed.
Result<X509Ptr> makeCert(const CertParams& p, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey) {
  X509Ptr cert(X509_new());
  if (!cert) return sslErr("new certificate");
  X509_set_version(cert.get(), X509_VERSION_3);

  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return sslErr("serial");
  serial[0] &= 0x7f;  // positive
  std::unique_ptr<BIGNUM, Free> bn(BN_bin2bn(serial, sizeof serial, nullptr));
  if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()))) return sslErr("serial");

  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Kestrova Testbed"), -1,
                             -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(p.commonName.c_str()),
                             -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  if (!ASN1_TIME_set(X509_getm_notBefore(cert.get()), toTimeT(p.notBefore)) ||
      !ASN1_TIME_set(X509_getm_notAfter(cert.get()), toTimeT(p.notAfter))) {
    return sslErr("validity");
  }
  if (X509_set_pubkey(cert.get(), key) != 1) return sslErr("public key");

  X509* issuerCert = issuer ? issuer : cert.get();
  Err e;
  if (p.ca) {
    if ((e = addExt(cert.get(), issuerCert, NID_basic_constraints, "critical,CA:TRUE"))) return e;
    if ((e = addExt(cert.get(), issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign"))) return e;
  } else {
    if ((e = addExt(cert.get(), issuerCert, NID_basic_constraints, "critical,CA:FALSE"))) return e;
    if ((e = addExt(cert.get(), issuerCert, NID_key_usage, "critical,digitalSignature"))) return e;
    if ((e = addExt(cert.get(), issuerCert, NID_ext_key_usage, "serverAuth"))) return e;
  }
  if ((e = addExt(cert.get(), issuerCert, NID_subject_key_identifier, "hash"))) return e;
  if (issuer && (e = addExt(cert.get(), issuerCert, NID_authority_key_identifier, "keyid:always"))) return e;
  if (!p.subjectAltName.empty() && (e = addExt(cert.get(), issuerCert, NID_subject_alt_name, p.subjectAltName))) {
    return e;
  }
  if (X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) == 0) return sslErr("sign");
  return cert;
}

Result<CertKey> makeRoot(const std::string& commonName, WallTime notBefore, WallTime notAfter) {
  auto key = newKey();
  if (!key) return key.error();
  auto cert = makeCert({commonName, true, "", notBefore, notAfter}, key->get(), nullptr, nullptr);
  if (!cert) return cert.error();
  CertKey out;
  auto pem = certPem(cert->get());
  if (!pem) return pem.error();
  auto k = keyPem(key->get());
  if (!k) return k.error();
  out.certPem = *pem;
  out.chainPem = *pem;
  out.keyPem = *k;
  return out;
}

Result<CertKey> issueUnder(const CertKey& issuer, const LeafSpec& leaf) {
  auto issuerCert = readCert(issuer.certPem);
  if (!issuerCert) return issuerCert.error();
  auto issuerKey = readKey(issuer.keyPem);
  if (!issuerKey) return issuerKey.error();
  auto key = newKey();
  if (!key) return key.error();
  std::string san;
  for (const auto& d : leaf.dnsNames) san += (san.empty() ? "DNS:" : ",DNS:") + d;
  for (const auto& a : leaf.addresses) san += (san.empty() ? "IP:" : ",IP:") + a.toString();
  auto cert = makeCert({leaf.commonName, false, san, leaf.notBefore, leaf.notAfter}, key->get(), issuerCert->get(),
                       issuerKey->get());
  if (!cert) return cert.error();
  auto pem = certPem(cert->get());
  if (!pem) return pem.error();
  auto k = keyPem(key->get());
  if (!k) return k.error();
  CertKey out;
  out.certPem = *pem;
  // Intermediates would follow here; both issuers are roots the client holds.
  out.chainPem = *pem;
  out.keyPem = *k;
  return out;
}

Err writeFile(const std::filesystem::path& path, std::string_view text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(text.data(), static_cast<std::streamsize>(text.size()));
  f.close();
  if (!f) return Err::make("pki: cannot write " + path.string());
  return Err();
}

}  // namespace

Result<Pki> Pki::generate(WallTime now, Duration validity, std::string_view proxyCaCertPem,
                          std::string_view proxyCaKeyPem) {
  // Roots reach further back than any leaf, so a test may judge a chain at an earlier time.
  const WallTime notBefore = now - std::chrono::hours(24 * 30);
  const WallTime notAfter = now + std::chrono::duration_cast<std::chrono::system_clock::duration>(validity);
  Pki pki;
  auto root = makeRoot("Kestrova Testbed Service Root", notBefore, notAfter);
  if (!root) return root.error();
  pki.serviceRoot_ = std::move(*root);
  auto inner = makeRoot("Kestrova Testbed Inner Root", notBefore, notAfter);
  if (!inner) return inner.error();
  pki.innerRoot_ = std::move(*inner);

  // The proxy CA's key must match the certificate the host pins, or every proxy handshake fails.
  auto caCert = readCert(proxyCaCertPem);
  if (!caCert) return caCert.error();
  auto caKey = readKey(proxyCaKeyPem);
  if (!caKey) return caKey.error();
  if (X509_check_private_key(caCert->get(), caKey->get()) != 1) {
    ERR_clear_error();
    return Err::make("pki: the proxy CA key does not match the built-in proxy CA");
  }
  pki.proxyCa_ = CertKey{std::string(proxyCaCertPem), std::string(proxyCaCertPem), std::string(proxyCaKeyPem)};
  return pki;
}

Result<CertKey> Pki::issueService(const LeafSpec& leaf) const { return issueUnder(serviceRoot_, leaf); }
Result<CertKey> Pki::issueProxy(const LeafSpec& leaf) const { return issueUnder(proxyCa_, leaf); }
Result<CertKey> Pki::issueInner(const LeafSpec& leaf) const { return issueUnder(innerRoot_, leaf); }

Err Pki::writeRoots(const std::filesystem::path& dir) const {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Err::fromCode(ec, "pki: create " + dir.string());
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
  std::string bundle = serviceRoot_.certPem;
  // The system's roots after ours, so a tool pointed at this one file still trusts the rest.
  if (std::ifstream sys("/etc/ssl/certs/ca-certificates.crt", std::ios::binary); sys) {
    bundle.append(std::istreambuf_iterator<char>(sys), std::istreambuf_iterator<char>());
  }
  const std::pair<const char*, const std::string*> files[] = {{"service-root.pem", &serviceRoot_.certPem},
                                                               {"proxy-ca.pem", &proxyCa_.certPem},
                                                               {"inner-root.pem", &innerRoot_.certPem},
                                                               {"ca-bundle.pem", &bundle}};
  for (const auto& [name, text] : files) {
    if (Err e = writeFile(dir / name, *text)) return e;
  }
  return Err();
}

}  // namespace kv::testbed
