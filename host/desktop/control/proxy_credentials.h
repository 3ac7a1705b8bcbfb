#pragma once
// Credentials for the control proxies. A proxy admits only devices that prove they hold their
// device key: the client signs the proxy's challenge, receives a short-lived user name and
// password, and presents them as basic proxy authentication on every tunnelling request. The
// credential lives in memory only; only the public key and signatures leave the process.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/base/clock.h"
#include "host/base/context.h"
#include "host/base/json.h"
#include "host/base/result.h"
#include "host/base/sync.h"
#include "host/net/dial.h"
#include "host/net/http.h"
#include "host/net/tls.h"

namespace kv::trustedtime {
class Clock;
}

namespace kv::desktop {

inline constexpr Duration kProxyLoginLimit = std::chrono::seconds(6);
inline constexpr Duration kProxyPlainDialLimit = std::chrono::seconds(10);
inline constexpr Duration kProxyRenewBefore = std::chrono::hours(1);
inline constexpr std::int64_t kMinProxyCredentialSeconds = 3'600;
inline constexpr std::int64_t kMaxProxyCredentialSeconds = 86'400;
inline constexpr std::size_t kMaxProxyLoginAnswer = 4'096;  // bytes
inline constexpr std::uint16_t kControlProxyPort = 3128;  // the only port a control proxy is dialled on

extern const ErrTag errProxyCredentialRejected;    // "proxy credential rejected"
extern const ErrTag errInvalidProxyChallenge;      // "invalid proxy challenge"
extern const ErrTag errInvalidProxyCredential;     // "invalid proxy credential"
extern const ErrTag errUnexpectedTlsProxy;         // "unexpected TLS proxy"
extern const ErrTag errProxyRedirectRejected;      // "redirect rejected"

// The form of a challenge and of a password: 43 characters of the URL-safe Base64 alphabet
// (32 bytes without padding).
bool proxySecret(std::string_view text);

// Signs the SHA-256 digest of `text` with the device key (ECDSA, ASN.1 DER) and returns standard
// Base64 of the signature.
using SignFn = std::function<Result<std::string>(std::string_view text)>;

struct ProxyCredentialOptions {
  std::string origin;                       // the control server origin the login signs
  std::vector<std::uint8_t> publicKeyDer;   // PKIX DER of the device's public key
  SignFn sign;                              // with the device key
  std::vector<std::string> proxies;         // "https://<IPv4>:3128" URLs: the only TLS dial targets
  std::string caPem;                        // the pinned control-proxy CA, the only root trusted
  std::string label;                        // the proxy-login context label
  Clock* clock = nullptr;                   // credential lifetimes and limits; null: systemClock()
  // The proxy leg's TLS follows trusted time when set; null only where no trusted clock exists.
  std::shared_ptr<trustedtime::Clock> trusted;
  // Carries the login exchanges instead of a TLS connection per login (tests); null in the host.
  std::shared_ptr<net::RoundTripper> loginTransport;
};

class ControlProxyCredentials : public std::enable_shared_from_this<ControlProxyCredentials> {
 public:
  // Fails for a missing key, signer, a CA that does not parse, or a proxy URL that is not https.
  static Result<std::shared_ptr<ControlProxyCredentials>> New(ProxyCredentialOptions options);

  // The header set for a tunnelling request through `proxyUrl`, logging in first when no
  // credential has an hour left. `dial` opens plain connections to the proxy; null: TCP with a
  // 10 s limit.
  boost::asio::awaitable<Result<net::Headers>> headers(const Context& ctx, std::string proxyUrl, net::DialFn dial);

  // The TLS dial to a proxy, bound to `dial` (null: TCP with a 10 s limit): only the configured
  // proxy addresses, only the pinned CA, "http/1.1".
  net::TlsDialFn tlsDial(net::DialFn dial);

  // Runs on every proxy answer to CONNECT: a 407 to the very credential held now drops it, so the
  // next request logs in again. Only the wait for the gate can fail.
  boost::asio::awaitable<Err> refused(const Context& ctx, const net::ProxyConnectAnswer& answer);

  const std::string& id() const { return id_; }
  const std::string& publicKey() const { return public_; }

  struct Private;
  ControlProxyCredentials(ProxyCredentialOptions options, std::shared_ptr<const net::CertPool> roots,
                          std::string publicB64, std::string id, const Private&);

 private:
  boost::asio::awaitable<Err> login(const Context& ctx, const std::string& proxyUrl, const net::DialFn& dial);
  // Keeps the issued credential when it is for this device and of a sane form and lifetime.
  Err accept(const Json& issued, MonoTime loginStart);
  std::string currentHeaderLocked() const;
  static boost::asio::awaitable<Result<std::unique_ptr<net::TlsStream>>> dialProxy(
      std::shared_ptr<ControlProxyCredentials> self, net::DialFn plain, const Context& ctx, std::string host,
      std::uint16_t port, const net::ClientTrace* trace);

  const ProxyCredentialOptions options_;
  Clock& clock_;
  const std::shared_ptr<const net::CertPool> roots_;
  const std::string public_;
  const std::string id_;

  AsyncLock gate_;  // serialises logins, header building and dropping; never held by a mutex
  std::string user_;
  std::string password_;
  std::optional<MonoTime> until_;  // none: no credential, or a dropped one
};

}  // namespace kv::desktop
