/*
 * Reads an issued registration from JSON, writes it back and decides whether this device may use
 * it. The decision runs through version and device number, both certificates and the leaf's key,
 * OpenSSL verification of the leaf against its one root, and last the node configuration. A broken
 * rule ends in the same plain refusal, but a failed verification keeps the verifier's error as its
 * cause, so a caller can tell a date problem from other failures. The functions share no mutable
 * state, and the current time is passed in by the caller.
 */
#include "host/desktop/control/registration.h"

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <memory>

#include "host/base/encoding.h"
#include "host/base/ip.h"
#include "host/net/errors.h"
#include "host/net/tls.h"
#include "host/net/url.h"

namespace kv::desktop {

const ErrTag errInvalidIssuedIdentity{"invalid issued identity"};

namespace {

// One deleter type with an overload per OpenSSL object, so that the unique_ptr aliases below stay
// the size of a plain pointer and each object reaches its own free function.
struct Free {
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_STORE* p) const { X509_STORE_free(p); }
  void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
};
using X509Ptr = std::unique_ptr<X509, Free>;

Err refused() { return Err::make(errInvalidIssuedIdentity); }

// Yields null for bad Base64, empty input, DER that does not parse, or bytes left over after the
// certificate. Callers need only the null test.
X509Ptr parseCertificate(std::string_view base64) {
  auto der = base64Decode(base64);
  if (!der || der->empty()) return nullptr;
  const unsigned char* p = der->data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der->size())));
  // d2i_X509 moves p past what it consumed. Unless p stands exactly at the end, the text held more
  // than one certificate's DER and is turned down.
  if (cert && p != der->data() + der->size()) cert.reset();
  return cert;
}

// Re-encodes the leaf's key as PKIX DER, the form of IdentityFacts::publicKeyDer, so that the two
// compare byte for byte. With der null, OpenSSL allocates the buffer, which is copied and then
// freed here; a failure gives an empty vector.
std::vector<std::uint8_t> subjectPublicKeyInfo(X509* cert) {
  unsigned char* der = nullptr;
  int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  if (len <= 0 || !der) return {};
  std::vector<std::uint8_t> out(der, der + len);
  OPENSSL_free(der);
  return out;
}

std::optional<std::int64_t> notAfterSeconds(X509* cert) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm) != 1) return std::nullopt;
  // The broken-down time is UTC; the civil calendar turns it into seconds on every platform.
  using namespace std::chrono;
  // tm counts years from 1900 and months from 0, hence the two corrections. One day after the
  // epoch at 01:00:05 gives 86,400 + 3,600 + 5 = 90,005 seconds.
  const sys_days date{year{tm.tm_year + 1900} / month{static_cast<unsigned>(tm.tm_mon + 1)} /
                      day{static_cast<unsigned>(tm.tm_mday)}};
  return static_cast<std::int64_t>(date.time_since_epoch() / seconds{1}) + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
}

std::int64_t unixSeconds(WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::int64_t unixMillis(WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Reduces OpenSSL's codes to the reasons the net layer knows. The two date codes must stay apart
// from the rest, because issuedCertificateDateError asks about exactly that difference; codes
// without a case become Invalid.
net::CertificateError::Reason reasonOf(int code) {
  using R = net::CertificateError::Reason;
  switch (code) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return R::Expired;
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return R::NotYetValid;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
      return R::UnknownAuthority;
    default:
      return R::Invalid;
  }
}

// The leaf against a pool of only `root`, for client authentication, at `at`. The root is trusted
// as it stands, self-signed or not.
Err verifyIssued(X509* leaf, X509* root, std::int64_t at) {
  // The store takes its own reference to the root, so the caller's pointer stays the caller's. The
  // context is declared after the store it uses and is therefore destroyed before it.
  std::unique_ptr<X509_STORE, Free> store(X509_STORE_new());
  std::unique_ptr<X509_STORE_CTX, Free> ctx(X509_STORE_CTX_new());
  // The null last argument means no intermediates are supplied: the leaf has to chain to the root
  // directly.
  if (!store || !ctx || X509_STORE_add_cert(store.get(), root) != 1 ||
      X509_STORE_CTX_init(ctx.get(), store.get(), leaf, nullptr) != 1) {
    return net::makeCertificateError(net::CertificateError::Reason::Invalid, "cannot set up verification");
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(at));
  // Without the partial-chain flag OpenSSL would accept only a self-signed certificate as the end
  // of the chain, and a root that is itself issued by another CA would fail.
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_CLIENT);
  if (X509_verify_cert(ctx.get()) == 1) return {};
  const int code = X509_STORE_CTX_get_error(ctx.get());
  return net::makeCertificateError(reasonOf(code), X509_verify_cert_error_string(code));
}

