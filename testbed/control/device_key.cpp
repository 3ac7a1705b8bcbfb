/*
 * Decodes a device's public key and checks signatures made with its private half, both through
 * OpenSSL's EVP layer. verifyDeviceSignature looks at neither key type nor curve, so it relies on
 * a key that devicePublicKey let through.
 */
#include "testbed/control/device_key.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>

#include "host/base/encoding.h"

namespace kv::testbed {

void PublicKeyFree::operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }

PublicKeyPtr devicePublicKey(std::string_view base64, std::vector<std::uint8_t>* der) {
  auto bytes = base64Decode(base64);
  if (!bytes || bytes->empty()) return nullptr;
  const unsigned char* p = bytes->data();
  PublicKeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(bytes->size())));
  // d2i_PUBKEY moves p past what it parsed, so a p short of the end means trailing bytes.
  if (!key || p != bytes->data() + bytes->size() || !EVP_PKEY_is_a(key.get(), "EC")) return nullptr;
  char group[64] = {};
  std::size_t len = 0;
  if (EVP_PKEY_get_group_name(key.get(), group, sizeof group, &len) != 1 || std::strcmp(group, "prime256v1") != 0) {
    return nullptr;
  }
  // Comes after the last check, so a refused key leaves the caller's vector untouched.
  if (der) *der = std::move(*bytes);
  return key;
}

bool verifyDeviceSignature(EVP_PKEY* key, std::string_view text, std::string_view signatureBase64) {
  auto sig = base64Decode(signatureBase64);
  if (!sig || sig->empty()) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Compared with 1 because OpenSSL reports a mismatch as 0 and may report other errors as
  // negative values, which would count as true.
  return md && EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
         EVP_DigestVerify(md.get(), sig->data(), sig->size(), reinterpret_cast<const unsigned char*>(text.data()),
                          text.size()) == 1;
}

}  // namespace kv::testbed
