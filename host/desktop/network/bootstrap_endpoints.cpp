#include "host/desktop/network/bootstrap_endpoints.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <set>

#include <boost/asio/this_coro.hpp>

#include "host/base/crypto.h"
#include "host/base/encoding.h"
#include "host/base/sync.h"
#include "host/net/dial.h"
#include "host/net/url.h"
#include "host/platform/interfaces.h"
#include "host/platform/pinned_socket.h"

namespace asio = boost::asio;

namespace kv::desktop {

const ErrTag errNoIPv4Endpoint{"no IPv4 transport endpoint"};
const ErrTag errGatewayNoIPv4{"gateway has no IPv4 address"};
const ErrTag errUnexpectedDestination{"unexpected transport destination"};
const ErrTag errUnexpectedBackend{"unexpected backend destination"};
const ErrTag errNoTransportAddresses{"no transport addresses"};
const ErrTag errNoPhysicalInterface{"no physical interface for transport"};
const ErrTag errTransportDialFailed{"transport dial failed"};

namespace {

struct answer {
  bool gateway = false;
  Result<Addresses> ips = Addresses{};
};

// Resolves `host` into `out` (capacity for every answer, so the task never waits).
asio::awaitable<void> resolveInto(Context ctx, HostResolver resolver, std::string host, bool gateway,
                                  std::shared_ptr<Channel<answer>> out) {
  answer a;
  a.gateway = gateway;
  a.ips = co_await resolver(ctx, std::move(host));
  out->trySend(std::move(a));
}

}  // namespace

Result<Addresses> normalizeTransportV4(std::span<const IpAddr> addresses) {
  Addresses out;
  std::set<IpAddr> seen;
  for (const auto& a : addresses) {
    const IpAddr v4 = a.unmap();
    if (!v4.is4()) continue;
    if (seen.insert(v4).second) out.push_back(v4);
  }
  if (out.empty() || out.size() > kMaxTransportAddresses) return Err::make(errNoIPv4Endpoint);
  return out;
}

asio::awaitable<Result<Addresses>> resolveGatewayV4(const Context& ctx, const BootstrapResolve& resolve,
                                                    std::string host) {
  auto got = co_await resolve(ctx, std::move(host), "ip4");
  if (!got) co_return got.error();
  co_return normalizeTransportV4(*got);
}

asio::awaitable<Result<Addresses>> resolveV4(const Context& ctx, const BootstrapResolve& resolve, std::string host) {
  auto got = co_await resolve(ctx, std::move(host), "ip4");
  if (!got) co_return got.error();
  if (ctx.done()) co_return ctx.err();
  co_return normalizeTransportV4(*got);
}

asio::awaitable<Result<BootstrapAddresses>> resolveBootstrap(const Context& ctx, Clock& clock, std::string gatewayHost,
                                                             std::string controlHost, const HostResolver& resolver) {
  auto child = withCancel(ctx);
  auto controlLimit = withTimeout(child.ctx, clock, kSecondaryResolveLimit);
  auto answers = std::make_shared<Channel<answer>>(2);
  auto ex = co_await asio::this_coro::executor;
  spawn(ex, resolveInto(child.ctx, resolver, std::move(gatewayHost), true, answers));
  spawn(ex, resolveInto(controlLimit.ctx, resolver, std::move(controlHost), false, answers));
  BootstrapAddresses out;
  Err failed;
  for (int taken = 0; taken < 2 && !failed; ++taken) {
    if (child.ctx.done()) {
      failed = child.ctx.err();
      break;
    }
    auto a = co_await answers->receive(child.ctx);
    if (!a) {
      failed = a.error();
      break;
    }
    if (child.ctx.done()) {
      failed = child.ctx.err();
      break;
    }
    if (a->gateway) {
      if (!a->ips) {
        failed = a->ips.error();
      } else if (a->ips->empty()) {
        failed = Err::make(errGatewayNoIPv4);
      } else {
        out.gateway = std::move(*a->ips);
      }
    } else if (a->ips) {
      out.control = std::move(*a->ips);
    }
  }
  controlLimit.cancel();
  child.cancel();
  if (failed) co_return failed;
  co_return out;
}

asio::awaitable<Result<BootstrapAddresses>> resolveBootstrapWithQUIC(const Context& ctx, Clock& clock,
                                                                     std::string gatewayHost, std::string controlHost,
                                                                     std::string quicHost,
                                                                     const HostResolver& resolver) {
  if (quicHost.empty() || quicHost == gatewayHost) {
    auto r = co_await resolveBootstrap(ctx, clock, std::move(gatewayHost), std::move(controlHost), resolver);
    if (r) r->quic = r->gateway;
    co_return r;
  }
  if (auto literal = IpAddr::parse(quicHost); literal && literal->is4()) {
    auto r = co_await resolveBootstrap(ctx, clock, std::move(gatewayHost), std::move(controlHost), resolver);
    if (r) r->quic = {*literal};
    co_return r;
  }
  auto quicLimit = withTimeout(ctx, clock, kSecondaryResolveLimit);
  auto quicAnswer = std::make_shared<Channel<answer>>(1);
  spawn(co_await asio::this_coro::executor, resolveInto(quicLimit.ctx, resolver, std::move(quicHost), false, quicAnswer));
  auto r = co_await resolveBootstrap(ctx, clock, std::move(gatewayHost), std::move(controlHost), resolver);
  if (!r) {
    quicLimit.cancel();
    co_return r;
  }
  // Waits no longer than the QUIC host's own 1.5 s, counted from its start.
  auto q = co_await quicAnswer->receive(quicLimit.ctx);
  quicLimit.cancel();
  if (q && q->ips) r->quic = std::move(*q->ips);
  co_return r;
}

Addresses controlProxyIPs(std::span<const std::string> proxyUrls) {
  Addresses out;
  for (const auto& text : proxyUrls) {
    auto u = net::parseUrl(text);
    if (!u || u->scheme != "https" || u->port != 3128 || !u->explicitPort) continue;
    auto a = IpAddr::parse(u->host);
    if (a && a->is4()) out.push_back(*a);
  }
  return out;
}

std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view address) {
  std::string_view host, port;
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':') return std::nullopt;
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos || address.find(':') != colon) return std::nullopt;
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  return std::make_pair(std::string(host), std::string(port));
}

