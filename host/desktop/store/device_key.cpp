#include "host/desktop/store/device_key.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>

#include "host/base/crypto.h"
#include "host/base/encoding.h"

namespace kv::desktop {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct P8Free {
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Result<Pkey> parsePkcs8(std::span<const std::uint8_t> der) {
  const unsigned char* p = der.data();
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  if (!info || p != der.data() + der.size()) return Err::make("device key: not a PKCS #8 key");
  Pkey key(EVP_PKCS82PKEY(info.get()));
  if (!key) return Err::make("device key: not a PKCS #8 key");
  char group[64] = {};
  std::size_t len = 0;
  if (!EVP_PKEY_is_a(key.get(), "EC") ||
      EVP_PKEY_get_group_name(key.get(), group, sizeof group, &len) != 1 || std::strcmp(group, "prime256v1") != 0) {
    return Err::make("device key: not a P-256 key");
  }
  return key;
}

}  // namespace

Result<std::vector<std::uint8_t>> NewState() {
  Pkey key(EVP_EC_gen("P-256"));
  if (!key) return Err::make("device key: generation failed");
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> info(EVP_PKEY2PKCS8(key.get()));
  if (!info) return Err::make("device key: encoding failed");
  unsigned char* der = nullptr;
  int len = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der);
  if (len <= 0 || der == nullptr) return Err::make("device key: encoding failed");
  std::vector<std::uint8_t> out(der, der + len);
  OPENSSL_clear_free(der, static_cast<std::size_t>(len));
  return out;
}

Result<std::vector<std::uint8_t>> devicePublicKey(std::span<const std::uint8_t> pkcs8) {
  auto key = parsePkcs8(pkcs8);
  if (!key) return key.error();
  unsigned char* der = nullptr;
  int len = i2d_PUBKEY(key->get(), &der);
  if (len <= 0 || der == nullptr) return Err::make("device key: public key encoding failed");
  std::vector<std::uint8_t> out(der, der + len);
  OPENSSL_free(der);
  return out;
}

Result<std::string> deviceId(std::span<const std::uint8_t> pkcs8) {
  auto pub = devicePublicKey(pkcs8);
  if (!pub) return pub.error();
  return hexEncode(crypto::sha256(*pub));
}

}  // namespace kv::desktop
