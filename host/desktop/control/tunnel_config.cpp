// The tunnel's configuration from the issued registration and the connection lease, and the
// binding of control requests to a connection's network session.
//
// The inner TLS trusts the registration's own root and nothing else: the system's store would
// let any public CA speak for the gateway inside the tunnel.

#include <algorithm>

#include "host/base/encoding.h"
#include "host/base/failure.h"
#include "host/desktop/control/client.h"
#include "host/desktop/control/failure_class.h"
#include "host/trustedtime/clock.h"

namespace kv::desktop {

namespace {

constexpr std::string_view kDualStack = "full-device-dual-stack";
constexpr std::string_view kDirectMode = "direct";

std::string mapText(const OrderedJson& map, std::string_view key) {
  auto it = map.find(key);
  return it != map.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Returns the leaf as DER bytes and the device key's bytes, both carried in strings. It validates
// at the moment of the call, so a certificate that has expired since the tunnel was configured is
// not presented.
Result<std::pair<std::string, std::string>> Client::innerIdentity() const {
  std::optional<Registration> r = registration();
  if (!r) return makeFailure(code::kIdentityUnavailable);
  if (Err e = validateRegistration(*r, facts(), "", false, trusted_.now())) return e;
  auto leaf = base64Decode(r->CertificateDER);
  if (!leaf) return makeFailure(code::kIdentityUnavailable);
  return std::make_pair(std::string(leaf->begin(), leaf->end()), std::string(key_.begin(), key_.end()));
}

// The order matters: the trusted clock is prepared before a time is read from it, ensure runs
// before the registration is read, and the registration is validated before a connection is
// acquired with its configuration.
boost::asio::awaitable<Result<tunnel::ClientConfig>> Client::tunnelConfig(Context ctx) {
  if (trustedClock_) {
    if (Err e = co_await trustedClock_->Prepare(ctx, origin_)) co_return controlRequestFailure(e);
  }
  if (Err e = co_await ensure(ctx)) co_return e;
  // A copy taken after ensure, so that all the steps below judge the same registration.
  std::optional<Registration> r = registration();
  if (!r || !r->Configuration) co_return makeFailure(code::kNodeRequired);
  // The precise refusal is replaced by the general invalid-response failure, unlike in
  // innerIdentity, which passes it on.
  if (Err e = validateRegistration(*r, facts(), "", false, trusted_.now())) {
    co_return makeFailure(code::kInvalidResponse);
  }
  auto roots = innerRootPool(*r);
  if (!roots) co_return makeFailure(code::kInvalidResponse);

  auto acquired = co_await acquireConnection(ctx, *r->Configuration);
  if (!acquired) co_return acquired.error();
  // From here the settings come from the acquired configuration and not from the registration's;
  // only the trust roots still come from the registration.
  const OrderedJson& map = acquired->config;
  // Validation also accepts the IPv4-only mode, so the tunnel's narrower demand needs its own
  // test.
  if (mapText(map, "routingMode") != kDualStack) co_return makeFailure(code::kInvalidResponse);

  net::TlsConfig inner;
  // Equal lower and upper bounds leave TLS 1.3 as the only version.
  inner.minVersion = inner.maxVersion = net::TlsVersion::Tls13;
  inner.alpn = {"veltrand/3", "veltrand/2"};
  inner.roots = *roots;
  inner.serverName = mapText(map, "serverName");
  // Handshakes judge certificate dates by the same clock as the validation above, not by the
  // system's.
  inner.now = trusted_.now;
  // Every handshake presents the registration as it stands then, checked again.
  std::weak_ptr<const Client> weak = weak_from_this();
  // The weak pointer keeps the TLS configuration from holding the client alive. A handshake after
  // the client is gone fails with identity-unavailable instead of touching freed memory.
  inner.clientCertificate = [weak]() -> Result<std::pair<std::string, std::string>> {
    auto self = weak.lock();
    if (!self) return makeFailure(code::kIdentityUnavailable);
    return self->innerIdentity();
  };

  tunnel::ClientConfig config;
  config.URL = mapText(map, "url");
  config.InnerTLS = std::move(inner);
  // In direct mode the outer TLS is checked against the same root as the inner one. In other modes
  // OuterRoots keeps its default.
  if (mapText(map, "connectionMode") == kDirectMode) config.OuterRoots = *roots;
  // A leased connection may have no usable expectedIP; the field then keeps its default.
  if (auto ip = IpAddr::parse(mapText(map, "expectedIP"))) config.ExpectedIP = *ip;
  config.QUICHost = mapText(map, "udpHost");
  config.EnableIPv6 = true;
  if (acquired->lease) {
    auto v6 = IpAddr::parse(acquired->lease->Network.IPv6);
    // Without a lease IPv6 stays on. With one, the lease decides: an IPv6 text that does not parse
    // turns it off.
    config.EnableIPv6 = v6.has_value();
    if (v6) config.ExpectedIPv6 = *v6;
  }
  // Moved only now, because the IPv6 choice above still reads the lease.
  config.ConnectionLease = std::move(acquired->lease);
  config.ForceWSS = true;
  config.PrimaryResumeLabel = primaryResumeLabel_;
  co_return config;
}

// Sends control requests through the given session dial and returns the function that undoes it.
// That function can be called in every case: where nothing was rebound, it does nothing.
std::function<void()> Client::protectControl(tunnel::ClientDialFn dial) {
  // The transports dial host and port; the session's dials take a network and an address.
  net::DialFn pinned = [dial](const Context& ctx, std::string host, std::uint16_t port) {
    // A colon in the host marks an IPv6 literal, which needs brackets to keep it apart from the
    // port: port 443 gives "[host]:443" for it and "host:443" otherwise.
    const bool literal6 = host.find(':') != std::string::npos;
    std::string address = (literal6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
    return dial(ctx, "tcp", std::move(address));
  };
  // Held from reading the current client to storing the new one, so no other holder of this lock
  // can swap the client in between.
  std::unique_lock lock(httpMu_);
  std::shared_ptr<net::Client> previous = http_;
  std::shared_ptr<ControlFallback> previousFallback = fallback_;
  if (!previous) return [] {};
  if (auto fallback = std::dynamic_pointer_cast<ControlFallback>(previous->transport())) {
    auto routed = fallback->withDial(pinned);
    // A fallback that cannot be rebound leaves the current client in place.
    if (!routed) return [] {};
    std::shared_ptr<ControlFallback> bound = *routed;
    http_ = std::make_shared<net::Client>(bound, previous->options());
    fallback_ = bound;
    std::weak_ptr<Client> weak = weak_from_this();
    // The old client is put back before the bound route is reset, so that new requests no longer
    // start on it. The routes are held strongly and are reset even if the client has gone.
    return [weak, previous, previousFallback, bound, fallback] {
      if (auto self = weak.lock()) self->setHttpClient(previous, previousFallback);
      bound->reset();
      fallback->reset();
    };
  }
  if (auto transport = std::dynamic_pointer_cast<net::Transport>(previous->transport())) {
    // The clone differs from the original only in its dial. The original keeps its own connections
    // for when it is put back.
    std::shared_ptr<net::Transport> clone = transport->clone([pinned](net::TransportSettings& s) { s.dial = pinned; });
    http_ = std::make_shared<net::Client>(clone, previous->options());
    std::weak_ptr<Client> weak = weak_from_this();
    return [weak, previous, previousFallback, clone] {
      if (auto self = weak.lock()) self->setHttpClient(previous, previousFallback);
      clone->closeIdleConnections();
    };
  }
  return [] {};
}

}  // namespace kv::desktop
