#include "testbed/control/control_auth.h"
#include "testbed/control/device_key.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <vector>

#include "host/base/crypto.h"
#include "host/base/encoding.h"

namespace kv::testbed {
namespace {

constexpr std::size_t kMaxCleanup = 4096;  // challenges kept at most, per kind

struct Free {
  void operator()(X509* p) const { X509_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};
using X509Ptr = std::unique_ptr<X509, Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Free>;

std::int64_t unixSeconds(WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::string derBase64(X509* cert) {
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert, &der);
  if (len <= 0 || !der) return {};
  std::string out = base64Encode({der, static_cast<std::size_t>(len)});
  OPENSSL_free(der);
  return out;
}

bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// 32 random bytes in the URL alphabet without padding: 43 characters.
std::string randomToken() {
  std::uint8_t bytes[32];
  if (crypto::randomBytes(bytes)) return {};
  return base64Encode(bytes, Base64::UrlRaw);
}

std::string textField(const Json& body, const char* key) { return stringOr(body, key); }

// The device id of a public key (standard Base64 PKIX DER); "" for anything else.
std::string deviceIdOf(std::string_view publicKey) {
  std::vector<std::uint8_t> der;
  if (!devicePublicKey(publicKey, &der)) return {};
  return hexEncode(crypto::sha256(der));
}

}  // namespace

Result<OrderedJson> issueRegistration(const CertKey& innerRoot, const RegistrationTerms& terms) {
  std::vector<std::uint8_t> pubDer;
  PublicKeyPtr pub = devicePublicKey(terms.publicKey, &pubDer);
  if (!pub) return Err::make("registration: not a P-256 public key");
  std::unique_ptr<BIO, Free> certBio(BIO_new_mem_buf(innerRoot.certPem.data(), static_cast<int>(innerRoot.certPem.size())));
  std::unique_ptr<BIO, Free> keyBio(BIO_new_mem_buf(innerRoot.keyPem.data(), static_cast<int>(innerRoot.keyPem.size())));
  X509Ptr root(certBio ? PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr) : nullptr);
  KeyPtr rootKey(keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!root || !rootKey) return Err::make("registration: unreadable inner root");

  const std::string deviceId = hexEncode(crypto::sha256(pubDer));
  X509Ptr cert(X509_new());
  std::uint8_t serial[16];
  if (!cert || crypto::randomBytes(serial)) return Err::make("registration: cannot make a certificate");
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  const bool made = bn && X509_set_version(cert.get(), 2) == 1 &&
                    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr;
  BN_free(bn);
  X509_NAME* name = X509_get_subject_name(cert.get());
  const std::string cn = "device " + deviceId.substr(0, 16);
  if (!made ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                                 0) != 1 ||
      X509_set_issuer_name(cert.get(), X509_get_subject_name(root.get())) != 1 ||
      !ASN1_TIME_set(X509_getm_notBefore(cert.get()), static_cast<time_t>(unixSeconds(terms.notBefore))) ||
      !ASN1_TIME_set(X509_getm_notAfter(cert.get()), static_cast<time_t>(unixSeconds(terms.notAfter))) ||
      X509_set_pubkey(cert.get(), pub.get()) != 1 ||
      !addExtension(cert.get(), root.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !addExtension(cert.get(), root.get(), NID_key_usage, "critical,digitalSignature") ||
      !addExtension(cert.get(), root.get(), NID_ext_key_usage, "clientAuth") ||
      !addExtension(cert.get(), root.get(), NID_authority_key_identifier, "keyid:always") ||
      X509_sign(cert.get(), rootKey.get(), EVP_sha256()) <= 0) {
    return Err::make("registration: cannot make a certificate");
  }

  const std::string innerRootDer = derBase64(root.get());
  OrderedJson r = OrderedJson::object();
  r["version"] = 1;
  r["deviceNumber"] = deviceId;
  r["certificateDER"] = derBase64(cert.get());
  r["innerRootDER"] = innerRootDer;
  r["expiresAt"] = unixSeconds(terms.notAfter) * 1000;
  if (terms.nodeId.empty()) return r;

