#include "host/net/dial.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <charconv>
#include <mutex>
#include <optional>
#include <tuple>
#include <vector>

#include "host/base/sync.h"
#include "host/net/detail.h"
#include "host/net/errors.h"
#include "host/net/system_lookup.h"
#include "host/net/trace.h"
#include "host/platform/services.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace kv::net {
namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Unsent bytes a connection's socket may hold before a write waits: enough to keep the link busy
// (what is in flight is not counted, and a tunnel lane writes 16 KB batches), little enough that a
// packet behind a burst (a ping under a saturating upload) does not wait milliseconds in the
// kernel's queue. Measured through the tunnel under a saturating upload: 128 KB left a ping
// 9-12 ms behind the bulk, 32 KB about half that, at the same throughput.
constexpr int kNotSentLowWater = 32 * 1024;

// Windows has no such bound (its send backlog follows its own estimate of the link): nothing is set.
void boundUnsent([[maybe_unused]] tcp::socket& sock) {
#ifdef TCP_NOTSENT_LOWAT
  const int v = kNotSentLowWater;
  ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &v, sizeof v);
#endif
}

// The executor below a strand. A socket's own executor only counts its operations as outstanding
// work (their completions go to their callers' executors), which a strand of the type-erased
// executor cannot do without allocating.
asio::any_io_executor ioExecutor(const asio::any_io_executor& ex) {
  if (const auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) return s->get_inner_executor();
  if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return s->get_inner_executor();
  return ex;
}

// One connection's socket. Asio's sockets take no concurrent calls, and a read, a write (their
// tasks may run on different threads) and a close (from any thread) may come at once: every call
// on `sock` is made under `mu`. The operations' completions touch only their own state, so they
// run on their callers' executors without a hop through another, and nothing is allocated for
// that beyond the operation Asio recycles per thread.
struct Socket : std::enable_shared_from_this<Socket> {
  explicit Socket(const asio::any_io_executor& ex) : sock(ioExecutor(ex)) {}
  std::mutex mu;
  tcp::socket sock;
  std::atomic<bool> closed{false};
  std::string peer;

  // Safe from any thread.
  static void close(const std::shared_ptr<Socket>& s) { s->closeNow(); }
  void closeNow() {
    if (closed.exchange(true)) return;
    std::lock_guard lock(mu);
    error_code ec;
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }

  // One read or write of `sock` (`op(sock, handler)`), started under the lock; Asio never
  // completes an operation inside the call that starts it, so no completion runs under it.
  template <class Signature, class Op>
  auto start(Op op) {
    return asio::async_initiate<decltype(kTuple)&, Signature>(
        [this](auto handler, Op o) {
          std::lock_guard lock(mu);
          o(sock, std::move(handler));
        },
        kTuple, std::move(op));
  }
};

// Closes the socket when an operation's context ends; lives in the operation's frame, so that
// attaching and detaching it allocate nothing.
class CloseOnEnd final : public EndHook {
 public:
  CloseOnEnd(const Context& ctx, Socket& s) : EndHook(&CloseOnEnd::ended), ctx_(ctx), s_(s) { ctx_.attach(*this); }
  ~CloseOnEnd() { ctx_.detach(*this); }
  CloseOnEnd(const CloseOnEnd&) = delete;
  CloseOnEnd& operator=(const CloseOnEnd&) = delete;

 private:
  static void ended(EndHook& h) noexcept {
    auto& self = static_cast<CloseOnEnd&>(h);
    Socket::close(self.s_.shared_from_this());
  }
  const Context& ctx_;
  Socket& s_;
};

Err ioError(const Socket& s, const char* op, const error_code& ec) {
  if (ec == asio::error::eof) return Err::make(errEOF);
  if (s.closed || ec == asio::error::operation_aborted) {
    return Err::withDetail(std::make_shared<NetOpError>(op, s.peer, false),
                           std::string(op) + " " + s.peer + ": " + errClosed.text, Err::make(errClosed));
  }
  return makeNetOpError(op, s.peer, ec);
}

class TcpStream final : public ByteStream {
 public:
  explicit TcpStream(std::shared_ptr<Socket> s) : s_(std::move(s)) {}
  ~TcpStream() override { close(); }

  asio::awaitable<Result<std::size_t>> readSome(const Context& ctx, MutableBytes buf) override {
    if (ctx.done()) co_return ctx.err();
    auto s = s_;
    if (s->closed) co_return ioError(*s, "read", asio::error::operation_aborted);
    if (buf.empty()) co_return std::size_t{0};
    CloseOnEnd hook(ctx, *s);
    auto [ec, n] = co_await s->start<void(error_code, std::size_t)>([buf](tcp::socket& sock, auto handler) {
      sock.async_read_some(asio::buffer(buf.data(), buf.size()), std::move(handler));
    });
    if (ctx.done()) co_return ctx.err();
    if (ec && n == 0) co_return ioError(*s, "read", ec);
    co_return n;
  }

