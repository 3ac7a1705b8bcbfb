#include "host/desktop/control/control_http.h"

#include "host/trustedtime/tls_dial.h"

namespace kv::desktop {

const ErrTag errRedirectRejected{"redirect rejected"};

Result<ControlHttp> buildControlHttpClient(const std::string& origin, ControlHttpOptions options) {
  net::TransportSettings settings;
  settings.clock = options.clock;
  settings.dial = std::move(options.dial);
  settings.tls.minVersion = net::TlsVersion::Tls12;
  settings.tls.roots = std::move(options.roots);
  // The 20-second limit is the request layer's own context around each send, so that a failed
  // send keeps its own error rather than the limit's.
  net::ClientOptions client;
  client.clock = options.clock;
  client.redirect = net::refuseRedirects(errRedirectRejected);
  if (!options.proxies) {
    // The one route still judges the control server's certificate by trusted time.
    if (options.trusted) trustedtime::ConfigureTransport(settings, options.trusted);
    auto direct = std::make_shared<net::Transport>(std::move(settings));
    return ControlHttp{std::make_shared<net::Client>(std::move(direct), std::move(client)), nullptr};
  }
  auto base = std::make_shared<net::Transport>(std::move(settings));

  ControlTransportSetup setup = std::move(*options.proxies);
  setup.origin = origin;
  setup.clock = options.clock;
  if (!setup.trusted) setup.trusted = options.trusted;
  auto fallback = newControlTransport(std::move(setup), std::move(base));
  if (!fallback) return fallback.error();
  return ControlHttp{std::make_shared<net::Client>(*fallback, std::move(client)), *fallback};
}

std::shared_ptr<net::Client> withoutRedirects(const net::Client& client) {
  net::ClientOptions options = client.options();
  options.redirect = net::refuseRedirects(errRedirectRejected);
  return std::make_shared<net::Client>(client.transport(), std::move(options));
}

}  // namespace kv::desktop
