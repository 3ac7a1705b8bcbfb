#pragma once
// What the service checks of a device's key: its public half as the device sends it, and its
// signatures over the login and enrollment texts.

#include <openssl/types.h>

#include <memory>
#include <string_view>
#include <vector>

namespace kv::testbed {

struct PublicKeyFree {
  void operator()(EVP_PKEY* p) const;
};
using PublicKeyPtr = std::unique_ptr<EVP_PKEY, PublicKeyFree>;

// A P-256 public key from standard Base64 of its PKIX DER (the whole text, nothing after it);
// null for anything else. `der`, when given, receives the decoded bytes.
PublicKeyPtr devicePublicKey(std::string_view base64, std::vector<std::uint8_t>* der = nullptr);

// An ECDSA signature (DER, standard Base64) with SHA-256 over `text`.
bool verifyDeviceSignature(EVP_PKEY* key, std::string_view text, std::string_view signatureBase64);

}  // namespace kv::testbed
