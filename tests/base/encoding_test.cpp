#include "host/base/encoding.h"

#include <gtest/gtest.h>

#include "host/base/crypto.h"

namespace kv {
namespace {

TEST(Encoding, Hex) {
  std::vector<std::uint8_t> b{0x00, 0xab, 0xff};
  EXPECT_EQ(hexEncode(b), "00abff");
  EXPECT_EQ(*hexDecode("00ABff"), b);
  EXPECT_FALSE(hexDecode("abc"));
  EXPECT_FALSE(hexDecode("zz"));
}

TEST(Encoding, Base64RoundTripsAndIsStrict) {
  struct Case {
    const char* plain;
    Base64 alphabet;
    const char* encoded;
  };
  const Case cases[] = {
      {"", Base64::Std, ""},        {"f", Base64::Std, "Zg=="},      {"fo", Base64::Std, "Zm8="},
      {"foo", Base64::Std, "Zm9v"}, {"fo", Base64::StdRaw, "Zm8"},   {"\xfb\xff", Base64::Url, "-_8="},
      {"\xfb\xff", Base64::UrlRaw, "-_8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(asBytes(c.plain), c.alphabet), c.encoded);
    auto d = base64Decode(c.encoded, c.alphabet);
    ASSERT_TRUE(d) << c.encoded;
    EXPECT_EQ(std::string(d->begin(), d->end()), c.plain);
  }
  for (const char* bad : {"Zg=", "Zg", "Zm8==", "Z===", "Zh==", "Zm9v\n", "-_8="}) {
    EXPECT_FALSE(base64Decode(bad, Base64::Std)) << bad;
  }
}

TEST(Crypto, KnownAnswers) {
  EXPECT_EQ(hexEncode(crypto::sha256(asBytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231 test case 2
  EXPECT_EQ(hexEncode(crypto::hmacSha256(asBytes("Jefe"), asBytes("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // RFC 5869 test case 1
  auto ikm = *hexDecode("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b");
  auto salt = *hexDecode("000102030405060708090a0b0c");
  auto info = *hexDecode("f0f1f2f3f4f5f6f7f8f9");
  std::vector<std::uint8_t> okm(42);
  ASSERT_FALSE(crypto::hkdfSha256(ikm, salt, info, okm));
  EXPECT_EQ(hexEncode(okm),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

TEST(Crypto, GcmRejectsTampering) {
  std::vector<std::uint8_t> key(32, 7), nonce(12, 1);
  auto sealed = crypto::aesGcmSeal(key, nonce, asBytes("secret"), asBytes("purpose"));
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), 6u + 16u);
  auto opened = crypto::aesGcmOpen(key, nonce, *sealed, asBytes("purpose"));
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::string(opened->begin(), opened->end()), "secret");
  EXPECT_FALSE(crypto::aesGcmOpen(key, nonce, *sealed, asBytes("other purpose")));
  (*sealed)[0] ^= 1;
  EXPECT_FALSE(crypto::aesGcmOpen(key, nonce, *sealed, asBytes("purpose")));
}

}  // namespace
}  // namespace kv
