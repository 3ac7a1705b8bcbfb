#pragma once
// The device key: a P-256 ECDSA key, kept as PKCS #8 DER. The device id that the service and the
// UI know is the SHA-256 digest of its public key in PKIX DER form.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "host/base/result.h"

namespace kv::desktop {

// A new key from the system's cryptographic random source, as PKCS #8 DER.
Result<std::vector<std::uint8_t>> NewState();

// The public key (PKIX DER) of a PKCS #8 P-256 private key; any other key or bytes fail.
Result<std::vector<std::uint8_t>> devicePublicKey(std::span<const std::uint8_t> pkcs8);

// 64 lower-case hexadecimal digits: SHA-256 over devicePublicKey.
Result<std::string> deviceId(std::span<const std::uint8_t> pkcs8);

}  // namespace kv::desktop
