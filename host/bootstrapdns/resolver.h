#pragma once
// Bootstrap name resolution: the system resolver raced against DNS-over-HTTPS sources reached by
// address, so that the service's names resolve where the machine's DNS is broken, slow or
// filtered. The first reply that yields a usable address wins.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/base/clock.h"
#include "host/base/context.h"
#include "host/base/ip.h"
#include "host/base/result.h"
#include "host/base/stream.h"
#include "host/bootstrapdns/answer.h"
#include "host/net/dial.h"
#include "host/net/http.h"
#include "host/net/tls.h"

namespace kv::bootstrapdns {

// One DNS-over-HTTPS resolver.
struct Source {
  std::string Provider;  // lower-case operator label; selects the concurrency group
  std::string Endpoint;  // "https://<IP literal>[:port]/dns-query"
  bool Wire = false;     // RFC 8484 wire format by POST; false: the JSON form by GET
  Duration Delay{0};     // how long after the race starts the source sends its queries
};

using Addresses = std::vector<IpAddr>;

inline constexpr Duration kRaceLimit = std::chrono::seconds(6);
inline constexpr std::size_t kGeneralGroupSlots = 6;  // DoH queries in flight, every source but one
inline constexpr std::size_t kSmallGroupSlots = 2;    // for the source of the small group's provider
inline constexpr Duration kDohHandshakeLimit = std::chrono::seconds(5);

extern const ErrTag errResolutionUnavailable;  // "gateway resolution unavailable"

// The race's two kinds of lookup task, as ResolveWith takes them.
using SystemLookup = std::function<boost::asio::awaitable<Result<Addresses>>(const Context& ctx)>;
using DohLookup = std::function<boost::asio::awaitable<Result<Addresses>>(const Context& ctx, const Source& source,
                                                                         std::uint16_t type)>;
// The operating system's resolver: (context, host, network "ip", "ip4" or "ip6").
using SystemResolver =
    std::function<boost::asio::awaitable<Result<Addresses>>(const Context& ctx, std::string host, std::string network)>;

struct ResolverOptions {
  std::vector<Source> sources;     // in the order the race starts their queries
  std::string smallGroupProvider;  // the provider label whose queries use the small group
  Clock* clock = nullptr;          // null: systemClock(); delays and the race's deadline read it
  // Trust roots of the DoH sources' certificates; null: the system's store. Their validity is
  // judged by the device clock: the sources must answer before trusted time exists.
  std::shared_ptr<const net::CertPool> roots;
  SystemResolver system;  // null: net::lookupIp
};

// One per process: its concurrency groups limit the DoH queries of every resolution at once.
class Resolver {
 public:
  explicit Resolver(ResolverOptions options);
  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // Addresses of `host` for network "ip" (both families), "ip4" or "ip6": at most four, of one
  // reply. IP literals and local names go to the system resolver alone and come back unfiltered.
  boost::asio::awaitable<Result<Addresses>> Resolve(const Context& ctx, std::string host, std::string network);

  // The race with the two lookups supplied by the caller.
  boost::asio::awaitable<Result<Addresses>> ResolveWith(const Context& ctx, std::string host, std::string network,
                                                        SystemLookup system, DohLookup doh);

  // One DNS-over-HTTPS exchange over the resolver's own client.
  boost::asio::awaitable<Result<Addresses>> Query(const Context& ctx, Source source, std::string host,
                                                  std::uint16_t type);

  // A TCP connection to "host:port" with both address families raced (DialFamilies over Resolve).
  // `network` is "tcp", "tcp4" or "tcp6".
  boost::asio::awaitable<Result<std::unique_ptr<ByteStream>>> DialContext(const Context& ctx, std::string network,
                                                                          std::string address);
  // DialContext with network "tcp", in the shape transports take. The resolver must outlive it.
  net::DialFn dialer();

  Clock& clock() const;
  const std::vector<Source>& sources() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// One DNS-over-HTTPS exchange for `host` and record type `type` with `source`, over `client`.
boost::asio::awaitable<Result<Addresses>> Query(const Context& ctx, net::Client& client, Source source,
                                                std::string host, std::uint16_t type);

}  // namespace kv::bootstrapdns