Result<DialTarget> backendDialTarget(std::string_view network, std::string_view address, const std::string& controlHost,
                                     const std::string& controlPort, const Addresses& controlIPs,
                                     const Addresses& proxyIPs) {
  auto hp = network == "tcp" ? splitHostPort(address) : std::nullopt;
  if (!hp) return Err::make(errUnexpectedBackend);
  if (hp->first == controlHost && hp->second == controlPort) return DialTarget{hp->first, hp->second, controlIPs};
  if (hp->second == kControlProxyPortText) {
    for (const auto& p : proxyIPs) {
      if (p.toString() == hp->first) return DialTarget{hp->first, hp->second, {p}};
    }
  }
  return Err::make(errUnexpectedBackend);
}

asio::awaitable<Result<std::unique_ptr<ByteStream>>> raceDial(const Context& ctx, const Addresses& addresses,
                                                              AddressDial dial) {
  using Outcome = Result<std::unique_ptr<ByteStream>>;
  if (addresses.empty()) co_return Err::make(errNoTransportAddresses);
  auto child = withCancel(ctx);
  struct Work {
    Addresses addresses;
    std::atomic<std::size_t> next{0};
    AddressDial dial;
    Channel<Outcome> results;
    explicit Work(std::size_t n) : results(n) {}
  };
  auto work = std::make_shared<Work>(addresses.size());
  work->addresses = addresses;
  work->dial = std::move(dial);
  auto ex = co_await asio::this_coro::executor;
  const std::size_t tasks = std::min(addresses.size(), kDialsInFlight);
  for (std::size_t t = 0; t < tasks; ++t) {
    spawn(ex, [](std::shared_ptr<Work> w, Context c) -> asio::awaitable<void> {
      for (;;) {
        const std::size_t i = w->next++;
        if (i >= w->addresses.size() || c.done()) co_return;
        Outcome r = co_await w->dial(c, w->addresses[i]);
        if (c.done()) {
          if (r) (*r)->close();  // nobody takes it any more
          co_return;
        }
        const bool connected = r.ok();
        w->results.trySend(std::move(r));
        // A connection ends the race: no further address is dialled for it.
        if (connected) co_return;
      }
    }(work, child.ctx));
  }
  Err latest;
  for (std::size_t taken = 0; taken < addresses.size(); ++taken) {
    auto r = co_await work->results.receive(child.ctx);
    if (!r) {
      child.cancel();
      co_return child.ctx.err();
    }
    if (*r) {
      child.cancel();
      co_return std::move(*r);
    }
    latest = r->error();
  }
  child.cancel();
  co_return latest ? latest : Err::make(errTransportDialFailed);
}