  const OrderedJson names = terms.nameI18n.empty() ? OrderedJson{{"en", "Testbed " + terms.nodeId}} : terms.nameI18n;
  const OrderedJson regions = terms.regionI18n.empty() ? OrderedJson{{"en", "Reference"}} : terms.regionI18n;
  OrderedJson configuration = OrderedJson::object();
  configuration["url"] = terms.gatewayUrl.empty() ? "wss://" + terms.gatewayHost + "/v1/tunnel" : terms.gatewayUrl;
  configuration["serverName"] = terms.gatewayHost;
  configuration["nodeId"] = terms.nodeId;
  configuration["nodeName"] = names.contains("en") ? names["en"] : names.begin().value();
  configuration["nodeNameI18n"] = names;
  configuration["nodeRegion"] = regions.contains("en") ? regions["en"] : regions.begin().value();
  configuration["nodeRegionI18n"] = regions;
  if (terms.connectionLeases) {
    configuration["connectionProtocol"] = "connection-lease-v1";
  } else {
    configuration["expectedIP"] = terms.expectedIP;
  }
  configuration["routingMode"] = "full-device-dual-stack";
  configuration["connectionMode"] = terms.connectionMode;
  if (terms.connectionMode == "direct") configuration["outerRootDER"] = innerRootDer;
  configuration["billingURL"] = terms.origin;
  configuration["udpHost"] = terms.gatewayHost;
  r["configuration"] = std::move(configuration);
  return r;
}

ControlAuth::ControlAuth(ControlAuthOptions options) : opts_(std::move(options)) {
  if (!opts_.clock) opts_.clock = &systemClock();
}

bool ControlAuth::handles(const HttpRequest& req) {
  return req.target == "control" && (req.path == "/v1/auth/challenge" || req.path == "/v1/auth/token" ||
                                     req.path == "/v1/challenge" || req.path == "/v1/register");
}

HttpResponse ControlAuth::reply(const HttpRequest& req) {
  if (req.method != "POST") return HttpResponse::error(405, "method_not_allowed");
  if (req.path == "/v1/auth/challenge") return challenge(req, true);
  if (req.path == "/v1/challenge") return challenge(req, false);
  if (req.path == "/v1/auth/token") return token(req);
  return enroll(req);
}

HttpResponse ControlAuth::challenge(const HttpRequest& req, bool login) {
  auto body = parseJson(req.body, 65536);
  if (!body || !body->is_object()) return HttpResponse::error(400, "invalid_request");
  std::string publicKey;
  if (login) {
    publicKey = textField(*body, "publicKey");
    if (!devicePublicKey(publicKey)) return HttpResponse::error(400, "invalid_public_key");
  }
  std::string challenge = randomToken();
  if (challenge.empty()) return HttpResponse::error(500, "random_source_failed");
  {
    std::lock_guard lock(mu_);
    auto& pending = login ? loginChallenges_ : enrollChallenges_;
    const MonoTime now = opts_.clock->now();
    std::erase_if(pending, [&](const auto& entry) { return entry.second.expires <= now; });
    if (pending.size() >= kMaxCleanup) return HttpResponse::error(503, "busy");
    pending[challenge] = Pending{publicKey, now + kChallengeLifetime};
  }
  return HttpResponse::json(200, OrderedJson{{"challenge", challenge}});
}

bool ControlAuth::takeChallenge(const std::string& challenge, const std::string& publicKey, bool login) {
  std::lock_guard lock(mu_);
  auto& pending = login ? loginChallenges_ : enrollChallenges_;
  auto it = pending.find(challenge);
  if (it == pending.end()) return false;
  const bool ok = it->second.expires > opts_.clock->now() && (!login || it->second.publicKey == publicKey);
  pending.erase(it);  // single use, whatever the outcome
  return ok;
}

std::optional<HttpResponse> ControlAuth::prove(const HttpRequest& req, bool login, Json& body) {
  auto parsed = parseJson(req.body, 65536);
  if (!parsed || !parsed->is_object()) return HttpResponse::error(400, "invalid_request");
  body = std::move(*parsed);
  const std::string publicKey = textField(body, "publicKey");
  const std::string challenge = textField(body, "challenge");
  PublicKeyPtr key = devicePublicKey(publicKey);
  if (!key) return HttpResponse::error(400, "invalid_public_key");
  if (!takeChallenge(challenge, login ? publicKey : "", login)) return HttpResponse::error(401, "invalid_challenge");
  const std::string text = login ? opts_.loginLabel + opts_.origin + ":" + challenge + ":" + publicKey
                                 : opts_.enrollmentLabel + challenge;
  if (!verifyDeviceSignature(key.get(), text, textField(body, "signature"))) {
    return HttpResponse::error(401, "invalid_signature");
  }
  return std::nullopt;
}

HttpResponse ControlAuth::token(const HttpRequest& req) {
  Json body;
  if (auto refused = prove(req, true, body)) return *refused;
  std::string access = randomToken();
  if (access.empty()) return HttpResponse::error(500, "random_source_failed");
  {
    std::lock_guard lock(mu_);
    const MonoTime now = opts_.clock->now();
    std::erase_if(tokens_, [&](const auto& entry) { return entry.second.expires <= now; });
    tokens_[access] = Token{deviceIdOf(textField(body, "publicKey")), now + std::chrono::seconds(kTokenSeconds)};
  }
  OrderedJson out = OrderedJson::object();
  out["accessToken"] = access;
  out["tokenType"] = "Bearer";
  out["expiresIn"] = kTokenSeconds;
  return HttpResponse::json(200, out);
}

HttpResponse ControlAuth::enroll(const HttpRequest& req) {
  Json body;
  if (auto refused = prove(req, false, body)) return *refused;
  RegistrationTerms terms;
  terms.publicKey = textField(body, "publicKey");
  // A device that names no node gets an identity only: it chooses its node later.
  terms.nodeId = textField(body, "nodeId");
  terms.origin = opts_.origin;
  terms.gatewayHost = opts_.gatewayHost;
  if (!terms.nodeId.empty()) {
    if (terms.nodeId.size() > 50 ||
        terms.nodeId.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") != std::string::npos) {
      return HttpResponse::error(404, "node_unavailable");
    }
    if (opts_.describeNode) {
      if (auto refused = opts_.describeNode(terms, deviceIdOf(terms.publicKey))) return *refused;
    }
  }
  const WallTime now = opts_.clock->wallNow();
  terms.notBefore = now - std::chrono::hours(1);
  terms.notAfter = std::chrono::floor<std::chrono::seconds>(now + opts_.registrationValidity);
  auto issued = issueRegistration(opts_.innerRoot, terms);
  if (!issued) return HttpResponse::error(500, "issue_failed");
  return HttpResponse::json(200, *issued);
}

std::string ControlAuth::tokenDevice(std::string_view authorization) {
  constexpr std::string_view prefix = "Bearer ";
  if (authorization.substr(0, prefix.size()) != prefix) return {};
  std::lock_guard lock(mu_);
  auto it = tokens_.find(std::string(authorization.substr(prefix.size())));
  if (it == tokens_.end() || it->second.expires <= opts_.clock->now()) return {};
  return it->second.deviceId;
}

void ControlAuth::revokeTokens() {
  std::lock_guard lock(mu_);
  tokens_.clear();
}

}  // namespace kv::testbed