  asio::awaitable<Err> write(const Context& ctx, std::span<const Bytes> buffers) override {
    if (ctx.done()) co_return ctx.err();
    auto s = s_;
    if (s->closed) co_return ioError(*s, "write", asio::error::operation_aborted);
    CloseOnEnd hook(ctx, *s);
    // Whatever a write leaves goes in the next; the common case (one buffer a flat stream path
    // filled) is one write and no gather list.
    Bytes one = buffers.size() == 1 ? buffers[0] : Bytes();
    std::vector<asio::const_buffer> gather;
    if (buffers.size() > 1) gather = detail::asioBuffers(buffers);
    std::size_t first = 0;  // of `gather`: the buffers before it are written
    for (;;) {
      while (first < gather.size() && gather[first].size() == 0) ++first;
      if (one.empty() && first == gather.size()) break;
      error_code ec;
      std::size_t n = 0;
      if (!one.empty()) {
        std::tie(ec, n) = co_await s->start<void(error_code, std::size_t)>([one](tcp::socket& sock, auto handler) {
          sock.async_write_some(asio::const_buffer(one.data(), one.size()), std::move(handler));
        });
        one = one.subspan(std::min(n, one.size()));
      } else {
        std::span<const asio::const_buffer> rest(gather.data() + first, gather.size() - first);
        std::tie(ec, n) = co_await s->start<void(error_code, std::size_t)>([rest](tcp::socket& sock, auto handler) {
          sock.async_write_some(rest, std::move(handler));
        });
        for (std::size_t i = first; i < gather.size() && n > 0; ++i) {
          const std::size_t k = std::min(n, gather[i].size());
          gather[i] += k;
          n -= k;
        }
      }
      if (ctx.done()) co_return ctx.err();
      if (ec) co_return ioError(*s, "write", ec);
    }
    co_return Err();
  }

  void close() override { Socket::close(s_); }

 private:
  std::shared_ptr<Socket> s_;
};

}  // namespace

std::string joinHostPort(const std::string& host, std::uint16_t port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

asio::awaitable<Result<std::unique_ptr<ByteStream>>> dialTcp(const Context& ctx, std::string host, std::uint16_t port,
                                                             TcpDialOptions options, const ClientTrace* trace) {
  if (ctx.done()) co_return ctx.err();
  auto ex = co_await asio::this_coro::executor;
  std::string bare = host;
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);

  std::vector<tcp::endpoint> endpoints;
  error_code literalEc;
  auto literal = asio::ip::make_address(bare, literalEc);
  if (!literalEc) {
    endpoints.emplace_back(literal, port);
  } else {
    if (trace && trace->dnsStart) trace->dnsStart(bare);
    auto r = co_await detail::systemLookup(ctx, bare, std::to_string(port));
    if (trace && trace->dnsDone) trace->dnsDone(bare, r ? Err() : r.error());
    if (!r) co_return r.error();
    endpoints = std::move(*r);
  }

  Err last;
  for (const auto& ep : endpoints) {
    if (ctx.done()) co_return ctx.err();
    auto s = std::make_shared<Socket>(ex);
    s->peer = joinHostPort(ep.address().to_string(), ep.port());
    error_code ec;
    s->sock.open(ep.protocol(), ec);
    if (ec) {
      last = makeNetOpError("dial", s->peer, ec);
      continue;
    }
    if (options.control) {
      if (Err e = options.control(s->sock.native_handle(), ep.address().is_v6())) {
        last = e.wrap("dial " + s->peer);
        continue;
      }
    }
    ScopedHook hook(ctx, [s] { Socket::close(s); });
    auto [cec] = co_await s->start<void(error_code)>([ep](tcp::socket& sock, auto handler) {
      sock.async_connect(ep, std::move(handler));
    });
    if (ctx.done()) co_return ctx.err();
    if (cec) {
      last = makeNetOpError("dial", s->peer, cec);
      continue;
    }
    s->sock.set_option(tcp::no_delay(true), ec);
    boundUnsent(s->sock);
    co_return std::unique_ptr<ByteStream>(std::make_unique<TcpStream>(std::move(s)));
  }
  co_return last;
}