asio::awaitable<Result<std::unique_ptr<ByteStream>>> dialPinnedAddress(const Context& ctx, Clock& clock, IpAddr address,
                                                                       std::uint16_t port, std::uint32_t index) {
  auto limited = withTimeout(ctx, clock, kPinnedDialLimit);
  net::TcpDialOptions options;
  options.control = [index](int socket, bool) -> Err {
    if (Err e = platform::keepFromChildren(socket)) return e;
    return platform::pinSocket(socket, index);
  };
  const std::string host = address.toString();
  auto r = co_await net::dialTcp(limited.ctx, host, port, options);
  limited.cancel();
  co_return r;
}

namespace {

asio::awaitable<Result<std::unique_ptr<ByteStream>>> dialVia(Context ctx, Clock& clock, IpAddr a, std::uint16_t port,
                                                             PhysicalMap physical) {
  auto it = physical.find(a);
  if (it == physical.end() || it->second == 0) co_return Err::make(errNoPhysicalInterface);
  co_return co_await dialPinnedAddress(ctx, clock, a, port, it->second);
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<ByteStream>>> dialPinned(const Context& ctx, Clock& clock, std::string_view network,
                                                                std::string_view address,
                                                                const std::string& expectedHost,
                                                                const PhysicalMap& physical,
                                                                const std::string& expectedPort,
                                                                const Addresses& addresses) {
  auto hp = splitHostPort(address);
  if (!hp || hp->first != expectedHost || hp->second != expectedPort || network != "tcp") {
    co_return Err::make(errUnexpectedDestination);
  }
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(expectedPort.data(), expectedPort.data() + expectedPort.size(), port);
  if (ec != std::errc() || end != expectedPort.data() + expectedPort.size() || port == 0) {
    co_return Err::make(errUnexpectedDestination);
  }
  // Named, not a temporary of the co_await expression: g++ 12 destroys such temporaries twice.
  AddressDial dial = [&clock, physical, port](const Context& c, IpAddr a) {
    return dialVia(c, clock, a, port, physical);
  };
  co_return co_await raceDial(ctx, addresses, std::move(dial));
}

std::string physicalTransportSignature(const std::map<IpAddr, Route>& endpointRoutes,
                                       const std::map<std::uint32_t, std::vector<std::string>>& interfaceAddresses) {
  std::vector<std::string> entries;
  for (const auto& [endpoint, route] : endpointRoutes) {
    std::vector<std::string> addrs;
    if (auto it = interfaceAddresses.find(route.Index); it != interfaceAddresses.end()) addrs = it->second;
    std::sort(addrs.begin(), addrs.end());
    std::string joined;
    for (const auto& a : addrs) joined += (joined.empty() ? "" : ",") + a;
    entries.push_back(endpoint.toString() + "/" + std::to_string(route.Index) + "/" + route.NextHop + "/" + joined);
  }
  std::sort(entries.begin(), entries.end());
  std::string text;
  for (const auto& e : entries) text += (text.empty() ? "" : ";") + e;
  const auto digest = crypto::sha256({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  return hexEncode(digest);
}

std::string windowsPhysicalSignature(const std::map<IpAddr, Route>& endpointRoutes) {
  std::map<std::uint32_t, std::vector<std::string>> lists;
  for (const auto& [endpoint, route] : endpointRoutes) {
    if (lists.contains(route.Index)) continue;
    auto facts = platform::interfaceIPv4(route.Index);
    std::vector<std::string> list;
    if (!facts || !*facts) {
      list = {"unavailable"};
    } else {
      for (const auto& p : **facts) list.push_back(p.toString());
    }
    lists[route.Index] = std::move(list);
  }
  return physicalTransportSignature(endpointRoutes, lists);
}

}  // namespace kv::desktop
