#pragma once
// Small crypto helpers on OpenSSL, shared by every module: digests, MACs, HKDF, random bytes and
// one-shot AES-256-GCM. The record layer keeps its own reusable cipher contexts.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/base/result.h"

namespace kv::crypto {

using Bytes = std::span<const std::uint8_t>;
using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(Bytes data);
Sha256Digest hmacSha256(Bytes key, Bytes data);
// HKDF-SHA256 (RFC 5869) with salt and info, `out.size()` bytes of output.
Err hkdfSha256(Bytes secret, Bytes salt, Bytes info, std::span<std::uint8_t> out);
// Fills `out` from the system's cryptographic random source.
Err randomBytes(std::span<std::uint8_t> out);
// Compares in constant time.
bool equalConstantTime(Bytes a, Bytes b);
// Zero-fills memory in a way the compiler keeps.
void wipe(std::span<std::uint8_t> data);
// Zero-fills a secret's text and leaves it empty.
void wipe(std::string& text);

// AES-256-GCM with a 12-byte nonce and a 16-byte tag appended to the ciphertext.
Result<std::vector<std::uint8_t>> aesGcmSeal(Bytes key, Bytes nonce, Bytes plaintext, Bytes aad);
Result<std::vector<std::uint8_t>> aesGcmOpen(Bytes key, Bytes nonce, Bytes sealed, Bytes aad);

}  // namespace kv::crypto