// The pointer refers into obj, so it is good only while obj lives and is not changed. Null means
// the key is absent; a JSON null is still returned as a value.
const OrderedJson* member(const OrderedJson& obj, std::string_view key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// An absent key and a value of another type both read as "". Where that difference matters,
// validateRegistration asks isText as well.
std::string textOf(const OrderedJson& obj, std::string_view key) {
  const OrderedJson* v = member(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// "wss://host[:port]/v1/tunnel" exactly; the host name as written, without port or brackets.
std::optional<std::string> tunnelUrlHost(std::string_view url) {
  constexpr std::string_view scheme = "wss://";
  constexpr std::string_view path = "/v1/tunnel";
  if (url.substr(0, scheme.size()) != scheme) return std::nullopt;
  std::string_view rest = url.substr(scheme.size());
  const std::size_t slash = rest.find('/');
  // The first slash after the scheme must begin the exact path, so a longer path, a trailing slash
  // or a query after the path fails.
  if (slash == std::string_view::npos || rest.substr(slash) != path) return std::nullopt;
  std::string_view authority = rest.substr(0, slash);
  // User info, a query or a fragment inside the authority would make the text before the slash
  // something other than host and port.
  if (authority.empty() || authority.find_first_of("@?#") != std::string_view::npos) return std::nullopt;
  if (!net::parseUrl(url)) return std::nullopt;
  if (authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    return std::string(authority.substr(1, close - 1));
  }
  // rfind gives npos when there is no port, and substr then keeps the whole authority: "host:8443"
  // and "host" both give "host". Bracketed IPv6 text has returned above, so a colon here can only
  // precede a port.
  return std::string(authority.substr(0, authority.rfind(':')));
}

bool validTunnelAddress(std::string_view text) {
  auto ip = IpAddr::parse(text);
  if (!ip) return false;
  // Dotted IPv4 text only: the tunnel derives its IPv6 lease from this address's last octet.
  const IpAddr a = *ip;
  if (!a.is4()) return false;
  const auto b = a.bytes4();
  // The first three octets are fixed and the last runs from 2 to 254.
  return b[0] == 10 && b[1] == 77 && b[2] == 0 && b[3] != 0 && b[3] != 1 && b[3] != 255;
}

bool all(std::string_view s, std::size_t min, std::size_t max, bool (*ok)(char)) {
  if (s.size() < min || s.size() > max) return false;
  for (char c : s) {
    if (!ok(c)) return false;
  }
  return true;
}

}  // namespace

bool validChallengeToken(std::string_view text) {
  return all(text, 43, 43, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// Checks types only; the rules on values belong to validateRegistration. An absent or null key
// keeps its default, so a missing version stays 0 and is refused there, not here.
Result<Registration> Registration::fromJson(const OrderedJson& v) {
  if (!v.is_object()) return Err::make("registration: not an object");
  Registration r;
  auto text = [&](const char* key, std::string& out) -> Err {
    const OrderedJson* m = member(v, key);
    if (!m || m->is_null()) return {};
    if (!m->is_string()) return Err::make(std::string("registration: \"") + key + "\" is not a text");
    out = m->get<std::string>();
    return {};
  };
  auto integer = [&](const char* key, std::int64_t& out) -> Err {
    const OrderedJson* m = member(v, key);
    if (!m || m->is_null()) return {};
    if (!readInt64(*m, out)) return Err::make(std::string("registration: \"") + key + "\" is not an integer");
    return {};
  };
  if (Err e = integer("version", r.Version)) return e;
  if (Err e = text("deviceNumber", r.DeviceNumber)) return e;
  if (Err e = text("certificateDER", r.CertificateDER)) return e;
  if (Err e = text("innerRootDER", r.RootDER)) return e;
  if (Err e = integer("expiresAt", r.ExpiresAt)) return e;
  if (const OrderedJson* c = member(v, "configuration"); c && !c->is_null()) {
    if (!c->is_object()) return Err::make("registration: \"configuration\" is not an object");
    r.Configuration = *c;
  }
  return r;
}

// The configuration key is left out when there is none, which fromJson reads back as none. The
// configuration is written whole, including keys this code does not know.
OrderedJson Registration::toJson() const {
  OrderedJson o = OrderedJson::object();
  o["version"] = Version;
  o["deviceNumber"] = DeviceNumber;
  o["certificateDER"] = CertificateDER;
  o["innerRootDER"] = RootDER;
  o["expiresAt"] = ExpiresAt;
  if (Configuration) o["configuration"] = *Configuration;
  return o;
}

std::string Registration::configText(std::string_view key) const {
  return Configuration ? textOf(*Configuration, key) : std::string();
}

// Walks from the outermost error inwards and returns what the marked node wraps. The result is an
// empty Err when no node carries the detail.
Err issuedCertificateCause(const Err& err) {
  // The detail sits on the wrapping node; its cause is the verifier's error.
  for (Err e = err; e; e = e.cause()) {
    if (dynamic_cast<const IssuedCertificateValidationError*>(e.detail())) return e.cause();
  }
  return {};
}

bool issuedCertificateDateError(const Err& err) { return net::isCertificateDateError(issuedCertificateCause(err)); }

Err validateRegistration(const Registration& r, const IdentityFacts& me, std::string_view expectedNode,
                         bool allowExpired, WallTime now) {
  if (r.Version != 1 || r.DeviceNumber != me.deviceId) return refused();
  X509Ptr leaf = parseCertificate(r.CertificateDER);
  X509Ptr root = parseCertificate(r.RootDER);
  // X509_check_ca returns 0 for a certificate that is not a CA. The leaf must not be one, and the
  // root must be.
  if (!leaf || X509_check_ca(leaf.get()) != 0 || !root || X509_check_ca(root.get()) == 0) return refused();
  // Ties the certificate to this device: a leaf issued for another key would verify against its
  // root, yet the device could not prove possession of it.
  if (subjectPublicKeyInfo(leaf.get()) != me.publicKeyDer) return refused();
  const auto notAfter = notAfterSeconds(leaf.get());
  // ExpiresAt is in milliseconds and notAfter in seconds, so the fraction is dropped: 90,005,999
  // matches a certificate ending at 90,005.
  if (!notAfter || *notAfter != r.ExpiresAt / 1000) return refused();

  std::int64_t at = unixSeconds(now);
  // Only a time past the end is moved. For an end at 90,005 and a clock at 95,000 the leaf is
  // judged at 90,004, so its signature, purpose and start date still count.
  if (allowExpired && at > *notAfter) at = *notAfter - 1;
  if (Err e = verifyIssued(leaf.get(), root.get(), at)) {
    return Err::withDetail(std::make_shared<IssuedCertificateValidationError>(), "issued certificate validation failed",
                           e);
  }
  // This test uses the registration's own field in milliseconds, and the very instant of ExpiresAt
  // already counts as expired.
  if (!allowExpired && unixMillis(now) >= r.ExpiresAt) return refused();

  // A registration without a node is complete only if the caller expects no particular node; the
  // configuration rules below then do not apply.
  if (!r.Configuration) return expectedNode.empty() ? Err() : refused();
  const OrderedJson& c = *r.Configuration;
  auto isText = [&](std::string_view key) {
    const OrderedJson* v = member(c, key);
    return v && v->is_string();
  };
  if (!isText("url")) return refused();
  auto host = tunnelUrlHost(textOf(c, "url"));
  if (!host) return refused();
  if (!isText("billingURL") || textOf(c, "billingURL") != me.origin) return refused();
  // The server name must equal the URL's host without port or brackets, since tunnelConfig later
  // hands it to the inner TLS as the name to check.
  if (!isText("serverName") || textOf(c, "serverName") != *host) return refused();
  const std::string node = textOf(c, "nodeId");
  if (!isText("nodeId") || !validNodeId(node) || (!expectedNode.empty() && node != expectedNode)) return refused();
  // A node either leases its connections or names a fixed tunnel address. With the lease protocol,
  // expectedIP may be absent or malformed, because it is not looked at.
  if (!(isText("connectionProtocol") && textOf(c, "connectionProtocol") == kConnectionLeaseProtocol) &&
      !(isText("expectedIP") && validTunnelAddress(textOf(c, "expectedIP")))) {
    return refused();
  }
  const std::string routing = textOf(c, "routingMode");
  if (!isText("routingMode") || (routing != "full-device-dual-stack" && routing != "full-device-ipv4")) {
    return refused();
  }
  const std::string mode = textOf(c, "connectionMode");
  const std::string outerRoot = textOf(c, "outerRootDER");
  const bool direct = mode == "direct" && outerRoot == r.RootDER;
  // A direct node must repeat the inner root as its outer root; a CDN node must give none. An
  // absent mode counts as CDN, so "direct" without an outer root fits neither case and is refused.
  const bool viaCdn = (mode == "cdn" || mode.empty()) && outerRoot.empty();
  if (!direct && !viaCdn) return refused();
  return {};
}

// Checks the root again for itself, so it does not depend on an earlier validateRegistration. The
// parsed certificate serves only the CA test; the pool is built from the decoded bytes.
Result<std::shared_ptr<const net::CertPool>> innerRootPool(const Registration& r) {
  X509Ptr root = parseCertificate(r.RootDER);
  auto der = base64Decode(r.RootDER);
  if (!root || !der || X509_check_ca(root.get()) == 0) return refused();
  const std::vector<std::vector<std::uint8_t>> certs{std::move(*der)};
  return net::CertPool::fromDer(certs);
}

// Without a configuration just the id and name are present, as empty texts. With one, values are
// copied as they stand, whatever their type, and a missing key becomes null.
OrderedJson selectionSummary(const std::optional<Registration>& r) {
  OrderedJson o = OrderedJson::object();
  o["forceWSS"] = true;
  if (!r || !r->Configuration) {
    o["nodeId"] = "";
    o["nodeName"] = "";
    return o;
  }
  for (const char* key : {"nodeId", "nodeName", "nodeNameI18n", "nodeRegion", "nodeRegionI18n"}) {
    const OrderedJson* v = member(*r->Configuration, key);
    o[key] = v ? *v : OrderedJson(nullptr);
  }
  return o;
}

}  // namespace kv::desktop
