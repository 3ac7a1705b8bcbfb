/*
 * Wraps OpenSSL's one-shot digest and MAC calls and its context-based key derivation and AES-GCM
 * calls. The context-based functions chain their steps with ||, so the first failing step skips
 * the rest and becomes a single error, while a smart pointer frees the context on each path out.
 * Sealed data is laid out as ciphertext followed by tag, and aesGcmOpen splits it the same way.
 */
#include "host/base/crypto.h"

#include "host/base/secure_zero.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <memory>

namespace kv::crypto {
namespace {

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

constexpr std::size_t kGcmNonce = 12;
constexpr std::size_t kGcmTag = 16;

}  // namespace

Sha256Digest sha256(Bytes data) {
  Sha256Digest d;
  SHA256(data.data(), data.size(), d.data());
  return d;
}

Sha256Digest hmacSha256(Bytes key, Bytes data) {
  Sha256Digest d;
  unsigned len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), d.data(), &len);
  return d;
}

// The requested length goes in through `len` and comes back as the length produced; a mismatch
// counts as failure. HKDF-SHA256 can yield at most 255 blocks of 32 bytes, 8160 in all, and a
// longer request fails.
Err hkdfSha256(Bytes secret, Bytes salt, Bytes info, std::span<std::uint8_t> out) {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  std::size_t len = out.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), secret.data(), static_cast<int>(secret.size())) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), salt.data(), static_cast<int>(salt.size())) <= 0 ||
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), info.data(), static_cast<int>(info.size())) <= 0 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) <= 0 || len != out.size()) {
    return Err::make("hkdf: derivation failed");
  }
  return {};
}

Err randomBytes(std::span<std::uint8_t> out) {
  if (out.empty()) return {};
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) return Err::make("crypto/rand: random source failed");
  return {};
}

bool equalConstantTime(Bytes a, Bytes b) {
  // The size test comes first, so that the comparison never reads past the shorter input. Only the
  // contents are compared in constant time; a difference in length returns at once.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void wipe(std::span<std::uint8_t> data) { secureZero(data); }

void wipe(std::string& text) {
  // Zeroing has to come before clear(), which sets the size to 0 and would leave nothing for the
  // span to cover.
  secureZero(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
  text.clear();
}

// A 20-byte plaintext gives 36 bytes, with the tag at offset 20. The caller must never use the
// same nonce twice under one key, or GCM loses its protection.
Result<std::vector<std::uint8_t>> aesGcmSeal(Bytes key, Bytes nonce, Bytes plaintext, Bytes aad) {
  // OpenSSL is handed bare pointers and reads as many bytes as the cipher needs, so the sizes must
  // be checked here. Twelve bytes is its default GCM nonce length, which is why none is set.
  if (key.size() != 32 || nonce.size() != kGcmNonce) return Err::make("aes-gcm: bad key or nonce size");
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> c(EVP_CIPHER_CTX_new());
  std::vector<std::uint8_t> out(plaintext.size() + kGcmTag);
  int len = 0;
  if (!c || EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1 ||
      (!aad.empty() && EVP_EncryptUpdate(c.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) ||
      EVP_EncryptUpdate(c.get(), out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(c.get(), out.data() + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, kGcmTag, out.data() + plaintext.size()) != 1) {
    return Err::make("aes-gcm: seal failed");
  }
  return out;
}

Result<std::vector<std::uint8_t>> aesGcmOpen(Bytes key, Bytes nonce, Bytes sealed, Bytes aad) {
  if (key.size() != 32 || nonce.size() != kGcmNonce) return Err::make("aes-gcm: bad key or nonce size");
  if (sealed.size() < kGcmTag) return Err::make("aes-gcm: message authentication failed");
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> c(EVP_CIPHER_CTX_new());
  std::size_t n = sealed.size() - kGcmTag;
  std::vector<std::uint8_t> out(n);
  // The tag is copied because the control call takes a non-const pointer and `sealed` is
  // read-only.
  std::array<std::uint8_t, kGcmTag> tag;
  std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(n), sealed.end(), tag.begin());
  int len = 0;
  if (!c || EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1 ||
      (!aad.empty() && EVP_DecryptUpdate(c.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) ||
      EVP_DecryptUpdate(c.get(), out.data(), &len, sealed.data(), static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, kGcmTag, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(c.get(), out.data() + len, &len) != 1) {
    // Decryption writes plaintext before the final step checks the tag, so on a mismatch the
    // buffer holds unauthenticated data that must not remain in memory.
    wipe(out);
    return Err::make("aes-gcm: message authentication failed");
  }
  return out;
}

}  // namespace kv::crypto
