#include "host/bootstrapdns/resolver.h"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <cctype>

#include "host/base/encoding.h"
#include "host/base/sync.h"
#include "host/net/errors.h"
#include "host/net/url.h"

namespace asio = boost::asio;

namespace kv::bootstrapdns {

const ErrTag errResolutionUnavailable{"gateway resolution unavailable"};

namespace {

// A process-wide counting limit; a slot is a token in the channel.
class Slots {
 public:
  explicit Slots(std::size_t n) : tokens_(n) {
    for (std::size_t i = 0; i < n; ++i) tokens_.trySend(true);
  }
  asio::awaitable<Err> take(const Context& ctx) {
    auto t = co_await tokens_.receive(ctx);
    co_return t ? Err() : t.error();
  }
  void give() { tokens_.trySend(true); }

 private:
  Channel<bool> tokens_;
};

// One lookup task's outcome.
struct Reply {
  Addresses addresses;
  Err err;
};

using Replies = Channel<Reply>;

std::vector<std::uint16_t> typesFor(std::string_view network) {
  if (network == "ip4") return {kTypeA};
  if (network == "ip6") return {kTypeAAAA};
  return {kTypeA, kTypeAAAA};
}

// The addresses a reply contributes: unmapped, valid, distinct, of the asked family, at most 4.
Addresses usable(const Addresses& in, std::string_view network) {
  Addresses out;
  for (const IpAddr& raw : in) {
    const IpAddr a = raw.unmap();
    if (!a.valid() || std::find(out.begin(), out.end(), a) != out.end()) continue;
    if ((network == "ip4" && !a.is4()) || (network == "ip6" && a.is4())) continue;
    out.push_back(a);
    if (out.size() == kMaxResultAddresses) break;
  }
  return out;
}

asio::awaitable<void> systemTask(Context ctx, SystemLookup lookup, std::shared_ptr<Replies> out) {
  auto r = co_await lookup(ctx);
  out->trySend(r ? Reply{std::move(*r), {}} : Reply{{}, r.error()});
}

}  // namespace

struct Resolver::Impl {
  explicit Impl(ResolverOptions o) : options(std::move(o)), clock(options.clock ? *options.clock : systemClock()) {
    net::TransportSettings ts;
    ts.clock = &clock;
    // The endpoints are IP literals: no name is looked up to reach them.
    ts.dial = net::tcpDialer();
    ts.tls.minVersion = net::TlsVersion::Tls12;
    ts.tls.roots = options.roots;
    // A fresh connection per query: a kept connection would outlive the race that opened it.
    ts.keepAlive = false;
    ts.tlsHandshakeTimeout = kDohHandshakeLimit;
    ts.maxBodyBytes = kMaxBodyBytes;
    net::ClientOptions co;
    co.redirect = net::refuseRedirects(errDohRedirect);
    co.clock = &clock;
    client = std::make_shared<net::Client>(std::make_shared<net::Transport>(std::move(ts)), std::move(co));
    if (!options.system) options.system = net::lookupIp;
  }

  Slots& groupOf(const Source& s) { return s.Provider == options.smallGroupProvider ? small : general; }