asio::awaitable<Result<std::vector<IpAddr>>> lookupIp(const Context& ctx, std::string host, std::string network) {
  if (ctx.done()) co_return ctx.err();
  std::optional<tcp> protocol;
  if (network == "ip4") protocol = tcp::v4();
  if (network == "ip6") protocol = tcp::v6();
  // A link-local address is only usable with its zone: it goes with the address to the dial.
  auto toIp = [](const asio::ip::address& a) {
    if (a.is_v4()) return IpAddr::v4(a.to_v4().to_bytes());
    return IpAddr::v6(a.to_v6().to_bytes()).withZone(static_cast<std::uint32_t>(a.to_v6().scope_id()));
  };
  error_code literalEc;
  auto literal = asio::ip::make_address(host, literalEc);
  if (!literalEc) co_return std::vector<IpAddr>{toIp(literal)};
  auto r = co_await detail::systemLookup(ctx, host, "0", protocol);
  if (!r) co_return r.error();
  std::vector<IpAddr> out;
  for (const auto& ep : *r) out.push_back(toIp(ep.address()));
  co_return out;
}

Result<std::uint16_t> lookupPort(std::string_view service) {
  if (service.empty()) return std::uint16_t{0};
  if (std::all_of(service.begin(), service.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(service.data(), service.data() + service.size(), value);
    if (ec == std::errc() && end == service.data() + service.size() && value <= 65535) {
      return static_cast<std::uint16_t>(value);
    }
    return Err::make("address " + std::string(service) + ": invalid port");
  }
  const std::string name(service);
  auto port = platform::tcpServicePort(name);
  if (!port) return makeDnsError("tcp/" + name, true, false, "unknown port");
  return *port;
}

DialFn tcpDialer(TcpDialOptions options) {
  return [options = std::move(options)](const Context& ctx, std::string host, std::uint16_t port) {
    return dialTcp(ctx, std::move(host), port, options);
  };
}

namespace {

struct Acceptor {
  explicit Acceptor(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)), acceptor(strand) {}
  detail::Strand strand;
  tcp::acceptor acceptor;
  std::atomic<bool> closed{false};

  static void close(const std::shared_ptr<Acceptor>& a) {
    if (a->closed.exchange(true)) return;
    asio::post(a->strand, [a] {
      error_code ec;
      a->acceptor.close(ec);
    });
  }
};

class TcpListenerImpl final : public TcpListener {
 public:
  explicit TcpListenerImpl(const asio::any_io_executor& ex) : ex_(ex), a_(std::make_shared<Acceptor>(ex)) {}
  ~TcpListenerImpl() override { close(); }

  Err open(const std::string& address, std::uint16_t port) {
    error_code ec;
    auto addr = asio::ip::make_address(address, ec);
    if (ec) return Err::make("listen: invalid address " + address);
    tcp::endpoint ep(addr, port);
    auto& acc = a_->acceptor;
    acc.open(ep.protocol(), ec);
    if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acc.bind(ep, ec);
    if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return makeNetOpError("listen", joinHostPort(address, port), ec);
    port_ = acc.local_endpoint(ec).port();
    return Err();
  }

  std::uint16_t port() const override { return port_; }

  asio::awaitable<Result<std::unique_ptr<ByteStream>>> accept(const Context& ctx) override {
    if (ctx.done()) co_return ctx.err();
    auto a = a_;
    if (a->closed) co_return Err::make(errClosed);
    auto s = std::make_shared<Socket>(ex_);
    ScopedHook hook(ctx, [a] { Acceptor::close(a); });
    auto op = [a, s]() -> asio::awaitable<std::tuple<error_code>> {
      co_return co_await a->acceptor.async_accept(s->sock, kTuple);
    };
    auto [ec] = co_await detail::onStrand(a->strand, op);
    if (ctx.done()) co_return ctx.err();
    if (ec) co_return a->closed ? Err::make(errClosed) : makeNetOpError("accept", "", ec);
    error_code ignored;
    auto remote = s->sock.remote_endpoint(ignored);
    s->peer = joinHostPort(remote.address().to_string(), remote.port());
    s->sock.set_option(tcp::no_delay(true), ignored);
    boundUnsent(s->sock);
    co_return std::unique_ptr<ByteStream>(std::make_unique<TcpStream>(std::move(s)));
  }

  void close() override { Acceptor::close(a_); }

 private:
  asio::any_io_executor ex_;
  std::shared_ptr<Acceptor> a_;
  std::uint16_t port_ = 0;
};

}  // namespace

Result<std::unique_ptr<TcpListener>> TcpListener::listen(asio::any_io_executor ex, const std::string& address,
                                                         std::uint16_t port) {
  auto l = std::make_unique<TcpListenerImpl>(ex);
  if (Err e = l->open(address, port)) return e;
  return std::unique_ptr<TcpListener>(std::move(l));
}

}  // namespace kv::net
