/*
 * Obtains a time-limited proxy credential, keeps it for reuse, and opens the TLS connections to
 * the proxies that accept it. Control enters at headers(), which under gate_ either reuses the
 * held credential or runs login(): a challenge is fetched, signed with the device key and
 * exchanged for a credential that accept() checks and stores. tlsDial() supplies the connector
 * that login itself uses by default, so both steps reach only the configured proxies. refused()
 * takes a proxy's 407 and expires the held credential, which makes the next headers() call log in
 * again. The stored user, password and expiry are shared by concurrent callers and are touched
 * only with gate_ held.
 */
#include "host/desktop/control/proxy_credentials.h"

#include <cmath>

#include "host/base/crypto.h"
#include "host/base/encoding.h"
#include "host/base/json.h"
#include "host/net/errors.h"
#include "host/net/url.h"
#include "host/trustedtime/tls_dial.h"

namespace kv::desktop {

namespace asio = boost::asio;

const ErrTag errProxyCredentialRejected{"proxy credential rejected"};
const ErrTag errInvalidProxyChallenge{"invalid proxy challenge"};
const ErrTag errInvalidProxyCredential{"invalid proxy credential"};
const ErrTag errUnexpectedTlsProxy{"unexpected TLS proxy"};
const ErrTag errProxyRedirectRejected{"redirect rejected"};

namespace {

constexpr std::size_t kSecretLength = 43;

// A plain TCP dial with its own limit, for callers that bring no dial function.
asio::awaitable<Result<std::unique_ptr<ByteStream>>> dialTcpLimited(Clock* clock, const Context& ctx,
                                                                    std::string host, std::uint16_t port) {
  // The limit covers the TCP connect alone and can only shorten what the caller's context allows.
  WithCancel limited = withTimeout(ctx, *clock, kProxyPlainDialLimit);
  auto r = co_await net::dialTcp(limited.ctx, std::move(host), port);
  limited.cancel();
  co_return r;
}

net::DialFn limitedTcpDial(Clock& clock) {
  // The returned function holds a bare pointer to the clock, so the clock must outlive it.
  return [c = &clock](const Context& ctx, std::string host, std::uint16_t port) {
    return dialTcpLimited(c, ctx, std::move(host), port);
  };
}

// One login step: a JSON object posted to the proxy, a JSON object back.
asio::awaitable<Result<Json>> exchange(net::Client& client, const Context& ctx, std::string url, OrderedJson body) {
  net::Request req;
  req.method = "POST";
  req.url = std::move(url);
  req.headers.add("Content-Type", "application/json");
  req.body = dumpJson(body);
  req.maxResponseBodyBytes = kMaxProxyLoginAnswer;
  auto r = co_await client.send(ctx, std::move(req));
  if (!r) {
    // An answer that outgrew the limit did arrive: the proxy refused in its own way.
    // An answer whose body is too long or broke off is a refused one, not an unreachable proxy.
    if (is(r.error(), net::errBodyTooLarge) || as<net::BodyReadFailed>(r.error())) {
      co_return Err::make(errProxyCredentialRejected);
    }
    // The transport's own error stays in the chain ("redirect rejected" among them).
    co_return r.error().wrap("proxy bootstrap unavailable");
  }
  // Only 200 counts as success; any other status, even another 2xx, is a rejection.
  if (r->status != 200 || r->body.size() > kMaxProxyLoginAnswer) co_return Err::make(errProxyCredentialRejected);
  auto j = parseJson(r->body, kMaxProxyLoginAnswer);
  // Malformed JSON and a non-object answer keep their own errors, so callers testing for the
  // rejected tag don't match them.
  if (!j) co_return j.error();
  if (!j->is_object()) co_return Err::make("proxy login answer: not a JSON object");
  co_return std::move(*j);
}

}  // namespace

// std::make_shared needs a constructor it can call; requiring an argument of this type, defined
// only here, keeps construction behind New() and its checks.
struct ControlProxyCredentials::Private {};

// Exact length and the unpadded URL-safe base64 alphabet. Since ':' is excluded, an accepted value
// can't shift the fields of the colon-separated text that login() signs or of the Basic pair.
bool proxySecret(std::string_view text) {
  if (text.size() != kSecretLength) return false;
  for (unsigned char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Fails early on a missing key, a proxy URL that isn't https or an unreadable CA. An empty proxy
// list passes, but then dialProxy() refuses every destination.
Result<std::shared_ptr<ControlProxyCredentials>> ControlProxyCredentials::New(ProxyCredentialOptions options) {
  if (options.publicKeyDer.empty() || !options.sign) return Err::make("proxy credentials: no device key");
  for (const auto& p : options.proxies) {
    auto u = net::parseUrl(p);
    if (!u || u->scheme != "https") return Err::make("proxy credentials: invalid proxy URL " + p);
  }
  auto roots = net::CertPool::fromPem(options.caPem);
  if (!roots) return roots.error().wrap("proxy credentials: pinned proxy CA");
  std::string pub = base64Encode(options.publicKeyDer);
  // The SHA-256 of the public key in hex is the user name accept() demands from the proxy, tying
  // an issued credential to this device.
  std::string id = hexEncode(crypto::sha256(options.publicKeyDer));
  return std::make_shared<ControlProxyCredentials>(std::move(options), *roots, std::move(pub), std::move(id), Private{});
}

ControlProxyCredentials::ControlProxyCredentials(ProxyCredentialOptions options,
                                                 std::shared_ptr<const net::CertPool> roots, std::string publicB64,
                                                 std::string id, const Private&)
    : options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : systemClock()),
      roots_(std::move(roots)),
      public_(std::move(publicB64)),
      id_(std::move(id)) {}

net::TlsDialFn ControlProxyCredentials::tlsDial(net::DialFn dial) {
  auto self = shared_from_this();
  net::DialFn plain = dial ? std::move(dial) : limitedTcpDial(clock_);
  // Capturing self keeps this object alive for as long as a transport holds the dial function.
  return [self, plain](const Context& ctx, std::string host, std::uint16_t port, const net::ClientTrace* trace) {
    return dialProxy(self, plain, ctx, std::move(host), port, trace);
  };
}

asio::awaitable<Result<std::unique_ptr<net::TlsStream>>> ControlProxyCredentials::dialProxy(
    std::shared_ptr<ControlProxyCredentials> self, net::DialFn plain, const Context& ctx, std::string host,
    std::uint16_t port, const net::ClientTrace* trace) {
  // Only the built-in proxies, on their port and by their IPv4 address: a tunnel elsewhere would
  // hand the device's credential to whoever answers there, whatever a configured URL says.
  bool known = false;
  auto ip = IpAddr::parse(host);
  // A host name fails here even if it is listed, because only an IPv4 literal parses. The port in
  // a configured URL is not compared; the dialled one must equal kControlProxyPort.
  if (port == kControlProxyPort && ip && ip->is4()) {
    for (const auto& p : self->options_.proxies) {
      auto u = net::parseUrl(p);
      known = known || (u && u->host == host);
    }
  }
  if (!known) co_return Err::make(errUnexpectedTlsProxy);
  net::TlsConfig cfg;
  cfg.roots = self->roots_;
  cfg.serverName = host;
  cfg.minVersion = net::TlsVersion::Tls12;
  cfg.alpn = {"http/1.1"};
  if (self->options_.trusted) {
    co_return co_await trustedtime::DialTLS(ctx, self->options_.trusted, host, port, std::move(cfg), plain, trace);
  }
  auto conn = co_await plain(ctx, host, port);
  if (!conn) co_return conn.error();
  // The handshake limit starts after the TCP connect, so a slow connect doesn't use it up; ctx
  // still bounds both.
  WithCancel limited = withTimeout(ctx, self->clock_, trustedtime::kTlsHandshakeLimit);
  auto tls = co_await net::tlsClient(limited.ctx, std::move(*conn), std::move(cfg), host);
  limited.cancel();
  co_return tls;
}

// Call with gate_ held. For user "ab" and password "cd" the result is "Basic YWI6Y2Q=".
std::string ControlProxyCredentials::currentHeaderLocked() const {
  const std::string pair = user_ + ":" + password_;
  return "Basic " + base64Encode(asBytes(pair));
}

asio::awaitable<Result<net::Headers>> ControlProxyCredentials::headers(const Context& ctx, std::string proxyUrl,
                                                                       net::DialFn dial) {
  // One limit spans both the wait for gate_ and the login. Callers arriving during a login queue
  // at the gate and then find the fresh credential instead of starting their own.
  WithCancel limited = withTimeout(ctx, clock_, kProxyLoginLimit);
  const Context& lctx = limited.ctx;
  if (Err e = co_await gate_.lock(lctx)) {
    limited.cancel();
    co_return e;
  }
  Result<net::Headers> out = Err::make(errCanceled);
  if (lctx.done()) {
    out = lctx.err();
  } else {
    Err e;
    // Renews when nothing is held or less than kProxyRenewBefore remains; exactly that much is
    // still reused. A failed renewal is reported to the caller and leaves the stored values
    // unchanged.
    if (!until_ || *until_ - clock_.now() < kProxyRenewBefore) e = co_await login(lctx, proxyUrl, dial);
    if (e) {
      out = e;
    } else {
      out = net::Headers{{"Proxy-Authorization", currentHeaderLocked()}};
    }
  }
  // Every path after the lock must reach this line; an early co_return above would leave the gate
  // locked for all later callers.
  gate_.unlock();
  limited.cancel();
  co_return out;
}

asio::awaitable<Err> ControlProxyCredentials::login(const Context& ctx, const std::string& proxyUrl,
                                                    const net::DialFn& dial) {
  std::shared_ptr<net::RoundTripper> transport = options_.loginTransport;
  if (!transport) {
    net::TransportSettings s;
    s.clock = &clock_;
    s.tlsDial = tlsDial(dial);
    s.keepAlive = false;
    s.maxBodyBytes = kMaxProxyLoginAnswer;
    transport = std::make_shared<net::Transport>(std::move(s));
  }
  // Closes idle connections on every exit, including the error returns, and also on a transport
  // supplied through the options.
  struct CloseIdle {
    std::shared_ptr<net::RoundTripper> t;
    ~CloseIdle() { t->closeIdleConnections(); }
  } closeIdle{transport};
  net::ClientOptions copts;
  // Following a redirect could carry the signed proof to another address.
  copts.redirect = net::refuseRedirects(errProxyRedirectRejected);
  // The caller's context already carries the login's 6 s limit; the client's own limit would
  // report every transport error as its deadline.
  copts.clock = &clock_;
  net::Client client(transport, std::move(copts));
  // Taken before the first request, so time spent on the login counts against the credential's
  // lifetime.
  const MonoTime start = clock_.now();

  OrderedJson ask;
  ask["publicKey"] = public_;
  auto challenged = co_await exchange(client, ctx, proxyUrl + "/v1/proxy/challenge", std::move(ask));
  if (!challenged) co_return challenged.error();
  const std::string challenge = stringOr(*challenged, "challenge");
  // Checked before signing, so the device key never signs free-form text chosen by the other end.
  if (!proxySecret(challenge)) co_return Err::make(errInvalidProxyChallenge);

  // The signed text holds the base64 form of the public key, the same string that is posted, not
  // its DER bytes.
  auto signature = options_.sign(options_.label + options_.origin + ":" + challenge + ":" + public_);
  if (!signature) co_return signature.error();
  OrderedJson prove;
  prove["publicKey"] = public_;
  prove["challenge"] = challenge;
  prove["signature"] = *signature;
  auto issued = co_await exchange(client, ctx, proxyUrl + "/v1/proxy/credential", std::move(prove));
  if (!issued) co_return issued.error();
  if (ctx.done()) co_return ctx.err();

  co_return accept(*issued, start);
}

Err ControlProxyCredentials::accept(const Json& issued, MonoTime loginStart) {
  const std::string user = stringOr(issued, "username");
  const std::string password = stringOr(issued, "password");
  double seconds = 0;
  if (auto it = issued.find("expiresIn"); it != issued.end() && it->is_number()) seconds = it->get<double>();
  // The negated comparisons also reject NaN, and the range check must precede the integer cast
  // below. A missing or non-numeric expiresIn stays 0 and meets the same check.
  if (user != id_ || !proxySecret(password) || !(seconds >= kMinProxyCredentialSeconds) ||
      !(seconds <= kMaxProxyCredentialSeconds)) {
    return Err::make(errInvalidProxyCredential);
  }
  // Stored only after all checks pass, so a bad answer leaves the previous credential whole.
  user_ = user;
  password_ = password;
  // A fraction is dropped, so 90.7 counts as 90. If such a lifetime is accepted and the login took
  // 4 s, 86 s remain.
  until_ = loginStart + std::chrono::seconds(static_cast<std::int64_t>(std::floor(seconds)));
  return Err();
}

asio::awaitable<Err> ControlProxyCredentials::refused(const Context& ctx, const net::ProxyConnectAnswer& answer) {
  if (answer.status != 407) co_return Err();
  if (Err e = co_await gate_.lock(ctx)) co_return e;
  // A refusal of an older credential says nothing about the one held now.
  auto sent = answer.requestHeaders.get("Proxy-Authorization");
  // Clearing the expiry is enough, since headers() logs in whenever it is empty. Several refusals
  // of one credential therefore cause a single new login.
  if (until_ && sent && *sent == currentHeaderLocked()) until_.reset();
  gate_.unlock();
  co_return Err();
}

}  // namespace kv::desktop