  ResolverOptions options;
  Clock& clock;
  Slots general{kGeneralGroupSlots};
  Slots small{kSmallGroupSlots};
  std::shared_ptr<net::Client> client;
};

namespace {

asio::awaitable<void> dohTask(Context ctx, std::shared_ptr<Resolver::Impl> impl, Source source, std::uint16_t type,
                              DohLookup lookup, std::shared_ptr<Replies> out) {
  if (source.Delay > Duration::zero()) {
    if (Err e = co_await sleepFor(ctx, impl->clock, source.Delay)) {
      out->trySend({{}, e});
      co_return;
    }
  }
  Slots& group = impl->groupOf(source);
  if (Err e = co_await group.take(ctx)) {
    out->trySend({{}, e});
    co_return;
  }
  if (ctx.done()) {
    group.give();
    out->trySend({{}, ctx.err()});
    co_return;
  }
  auto r = co_await lookup(ctx, source, type);
  group.give();
  out->trySend(r ? Reply{std::move(*r), {}} : Reply{{}, r.error()});
}

}  // namespace

Resolver::Resolver(ResolverOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}
Resolver::~Resolver() = default;

Clock& Resolver::clock() const { return impl_->clock; }
const std::vector<Source>& Resolver::sources() const { return impl_->options.sources; }

asio::awaitable<Result<Addresses>> Resolver::Resolve(const Context& ctx, std::string host, std::string network) {
  auto impl = impl_;
  SystemLookup system = [impl, host, network](const Context& c) { return impl->options.system(c, host, network); };
  DohLookup doh = [impl, host](const Context& c, const Source& s, std::uint16_t type) {
    return bootstrapdns::Query(c, *impl->client, s, host, type);
  };
  co_return co_await ResolveWith(ctx, std::move(host), std::move(network), std::move(system), std::move(doh));
}

asio::awaitable<Result<Addresses>> Resolver::Query(const Context& ctx, Source source, std::string host,
                                                   std::uint16_t type) {
  auto impl = impl_;
  co_return co_await bootstrapdns::Query(ctx, *impl->client, std::move(source), std::move(host), type);
}

asio::awaitable<Result<Addresses>> Resolver::ResolveWith(const Context& ctx, std::string host, std::string network,
                                                         SystemLookup system, DohLookup doh) {
  auto impl = impl_;
  if (ctx.done()) co_return ctx.err();
  WithCancel race = withTimeout(ctx, impl->clock, kRaceLimit);
  if (!Eligible(host)) {
    auto r = co_await system(race.ctx);
    const bool ended = race.ctx.done();
    race.cancel();
    if (ended) co_return ctx.done() ? ctx.err() : race.ctx.err();
    co_return r;
  }

  const auto types = typesFor(network);
  const auto& sources = impl->options.sources;
  // Room for every task's reply: no task waits to deliver, and reading may stop early.
  auto replies = std::make_shared<Replies>(1 + sources.size() * types.size());
  auto ex = co_await asio::this_coro::executor;
  std::size_t started = 0;
  spawn(ex, systemTask(race.ctx, system, replies));
  ++started;
  for (const Source& s : sources) {
    for (std::uint16_t t : types) {
      spawn(ex, dohTask(race.ctx, impl, s, t, doh, replies));
      ++started;
    }
  }

  Err last;
  std::optional<Addresses> winner;
  std::size_t received = 0;
  while (received < started) {
    auto r = co_await replies->receive(race.ctx);
    if (!r) {
      last = race.ctx.err();
      break;
    }
    ++received;
    if (race.ctx.done()) {
      last = race.ctx.err();
      break;
    }
    if (r->err) {
      last = r->err;
      continue;
    }
    Addresses taken = usable(r->addresses, network);
    if (!taken.empty()) {
      winner = std::move(taken);
      break;
    }
  }
  race.cancel();
  // Every task ends promptly once the race context has; a resolution never leaves one behind.
  const Context background;
  while (received < started) {
    auto drained = co_await replies->receive(background);
    (void)drained;
    ++received;
  }
  if (ctx.done()) co_return ctx.err();
  if (winner) co_return std::move(*winner);
  if (last) co_return last;
  co_return Err::make(errResolutionUnavailable);
}

asio::awaitable<Result<Addresses>> Query(const Context& ctx, net::Client& client, Source source, std::string host,
                                         std::uint16_t type) {
  const auto sep = source.Endpoint.find("://");
  std::string scheme = source.Endpoint.substr(0, sep == std::string::npos ? 0 : sep);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme != "https") co_return Err::make(errDohRequiresHttps);
  auto url = net::parseUrl(source.Endpoint);
  if (!url) co_return url.error();

  net::Request req;
  req.maxResponseBodyBytes = kMaxBodyBytes;
  DnsQuery question;
  if (source.Wire) {
    auto q = Question(host, type);
    if (!q) co_return q.error();
    question = std::move(*q);
    req.method = "POST";
    req.url = url->text();
    req.headers.add("Content-Type", "application/dns-message");
    req.headers.add("Accept", "application/dns-message");
    req.body.assign(question.message.begin(), question.message.end());
  } else {
    url->target = url->target.substr(0, url->target.find('?')) + "?name=" + queryEscape(host) +
                  "&type=" + std::to_string(type);
    req.method = "GET";
    req.url = url->text();
    req.headers.add("Accept", "application/dns-json");
  }

  auto resp = co_await client.send(ctx, std::move(req));
  if (!resp) {
    // The status arrived before the body failed (too long, or cut off): it is judged first.
    if (const auto* big = as<net::BodyTooLarge>(resp.error())) {
      co_return Err::make(big->status == 200 ? errDohBodyBound : errDohHttpStatus);
    }
    if (const auto* cut = as<net::BodyReadFailed>(resp.error())) {
      co_return Err::make(cut->status == 200 ? errDohBodyBound : errDohHttpStatus);
    }
    co_return resp.error();
  }
  if (resp->status != 200) co_return Err::make(errDohHttpStatus);
  if (resp->body.size() > kMaxBodyBytes) co_return Err::make(errDohBodyBound);
  if (!source.Wire) co_return ParseJson(resp->body, host, type);
  if (resp->headers.get("Content-Type").value_or("").rfind("application/dns-message", 0) != 0) {
    co_return Err::make(errDohMediaType);
  }
  co_return ParseWire(asBytes(resp->body), host, type, question.id);
}

}  // namespace kv::bootstrapdns
