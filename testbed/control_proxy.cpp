#include "testbed/control_proxy.h"
#include "testbed/control/device_key.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstring>

#include "host/base/crypto.h"
#include "host/base/encoding.h"
#include "host/base/json.h"
#include "host/base/sync.h"
#include "host/net/dial.h"
#include "host/net/tls.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace kv::testbed {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

constexpr std::size_t kMaxLoginBody = 4096;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// An accepted connection as a byte stream. Its own (rather than the network layer's listener)
// because the request log names the client's address. Every socket operation runs on the
// socket's strand, so that a tunnel's two directions may read and write at once.
class AcceptedStream final : public ByteStream {
 public:
  using Strand = asio::strand<asio::any_io_executor>;
  AcceptedStream(Strand strand, tcp::socket sock)
      : st_(std::make_shared<State>(std::move(strand), std::move(sock))) {}
  ~AcceptedStream() override { close(); }

  asio::awaitable<Result<std::size_t>> readSome(const Context& ctx, MutableBytes buf) override {
    if (ctx.done()) co_return ctx.err();
    auto st = st_;
    ScopedHook hook(ctx, [st] { shut(st); });
    auto op = [st, buf]() -> asio::awaitable<std::tuple<error_code, std::size_t>> {
      co_return co_await st->sock.async_read_some(asio::buffer(buf.data(), buf.size()), kTuple);
    };
    auto [ec, n] = co_await asio::co_spawn(st->strand, std::move(op), asio::use_awaitable);
    if (ctx.done()) co_return ctx.err();
    if (ec == asio::error::eof) co_return Err::make(errEOF);
    if (ec && n == 0) co_return Err::fromCode(ec, "read");
    co_return n;
  }

  asio::awaitable<Err> write(const Context& ctx, std::span<const Bytes> buffers) override {
    if (ctx.done()) co_return ctx.err();
    auto st = st_;
    std::vector<asio::const_buffer> bufs;
    for (const auto& b : buffers) bufs.emplace_back(b.data(), b.size());
    ScopedHook hook(ctx, [st] { shut(st); });
    auto op = [st, bufs = std::move(bufs)]() -> asio::awaitable<std::tuple<error_code, std::size_t>> {
      co_return co_await asio::async_write(st->sock, bufs, kTuple);
    };
    auto [ec, n] = co_await asio::co_spawn(st->strand, std::move(op), asio::use_awaitable);
    if (ctx.done()) co_return ctx.err();
    if (ec) co_return Err::fromCode(ec, "write");
    co_return Err();
  }

  void close() override { shut(st_); }

 private:
  struct State {
    State(Strand s, tcp::socket k) : strand(std::move(s)), sock(std::move(k)) {}
    Strand strand;
    tcp::socket sock;
    std::atomic<bool> closed{false};
  };
  static void shut(const std::shared_ptr<State>& st) {
    if (st->closed.exchange(true)) return;
    asio::post(st->strand, [st] {
      error_code ignored;
      st->sock.shutdown(tcp::socket::shutdown_both, ignored);
      st->sock.close(ignored);
    });
  }
  std::shared_ptr<State> st_;
};

std::string endpointText(const tcp::endpoint& ep) {
  return net::joinHostPort(ep.address().to_string(), ep.port());
}

std::string randomToken() {
  std::array<std::uint8_t, 32> b{};
  (void)crypto::randomBytes(b);
  return base64Encode(b, Base64::UrlRaw);
}

Result<Json> loginBody(const HttpRequest& req) {
  if (req.method != "POST") return Err::make("method");
  return parseJson(req.body, kMaxLoginBody);
}

