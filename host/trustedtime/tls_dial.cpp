#include "host/trustedtime/tls_dial.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "host/bootstrapdns/dialer.h"
#include "host/net/errors.h"

namespace asio = boost::asio;

namespace kv::trustedtime {

const ErrTag errNoVerifiedPath{"TLS peer has no verified certificate path"};

namespace {

// Hosts whose certificates are not the service's: local test servers.
bool skipsTrustedTime(std::string_view host) {
  std::string lower(host);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "localhost") return true;
  if (host.size() >= 5 && host.substr(host.size() - 5) == ".test") return true;
  auto ip = IpAddr::parse(host);
  return ip && ip->unmap().isLoopback();
}

}  // namespace

Err verifyChainTimeRange(const std::vector<CertificateChain>& chains, WallTime earliest, WallTime latest) {
  std::optional<net::CertificateError::Reason> outside;
  for (const auto& chain : chains) {
    if (chain.empty()) continue;
    std::optional<net::CertificateError::Reason> failed;
    for (const auto& der : chain) {
      auto v = net::certificateValidity(der);
      if (!v) {
        failed = net::CertificateError::Reason::Invalid;
      } else if (v->notAfter < latest) {
        failed = net::CertificateError::Reason::Expired;
      } else if (v->notBefore > earliest) {
        failed = net::CertificateError::Reason::NotYetValid;
      }
      if (failed) break;
    }
    if (!failed) return Err();
    outside = failed;
  }
  if (!outside) return Err::make(errNoVerifiedPath);
  if (*outside == net::CertificateError::Reason::Invalid) {
    return net::makeCertificateError(*outside, "cannot read a certificate of the verified chain");
  }
  return net::makeCertificateError(*outside,
                                   "certificate has expired or is not yet valid: the trusted time interval lies "
                                   "outside its validity period");
}

asio::awaitable<Result<std::unique_ptr<net::TlsStream>>> dialTLS(const Context& ctx, std::shared_ptr<Clock> clock,
                                                                 std::string host, std::uint16_t port,
                                                                 net::TlsConfig config, net::DialFn dial,
                                                                 Duration limit, const net::ClientTrace* trace) {
  std::string bare = host;
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  if (!skipsTrustedTime(bare)) {
    if (Err e = co_await clock->PrepareValidation(ctx)) co_return e;
  }

  net::TlsConfig cfg = std::move(config);
  cfg.now = [clock] { return clock->Now(); };
  auto before = std::move(cfg.verifyConnection);
  cfg.verifyConnection = [clock, before](const TlsConnection& conn) -> Err {
    const Clock::Bounds b = clock->bounds();
    if (b.fresh) {
      const std::vector<CertificateChain> chains{conn.verifiedChain()};
      if (Err e = verifyChainTimeRange(chains, b.earliest, b.latest)) return e;
    }
    return before ? before(conn) : Err();
  };
  if (cfg.serverName.empty()) cfg.serverName = bare;
  const net::DialFn plain = dial ? dial : clock->dial() ? clock->dial() : net::tcpDialer();

  for (int attempt = 1;; ++attempt) {
    auto conn = co_await plain(ctx, bare, port);
    if (!conn) co_return conn.error();
    if (trace && trace->tlsHandshakeStart) trace->tlsHandshakeStart();
    WithCancel handshake = limit > Duration::zero() ? withTimeout(ctx, clock->deviceClock(), limit) : withCancel(ctx);
    auto tls = co_await net::tlsClient(handshake.ctx, std::move(*conn), cfg, bare);
    handshake.cancel();
    if (trace && trace->tlsHandshakeDone) trace->tlsHandshakeDone(tls ? tls->get() : nullptr, tls ? Err() : tls.error());
    if (tls) co_return std::move(tls);
    // A certificate that looks expired or not yet valid may only mean the time it was judged by
    // was the device's: one forced sync, then one more handshake.
    if (attempt == 2 || !net::isCertificateDateError(tls.error())) co_return tls.error();
    if (Err sync = co_await clock->syncRound(ctx, true, false)) co_return tls.error();
  }
}

asio::awaitable<Result<std::unique_ptr<net::TlsStream>>> DialTLS(const Context& ctx, std::shared_ptr<Clock> clock,
                                                                 std::string host, std::uint16_t port,
                                                                 net::TlsConfig config, net::DialFn dial,
                                                                 const net::ClientTrace* trace) {
  co_return co_await dialTLS(ctx, std::move(clock), std::move(host), port, std::move(config), std::move(dial),
                             kTlsHandshakeLimit, trace);
}

asio::awaitable<Result<std::unique_ptr<net::TlsStream>>> DialTLS(const Context& ctx, std::shared_ptr<Clock> clock,
                                                                 std::string address, net::TlsConfig config,
                                                                 net::DialFn dial) {
  auto hp = bootstrapdns::splitHostPort(address);
  if (!hp) co_return hp.error();
  auto port = net::lookupPort(hp->port);
  if (!port) co_return port.error();
  co_return co_await dialTLS(ctx, std::move(clock), std::move(hp->host), *port, std::move(config),
                             std::move(dial), kTlsHandshakeLimit, nullptr);
}

void ConfigureTransport(net::TransportSettings& settings, std::shared_ptr<Clock> clock) {
  settings.tls.now = [clock] { return clock->Now(); };
  const net::TlsConfig cfg = settings.tls;
  const net::DialFn plain = settings.dial ? settings.dial : clock->dial();
  const Duration limit =
      settings.tlsHandshakeTimeout > Duration::zero() ? settings.tlsHandshakeTimeout : kTlsHandshakeLimit;
  settings.tlsDial = [clock, cfg, plain, limit](const Context& ctx, std::string host, std::uint16_t port,
                                                const net::ClientTrace* trace) {
    return dialTLS(ctx, clock, std::move(host), port, cfg, plain, limit, trace);
  };
}

}  // namespace kv::trustedtime
