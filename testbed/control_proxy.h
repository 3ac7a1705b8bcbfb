#pragma once
// The control proxies as the host meets them: HTTPS proxies that tunnel (CONNECT) only to the
// control origin and only for a device that logged in with its device key ("/v1/proxy/challenge",
// "/v1/proxy/credential") and presents the issued credential as basic proxy authentication.
// Ordinary requests on a proxy (time proofs, the login) go to the testbed's handler like any other
// endpoint's; so does the CONNECT itself, so the request log and fault switches see it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "host/base/clock.h"
#include "host/base/result.h"
#include "testbed/http.h"
#include "testbed/http_server.h"

namespace kv::testbed {

inline constexpr Duration kProxyChallengeLifetime = std::chrono::minutes(2);
inline constexpr std::int64_t kProxyCredentialSeconds = 7'200;

// Where a tunnel to host:port goes: an address and port to dial, or none when the proxy must
// refuse it.
struct TunnelTarget {
  std::string address;
  std::uint16_t port = 0;
};
using TunnelTargetFn = std::function<std::optional<TunnelTarget>(std::string_view host, std::uint16_t port)>;

struct ControlProxyOptions {
  std::string origin;      // the control origin the login signature binds
  std::string loginLabel;  // the proxy-login context label
  Clock* clock = nullptr;
  TunnelTargetFn tunnelTarget;
};

// The login and the credentials it issued, shared by the three proxies.
class ControlProxyService {
 public:
  explicit ControlProxyService(ControlProxyOptions options);

  // The proxy's own paths and the CONNECT decision: 200 admits the tunnel, 407 asks for a valid
  // credential, 403 refuses a target other than the control origin. nullopt: not a proxy request.
  std::optional<HttpResponse> reply(const HttpRequest& req);

  // A plain or TLS listener (by `params.tls`) that serves requests through `handler` and carries
  // admitted tunnels itself.
  Result<std::shared_ptr<HttpServer>> listen(boost::asio::any_io_executor ex, Clock& clock, ListenSpec params,
                                             Handler handler, RejectFn onReject);

  const TunnelTargetFn& tunnelTarget() const { return opts_.tunnelTarget; }

 private:
  struct Issued {
    std::string user;
    MonoTime expires;
  };
  HttpResponse challenge(const HttpRequest& req);
  HttpResponse credential(const HttpRequest& req);
  HttpResponse connect(const HttpRequest& req);

  ControlProxyOptions opts_;
  Clock& clock_;
  std::mutex mu_;
  std::map<std::string, std::pair<std::string, MonoTime>> challenges_;  // challenge -> public key, expiry
  std::map<std::string, Issued> issued_;                                 // "Basic ..." header -> credential
};

// "host:port" of a CONNECT target; nullopt when it is not one.
std::optional<TunnelTarget> parseAuthority(std::string_view authority);

}  // namespace kv::testbed