std::string reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 407: return "Proxy Authentication Required";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// The request head: "METHOD target HTTP/1.x" and its fields. False for anything else.
bool parseHead(std::string_view head, HttpRequest& req) {
  std::size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  std::size_t a = line.find(' ');
  std::size_t b = a == std::string_view::npos ? a : line.find(' ', a + 1);
  if (b == std::string_view::npos || line.substr(b + 1).substr(0, 7) != "HTTP/1.") return false;
  req.method = std::string(line.substr(0, a));
  std::string_view target = line.substr(a + 1, b - a - 1);
  if (req.method == "CONNECT") {
    req.path = std::string(target);
  } else {
    std::size_t q = target.find('?');
    req.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
  }
  std::string_view rest = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
  while (!rest.empty()) {
    std::size_t end = rest.find("\r\n");
    std::string_view field = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    if (field.empty()) continue;
    std::size_t colon = field.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    req.headers.emplace_back(lower(std::string(field.substr(0, colon))), trim(field.substr(colon + 1)));
  }
  return true;
}

std::string responseHead(const HttpResponse& r) {
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + reasonPhrase(r.status) + "\r\n";
  for (const auto& [k, v] : r.headers) {
    if (k == "content-length" || k == "connection") continue;
    out += k + ": " + v + "\r\n";
  }
  return out;
}

asio::awaitable<Err> writeAll(ByteStream& s, const Context& ctx, std::string_view text) {
  co_return co_await s.write(ctx, asBytes(text));
}

// Copies until either side ends.
asio::awaitable<void> pump(std::shared_ptr<ByteStream> from, std::shared_ptr<ByteStream> to, Context ctx,
                           std::shared_ptr<Event> done) {
  std::vector<std::uint8_t> buf(16 * 1024);
  for (;;) {
    auto n = co_await from->readSome(ctx, buf);
    if (!n) break;
    if (Err e = co_await to->write(ctx, Bytes(buf.data(), *n))) break;
  }
  from->close();
  to->close();
  done->set();
}

class ProxyServer final : public HttpServer, public std::enable_shared_from_this<ProxyServer> {
 public:
  ProxyServer(asio::any_io_executor ex, Clock& clock, ListenSpec terms, Handler handler, RejectFn onReject,
              TunnelTargetFn tunnelTarget)
      : ex_(std::move(ex)),
        strand_(asio::make_strand(ex_)),
        acceptor_(strand_),
        clock_(clock),
        spec_(std::move(terms)),
        handler_(std::move(handler)),
        onReject_(std::move(onReject)),
        tunnelTarget_(std::move(tunnelTarget)),
        tls_(spec_.tls),
        root_(withCancel(Context())) {}

