#include "testbed/control/time_proof.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "host/base/encoding.h"
#include "host/base/json.h"

namespace kv::testbed {

struct TimeProofSigner::Key {
  EVP_PKEY* pkey = nullptr;
  ~Key() { EVP_PKEY_free(pkey); }
};

Result<TimeProofSigner> TimeProofSigner::create(std::string_view privateKeyPem, std::string label, std::string origin) {
  auto key = std::make_shared<Key>();
  BIO* bio = BIO_new_mem_buf(privateKeyPem.data(), static_cast<int>(privateKeyPem.size()));
  if (bio) key->pkey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!key->pkey || EVP_PKEY_get_base_id(key->pkey) != EVP_PKEY_EC) {
    ERR_clear_error();
    return Err::make("time proof: the signing key is not an EC private key");
  }
  TimeProofSigner s;
  s.key_ = std::move(key);
  s.label_ = std::move(label);
  s.origin_ = std::move(origin);
  return s;
}

std::string TimeProofSigner::signedText(std::string_view nonce, std::int64_t unixMillis) const {
  std::string text;
  text.append(label_).push_back('\n');
  text.append(origin_).push_back('\n');
  text.append(nonce).push_back('\n');
  text.append(std::to_string(unixMillis)).push_back('\n');
  return text;
}

Result<std::string> TimeProofSigner::sign(std::string_view text) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::size_t len = 0;
  std::string sig;
  bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_->pkey) == 1 &&
            EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1;
  if (ok) {
    sig.resize(len);
    ok = EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                        reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1;
    sig.resize(len);
  }
  EVP_MD_CTX_free(ctx);
  if (!ok) {
    ERR_clear_error();
    return Err::make("time proof: signing failed");
  }
  return base64Encode(asBytes(sig));
}

HttpResponse timeProofReply(const HttpRequest& req, const TimeProofSigner& signer, WallTime now, const Fault* fault) {
  if (req.method != "POST") {
    HttpResponse r = HttpResponse::error(405, "method_not_allowed");
    r.setHeader("allow", "POST");
    return r;
  }
  auto doc = parseJson(req.body, kMaxTimeRequestBytes);
  if (!doc || !doc->is_object()) return HttpResponse::error(400, "invalid_json");
  auto nonce = getString(*doc, "nonce");
  if (!nonce || !*nonce || (*nonce)->empty() || (*nonce)->size() > kMaxNonceBytes) {
    return HttpResponse::error(400, "invalid_nonce");
  }

  std::int64_t unixMillis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::string echoed = **nonce;
  if (fault) {
    unixMillis += fault->clockOffset.count();
    if (fault->unixMillis) unixMillis = *fault->unixMillis;
    // A proof that is authentic, only for a nonce the client never sent.
    if (fault->wrongNonce) echoed += "-other";
  }
  // A signature that verifies for a neighbouring time, not for the one the proof states.
  std::int64_t signedMillis = fault && fault->wrongSignature ? unixMillis + 1 : unixMillis;
  auto sig = signer.sign(signer.signedText(echoed, signedMillis));
  if (!sig) return HttpResponse::error(500, "signing_failed");

  OrderedJson body;
  body["nonce"] = echoed;
  body["unixMillis"] = unixMillis;
  body["signature"] = *sig;
  HttpResponse r = HttpResponse::json(200, body);
  r.setHeader("cache-control", "no-store");
  if (fault) padJson(r.body, fault->bodySize);
  return r;
}

}  // namespace kv::testbed
