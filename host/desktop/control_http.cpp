#include "host/desktop/control_http.h"

namespace kv::desktop {

const ErrTag errRedirectRejected{"redirect rejected"};

std::shared_ptr<net::Client> buildControlHttpClient(const std::string& origin, ControlHttpOptions options) {
  (void)origin;  // the route fallback over the control proxies is built for this origin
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
  return std::make_shared<net::Client>(std::make_shared<net::Transport>(std::move(settings)), std::move(client));
}

std::shared_ptr<net::Client> withoutRedirects(const net::Client& client) {
  net::ClientOptions options = client.options();
  options.redirect = net::refuseRedirects(errRedirectRejected);
  return std::make_shared<net::Client>(client.transport(), std::move(options));
}

}  // namespace kv::desktop
