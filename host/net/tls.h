#pragma once
// TLS 1.2/1.3 over any byte stream (TCP, another TLS session, a WebSocket's messages, a QUIC
// stream), on OpenSSL. Certificates are judged at a time the caller supplies, so that validity can
// follow a trusted clock instead of the device's.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/base/clock.h"
#include "host/base/context.h"
#include "host/base/result.h"
#include "host/base/stream.h"

namespace kv::net {

// A set of trusted root certificates, parsed once and shared by every handshake that uses it.
class CertPool {
 public:
  struct Impl;
  explicit CertPool(std::unique_ptr<Impl> impl);
  ~CertPool();

  // Certificates in DER form.
  static Result<std::shared_ptr<const CertPool>> fromDer(std::span<const std::vector<std::uint8_t>> certificates);
  // One or more PEM "CERTIFICATE" blocks.
  static Result<std::shared_ptr<const CertPool>> fromPem(std::string_view pem);
  // The operating system's trust store, loaded at first use.
  static std::shared_ptr<const CertPool> system();

  std::size_t size() const;
  const Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

enum class TlsVersion : int { Tls12 = 0x0303, Tls13 = 0x0304 };

struct TlsConfig {
  // The name sent as SNI (omitted for an IP literal) and verified against the certificate (DNS
  // name or IP address). Empty: the host that was dialed.
  std::string serverName;
  TlsVersion minVersion = TlsVersion::Tls12;
  TlsVersion maxVersion = TlsVersion::Tls13;
  // Offered application protocols, in order of preference.
  std::vector<std::string> alpn;
  // Trusted roots; null means the system's store.
  std::shared_ptr<const CertPool> roots;
  // Skips chain and name verification (the verification hook still runs, with an empty chain):
  // only for peers authenticated by other means.
  bool insecureSkipVerify = false;
  // Client certificate: the DER of the leaf, or PEM text of the leaf followed by intermediates.
  std::string certificate;
  // Its private key: DER (PKCS#8 or the key type's own form) or PEM text.
  std::string privateKey;
  // When set, asked at the start of every handshake for the client certificate and key to
  // present, in place of the two above (an identity renewed meanwhile is used by later
  // handshakes); an error fails the handshake and stays in its error chain.
  std::function<Result<std::pair<std::string, std::string>>()> clientCertificate;
  // The wall time certificates are judged at, read once per handshake; null: the system clock.
  std::function<WallTime()> now;
  // Runs during the handshake after the chain has been verified (or skipped); an error fails the
  // handshake and stays in its error chain. The connection offers version, ALPN and chain only.
  std::function<Err(const TlsConnection& state)> verifyConnection;
};

struct TlsServerConfig {
  std::string certificate;  // DER of the leaf, or PEM leaf then intermediates
  std::string privateKey;
  TlsVersion minVersion = TlsVersion::Tls12;
  TlsVersion maxVersion = TlsVersion::Tls13;
  // Application protocols the server accepts, in its order of preference; a client that offers
  // none of them fails the handshake.
  std::vector<std::string> alpn;
  // When set, a client certificate chaining to these roots is requested; `requireClientCertificate`
  // refuses clients without one.
  std::shared_ptr<const CertPool> clientRoots;
  bool requireClientCertificate = false;
  std::function<WallTime()> now;
};

// An established TLS session: a byte stream with the connection's facts.
class TlsStream : public ByteStream, public TlsConnection {};

// Runs the client handshake over `lower`, which the session then owns. `host` is the dialed host,
// the default server name. On failure `lower` is closed and the error says why: a CertificateError
// detail for verification failures, the hook's own error when it refused, errTlsRecordHeader when
// the peer does not speak TLS, the byte stream's error when it failed, ctx.err() when the context
// ended first.
boost::asio::awaitable<Result<std::unique_ptr<TlsStream>>> tlsClient(const Context& ctx,
                                                                     std::unique_ptr<ByteStream> lower,
                                                                     TlsConfig config, std::string host);

// The server side, for the test suite and the reference service.
boost::asio::awaitable<Result<std::unique_ptr<TlsStream>>> tlsServer(const Context& ctx,
                                                                     std::unique_ptr<ByteStream> lower,
                                                                     TlsServerConfig config);

// The validity period of a DER certificate (one entry of a verified chain), for checks against a
// range of trusted time rather than a single instant. Dates past WallTime's range (after
// 2262-04-11, such as 9999-12-31 for no expiry) come back as WallTime::max(), earlier ones before
// 1677 as WallTime::min().
struct CertificateValidity {
  WallTime notBefore;
  WallTime notAfter;
};
Result<CertificateValidity> certificateValidity(Bytes der);

// For TLS stacks other than this one (the QUIC handshake): verifies a peer's chain (leaf first,
// DER) as a client handshake with `config` would, for `host` when config.serverName is empty,
// then runs config.verifyConnection with the given version and ALPN. Returns the verified chain.
Result<std::vector<std::vector<std::uint8_t>>> verifyPeerChain(const TlsConfig& config, std::string_view host,
                                                               std::span<const std::vector<std::uint8_t>> peer,
                                                               int protocolVersion, std::string alpn);
// A certificate text (DER, or PEM blocks) as DER, in order; a private key as PKCS#8 DER.
Result<std::vector<std::vector<std::uint8_t>>> certificatesDer(std::string_view data);
Result<std::vector<std::uint8_t>> privateKeyDer(std::string_view data);

// True when `host` is an IPv4 or IPv6 literal (brackets allowed).
bool isIpLiteral(std::string_view host);

}  // namespace kv::net