  Err open() {
    error_code ec;
    auto ip = asio::ip::make_address(spec_.address, ec);
    if (ec) return Err::fromCode(ec, "listen address " + spec_.address);
    tcp::endpoint ep(ip, spec_.port);
    acceptor_.open(ep.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec && ip.is_v6()) acceptor_.set_option(asio::ip::v6_only(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Err::fromCode(ec, "listen on " + net::joinHostPort(spec_.address, spec_.port));
    port_ = acceptor_.local_endpoint(ec).port();
    started();
    // On the acceptor's strand, where stop() closes it.
    asio::co_spawn(strand_, acceptLoop(shared_from_this()), [](std::exception_ptr e) {
      if (e) std::abort();
    });
    return Err();
  }

  const std::string& target() const override { return spec_.target; }
  std::string address() const override { return spec_.address; }
  std::uint16_t port() const override { return port_; }

  Err setIdentity(std::shared_ptr<const TlsIdentity> tls) override {
    if (!tls) return Err::make("tls identity: none given");
    std::lock_guard lock(mu_);
    tls_ = std::move(tls);
    return Err();
  }

  void stop(std::chrono::steady_clock::duration deadline) override {
    root_.cancel();
    asio::post(strand_, [self = shared_from_this()] {
      error_code ignored;
      self->acceptor_.close(ignored);
    });
    std::unique_lock lock(mu_);
    idle_.wait_for(lock, deadline, [&] { return tasks_ == 0; });
  }

 private:
  void started() {
    std::lock_guard lock(mu_);
    ++tasks_;
  }
  struct Ended {
    ProxyServer* s;
    ~Ended() {
      std::lock_guard lock(s->mu_);
      if (--s->tasks_ == 0) s->idle_.notify_all();
    }
  };

  std::string local() const { return net::joinHostPort(spec_.address, port_); }

  static asio::awaitable<void> acceptLoop(std::shared_ptr<ProxyServer> self) {
    Ended ended{self.get()};
    while (!self->root_.ctx.done()) {
      auto strand = asio::make_strand(self->ex_);
      auto [ec, sock] = co_await self->acceptor_.async_accept(strand, kTuple);
      if (self->root_.ctx.done()) break;
      if (ec) continue;  // a client that left before accept
      error_code ignored;
      std::string remote = endpointText(sock.remote_endpoint(ignored));
      sock.set_option(tcp::no_delay(true), ignored);
      self->started();
      spawn(self->ex_, serve(self, std::make_unique<AcceptedStream>(strand, std::move(sock)), std::move(remote)));
    }
  }

  static asio::awaitable<void> serve(std::shared_ptr<ProxyServer> self, std::unique_ptr<ByteStream> raw,
                                     std::string remote) {
    Ended ended{self.get()};
    WithCancel conn = withCancel(self->root_.ctx);
    std::shared_ptr<ByteStream> s;
    std::shared_ptr<const TlsIdentity> tls;
    {
      std::lock_guard lock(self->mu_);
      tls = self->tls_;
    }
    if (tls) {
      net::TlsServerConfig cfg;
      cfg.certificate = tls->chainPem;
      cfg.privateKey = tls->keyPem;
      cfg.alpn = {"http/1.1"};
      WithCancel hs = withTimeout(conn.ctx, self->clock_, kHandshakeLimit);
      auto t = co_await net::tlsServer(hs.ctx, std::move(raw), std::move(cfg));
      hs.cancel();
      if (!t) {
        self->onReject_(self->spec_.target, self->local(), remote, "tls: " + t.error().message());
        conn.cancel();
        co_return;
      }
      s = std::move(*t);
    } else {
      s = std::move(raw);
    }
    co_await self->exchange(s, remote, conn.ctx);
    s->close();
    conn.cancel();
  }

  // One request on the connection, then the connection ends (or becomes a tunnel).
  asio::awaitable<void> exchange(std::shared_ptr<ByteStream> s, std::string remote, const Context& ctx) {
    WithCancel idle = withTimeout(ctx, clock_, kIdleLimit);
    std::string data;
    std::size_t headEnd = std::string::npos;
    std::array<std::uint8_t, 4096> buf{};
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
      if (data.size() > kMaxHeaderBytes) break;
      auto n = co_await s->readSome(idle.ctx, buf);
      if (!n) break;
      data.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    HttpRequest req;
    req.target = spec_.target;
    req.local = local();
    req.remote = remote;
    const bool tooLong = headEnd == std::string::npos ? data.size() > kMaxHeaderBytes : headEnd > kMaxHeaderBytes;
    if (tooLong || headEnd == std::string::npos ||
        !parseHead(std::string_view(data).substr(0, headEnd + 2), req)) {
      idle.cancel();
      if (data.empty()) co_return;
      onReject_(spec_.target, req.local, remote, tooLong ? "header too large" : "unparsable request");
      const int status = tooLong ? 431 : 400;
      co_await refuse(*s, ctx, status);
      co_return;
    }
    std::size_t length = 0;
    if (std::string cl = req.header("content-length"); !cl.empty()) {
      length = static_cast<std::size_t>(std::strtoull(cl.c_str(), nullptr, 10));
    }
    if (!req.header("transfer-encoding").empty() || length > spec_.maxBodyBytes) {
      idle.cancel();
      onReject_(spec_.target, req.local, remote, "body refused");
      co_await refuse(*s, ctx, 413);
      co_return;
    }
    req.body = data.substr(headEnd + 4);
    while (req.body.size() < length) {
      auto n = co_await s->readSome(idle.ctx, buf);
      if (!n) {
        idle.cancel();
        co_return;
      }
      req.body.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    req.body.resize(length);
    idle.cancel();

    Reply reply = co_await handler_(req, ctx);
    if (reply.action != Reply::Action::Respond) co_return;
    std::shared_ptr<ByteStream> upstream;
    if (req.method == "CONNECT" && reply.response.status == 200) {
      auto where = parseAuthority(req.path);
      auto to = where ? tunnelTarget_(where->address, where->port) : std::nullopt;
      if (to) {
        WithCancel dial = withTimeout(ctx, clock_, kHandshakeLimit);
        auto up = co_await net::dialTcp(dial.ctx, to->address, to->port);
        dial.cancel();
        if (up) upstream = std::move(*up);
      }
      if (!upstream) reply.response = HttpResponse::error(502, "tunnel_unavailable");
    }
    WithCancel write = withTimeout(ctx, clock_, kWriteLimit);
    std::string head = responseHead(reply.response);
    if (upstream) {
      head += "\r\n";  // a tunnel's answer has no body and leaves the connection open
    } else {
      head += "content-length: " + std::to_string(reply.response.body.size()) + "\r\nconnection: close\r\n\r\n" +
              reply.response.body;
    }
    Err e = co_await writeAll(*s, write.ctx, head);
    write.cancel();
    if (e || !upstream) co_return;

    auto done = std::make_shared<Event>();
    spawn(ex_, pump(upstream, s, ctx, done));
    auto other = std::make_shared<Event>();
    co_await pump(s, upstream, ctx, other);
    Err waited = co_await done->wait(Context());
    (void)waited;
  }

  asio::awaitable<void> refuse(ByteStream& s, const Context& ctx, int status) {
    WithCancel write = withTimeout(ctx, clock_, kWriteLimit);
    HttpResponse r = HttpResponse::error(status, "bad_request");
    Err e = co_await writeAll(s, write.ctx, responseHead(r) + "content-length: " + std::to_string(r.body.size()) +
                                                 "\r\nconnection: close\r\n\r\n" + r.body);
    write.cancel();
    (void)e;
  }

  asio::any_io_executor ex_;
  asio::strand<asio::any_io_executor> strand_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  Clock& clock_;
  const ListenSpec spec_;
  Handler handler_;
  RejectFn onReject_;
  TunnelTargetFn tunnelTarget_;

  std::mutex mu_;
  std::shared_ptr<const TlsIdentity> tls_;
  int tasks_ = 0;
  std::condition_variable idle_;
  WithCancel root_;
};

}  // namespace

std::optional<TunnelTarget> parseAuthority(std::string_view authority) {
  std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == authority.size()) return std::nullopt;
  std::string host(authority.substr(0, colon));
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned long port = 0;
  for (char c : authority.substr(colon + 1)) {
    if (c < '0' || c > '9' || port > 65535) return std::nullopt;
    port = port * 10 + static_cast<unsigned long>(c - '0');
  }
  if (port == 0 || port > 65535) return std::nullopt;
  return TunnelTarget{host, static_cast<std::uint16_t>(port)};
}

ControlProxyService::ControlProxyService(ControlProxyOptions options)
    : opts_(std::move(options)), clock_(opts_.clock ? *opts_.clock : systemClock()) {}

std::optional<HttpResponse> ControlProxyService::reply(const HttpRequest& req) {
  if (req.target.rfind("proxy-", 0) != 0) return std::nullopt;
  if (req.method == "CONNECT") return connect(req);
  if (req.path == "/v1/proxy/challenge") return challenge(req);
  if (req.path == "/v1/proxy/credential") return credential(req);
  return std::nullopt;
}

HttpResponse ControlProxyService::challenge(const HttpRequest& req) {
  auto body = loginBody(req);
  if (!body) return HttpResponse::error(req.method == "POST" ? 400 : 405, "invalid_request");
  const std::string pub = stringOr(*body, "publicKey");
  if (!devicePublicKey(pub)) return HttpResponse::error(400, "invalid_public_key");
  const std::string c = randomToken();
  {
    std::lock_guard lock(mu_);
    const MonoTime now = clock_.now();
    std::erase_if(challenges_, [now](const auto& kv) { return kv.second.second <= now; });
    challenges_[c] = {pub, now + kProxyChallengeLifetime};
  }
  OrderedJson j;
  j["challenge"] = c;
  return HttpResponse::json(200, j);
}

HttpResponse ControlProxyService::credential(const HttpRequest& req) {
  auto body = loginBody(req);
  if (!body) return HttpResponse::error(req.method == "POST" ? 400 : 405, "invalid_request");
  const std::string pub = stringOr(*body, "publicKey");
  const std::string c = stringOr(*body, "challenge");
  auto key = devicePublicKey(pub);
  if (!key) return HttpResponse::error(400, "invalid_public_key");
  {
    // Single use: a challenge is gone once presented, whatever the outcome.
    std::lock_guard lock(mu_);
    auto it = challenges_.find(c);
    const bool ok = it != challenges_.end() && it->second.first == pub && it->second.second > clock_.now();
    if (it != challenges_.end()) challenges_.erase(it);
    if (!ok) return HttpResponse::error(401, "invalid_challenge");
  }
  const std::string text = opts_.loginLabel + opts_.origin + ":" + c + ":" + pub;
  if (!verifyDeviceSignature(key.get(), text, stringOr(*body, "signature"))) return HttpResponse::error(401, "invalid_signature");

  auto der = base64Decode(pub);
  const std::string user = hexEncode(crypto::sha256(*der));
  const std::string password = randomToken();
  const std::string pair = user + ":" + password;
  {
    std::lock_guard lock(mu_);
    const MonoTime now = clock_.now();
    std::erase_if(issued_, [now](const auto& kv) { return kv.second.expires <= now; });
    issued_["Basic " + base64Encode(asBytes(pair))] =
        Issued{user, clock_.now() + std::chrono::seconds(kProxyCredentialSeconds)};
  }
  OrderedJson j;
  j["username"] = user;
  j["password"] = password;
  j["expiresIn"] = kProxyCredentialSeconds;
  return HttpResponse::json(200, j);
}

HttpResponse ControlProxyService::connect(const HttpRequest& req) {
  bool admitted = false;
  {
    std::lock_guard lock(mu_);
    auto it = issued_.find(req.header("proxy-authorization"));
    admitted = it != issued_.end() && it->second.expires > clock_.now();
  }
  if (!admitted) {
    HttpResponse r = HttpResponse::error(407, "proxy_authentication_required");
    r.setHeader("proxy-authenticate", "Basic realm=\"kestrova-control\"");
    return r;
  }
  auto where = parseAuthority(req.path);
  if (!where || !opts_.tunnelTarget || !opts_.tunnelTarget(where->address, where->port)) {
    return HttpResponse::error(403, "tunnel_refused");
  }
  return HttpResponse{};  // 200, no body: the tunnel follows
}

Result<std::shared_ptr<HttpServer>> ControlProxyService::listen(asio::any_io_executor ex, Clock& clock,
                                                                ListenSpec params, Handler handler,
                                                                RejectFn onReject) {
  auto server = std::make_shared<ProxyServer>(std::move(ex), clock, std::move(params), std::move(handler),
                                              std::move(onReject), opts_.tunnelTarget);
  if (Err e = server->open()) return e;
  return std::shared_ptr<HttpServer>(server);
}

}  // namespace kv::testbed
