// The one translation unit that instantiates Beast's HTTP parser and Asio's TLS stream for the
// testbed's servers.
#include "testbed/http_server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "host/base/context.h"
#include "host/base/ip.h"
#include "host/base/runtime.h"
#include "host/base/sync.h"
#include "testbed/tls_connection.h"

namespace kv::testbed {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using local = asio::local::stream_protocol;
using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kMaxDrainBytes = 1 << 20;  // after a refusal
// Bytes of a connection's receive buffer (the kernel doubles it for its own bookkeeping): a few
// milliseconds of a fast link, plenty for the round trips of a host in the same machine.
constexpr int kReceiveBuffer = 64 * 1024;

std::string endpointText(const tcp::endpoint& ep) {
  std::string a = ep.address().to_string();
  return ep.address().is_v6() ? "[" + a + "]:" + std::to_string(ep.port()) : a + ":" + std::to_string(ep.port());
}

void runTask(const asio::any_io_executor& ex, asio::awaitable<void> task) {
  asio::co_spawn(ex, std::move(task), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      std::fprintf(stderr, "kestrova-testbed: task failed: %s\n", x.what());
    } catch (...) {
      std::fprintf(stderr, "kestrova-testbed: task failed\n");
    }
    std::abort();
  });
}

// Picks HTTP/1.1 when the client offers it; clients that offer nothing else get no ALPN.
Result<std::shared_ptr<tlsContext>> makeTlsContext(const TlsIdentity& id) {
  tlsServerConfig c;
  c.chainPem = id.chainPem;
  c.keyPem = id.keyPem;
  c.alpn = {"http/1.1"};
  c.alpnRequired = false;
  auto ctx = tlsContext::make(c);
  if (!ctx) return ctx.error().wrap("tls identity");
  return ctx;
}

// The testbed's TLS connection as the stream Beast reads requests from and writes answers to.
// Each operation runs as a task on the connection's executor; after an upgrade the connection's
// taker drives it directly.
class beastTls {
 public:
  using executor_type = asio::any_io_executor;
  using next_layer_type = tcp::socket;
  using lowest_layer_type = tcp::socket;

  explicit beastTls(std::shared_ptr<tlsConnection> conn) : conn_(std::move(conn)) {}
  executor_type get_executor() { return conn_->socket().get_executor(); }
  tcp::socket& next_layer() { return conn_->socket(); }
  tcp::socket& lowest_layer() { return conn_->socket(); }
  const std::shared_ptr<tlsConnection>& connection() const { return conn_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [conn = conn_](auto handler, const MutableBuffers& b) {
          asio::mutable_buffer first;
          for (auto it = asio::buffer_sequence_begin(b); it != asio::buffer_sequence_end(b); ++it) {
            const asio::mutable_buffer part = *it;
            if (part.size() > 0) {
              first = part;
              break;
            }
          }
          auto op = [conn, first]() -> asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> {
            if (first.size() == 0) co_return std::make_tuple(boost::system::error_code(), std::size_t{0});
            auto n = co_await conn->readSome(MutableBytes(static_cast<std::uint8_t*>(first.data()), first.size()));
            if (n) co_return std::make_tuple(boost::system::error_code(), *n);
            co_return std::make_tuple(is(n.error(), errEOF) ? boost::system::error_code(asio::error::eof)
                                                             : boost::system::error_code(asio::error::connection_reset),
                                      std::size_t{0});
          };
          asio::co_spawn(conn->socket().get_executor(), op,
                         [h = std::move(handler)](std::exception_ptr,
                                                  std::tuple<boost::system::error_code, std::size_t> r) mutable {
                           std::move(h)(std::get<0>(r), std::get<1>(r));
                         });
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [conn = conn_](auto handler, const ConstBuffers& b) {
          std::vector<Bytes> parts;
          std::size_t total = 0;
          for (auto it = asio::buffer_sequence_begin(b); it != asio::buffer_sequence_end(b); ++it) {
            const asio::const_buffer part = *it;
            parts.emplace_back(static_cast<const std::uint8_t*>(part.data()), part.size());
            total += part.size();
          }
          auto op = [conn, parts = std::move(parts),
                     total]() -> asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> {
            Err e = co_await conn->write(parts);
            if (e) co_return std::make_tuple(boost::system::error_code(asio::error::connection_reset), std::size_t{0});
            co_return std::make_tuple(boost::system::error_code(), total);
          };
          asio::co_spawn(conn->socket().get_executor(), std::move(op),
                         [h = std::move(handler)](std::exception_ptr,
                                                  std::tuple<boost::system::error_code, std::size_t> r) mutable {
                           std::move(h)(std::get<0>(r), std::get<1>(r));
                         });
        },
        token, buffers);
  }

 private:
  std::shared_ptr<tlsConnection> conn_;
};

std::string lowerCase(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Closes the connection's socket on its own strand when a context ends: that fails whatever
// operation is pending, which is how deadlines and shutdown reach Beast.
template <class Stream>
std::function<void()> closer(std::shared_ptr<Stream> stream) {
  return [stream] {
    asio::post(stream->get_executor(), [stream] {
      boost::system::error_code ignored;
      beast::get_lowest_layer(*stream).close(ignored);
    });
  };
}

// The connection of an upgraded request as a byte stream: first the request's own bytes (the new
// protocol's handshake reads it again), then the connection's. Every operation runs on the
// connection's strand, one read and one write at a time.
template <class Stream>
class upgradedStream final : public ByteStream {
 public:
  upgradedStream(Stream& stream, std::function<void()> close, std::string replay)
      : stream_(stream), close_(std::move(close)), replay_(std::move(replay)) {}
  ~upgradedStream() override { close(); }

  asio::awaitable<Result<std::size_t>> readSome(const Context& ctx, MutableBytes buf) override {
    if (ctx.done()) co_return ctx.err();
    if (closed_) co_return Err::make("use of closed network connection");
    if (offset_ < replay_.size()) {
      const std::size_t n = std::min(buf.size(), replay_.size() - offset_);
      std::memcpy(buf.data(), replay_.data() + offset_, n);
      offset_ += n;
      co_return n;
    }
    ScopedHook hook(ctx, close_);
    auto op = [this, buf]() -> asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> {
      co_return co_await stream_.async_read_some(asio::buffer(buf.data(), buf.size()), kAwait);
    };
    auto [ec, n] = co_await asio::co_spawn(stream_.get_executor(), op, asio::use_awaitable);
    if (ctx.done()) co_return ctx.err();
    if (ec == asio::error::eof) co_return Err::make(errEOF);
    if (ec) co_return Err::fromCode(ec, "read");
    co_return n;
  }

  asio::awaitable<Err> write(const Context& ctx, std::span<const Bytes> buffers) override {
    if (ctx.done()) co_return ctx.err();
    if (closed_) co_return Err::make("use of closed network connection");
    std::vector<asio::const_buffer> bufs;
    for (const auto& b : buffers) bufs.emplace_back(b.data(), b.size());
    ScopedHook hook(ctx, close_);
    auto op = [this, bufs = std::move(bufs)]() -> asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> {
      co_return co_await asio::async_write(stream_, bufs, kAwait);
    };
    auto [ec, n] = co_await asio::co_spawn(stream_.get_executor(), op, asio::use_awaitable);
    if (ctx.done()) co_return ctx.err();
    if (ec) co_return Err::fromCode(ec, "write");
    co_return Err();
  }

  void close() override {
    if (!closed_.exchange(true)) close_();
  }

 private:
  Stream& stream_;
  std::function<void()> close_;
  std::string replay_;
  std::size_t offset_ = 0;  // read side only
  std::atomic<bool> closed_{false};
};

// What an upgrade hands over: a TLS connection whole, so that its taker can drive the session
// itself; a plain one as the byte stream above.
template <class Stream>
std::unique_ptr<ByteStream> upgradedConnection(Stream& stream, std::function<void()> close, std::string request,
                                               std::string rest) {
  return std::make_unique<upgradedStream<Stream>>(stream, std::move(close), std::move(request) + rest);
}
std::unique_ptr<ByteStream> upgradedConnection(beastTls& stream, std::function<void()>, std::string request,
                                               std::string rest) {
  return std::make_unique<tlsUpgraded>(stream.connection(), std::move(request), std::move(rest));
}

bool isHttpError(const boost::system::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category();
}

class ServerImpl final : public HttpServer, public std::enable_shared_from_this<ServerImpl> {
 public:
  ServerImpl(asio::any_io_executor ex, Clock& clock, ListenSpec params, Handler handler, RejectFn onReject)
      : ex_(std::move(ex)),
        strand_(asio::make_strand(ex_)),
        clock_(clock),
        spec_(std::move(params)),
        handler_(std::move(handler)),
        onReject_(std::move(onReject)),
        root_(withCancel(Context())),
        live_(spec_.connectionExecutors.size()) {}

  Err open() {
    if (spec_.tls) {
      auto ctx = makeTlsContext(*spec_.tls);
      if (!ctx) return ctx.error();
      tls_ = *ctx;
    }
    boost::system::error_code ec;
    if (spec_.address.rfind("unix:", 0) == 0) {
      path_ = spec_.address.substr(5);
      std::error_code fe;
      if (std::filesystem::is_socket(path_, fe)) std::filesystem::remove(path_, fe);
      unixAcceptor_ = std::make_unique<local::acceptor>(strand_);
      unixAcceptor_->open(local::endpoint(path_).protocol(), ec);
      if (!ec) unixAcceptor_->bind(local::endpoint(path_), ec);
      // The admin socket steers the testbed: only its owner may connect.
      if (!ec) ::chmod(path_.c_str(), 0600);
      if (!ec) unixAcceptor_->listen(asio::socket_base::max_listen_connections, ec);
      if (ec) return Err::fromCode(ec, "listen on " + spec_.address);
      return Err();
    }
    auto ip = asio::ip::make_address(spec_.address, ec);
    if (ec) return Err::fromCode(ec, "listen address " + spec_.address);
    tcp::endpoint ep(ip, spec_.port);
    acceptor_ = std::make_unique<tcp::acceptor>(strand_);
    acceptor_->open(ep.protocol(), ec);
    if (!ec) acceptor_->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec && spec_.sharePort) acceptor_->set_option(ReusePort(true), ec);
    if (!ec && ip.is_v6()) acceptor_->set_option(asio::ip::v6_only(true), ec);
    // Accepted connections inherit it: a client that sends faster than the testbed reads fills
    // this and then waits, instead of the kernel growing it to megabytes that stand in front of
    // every later byte (the testbed sets no one's pace: the client's own queues are what a
    // benchmark through it measures).
    if (!ec) acceptor_->set_option(asio::socket_base::receive_buffer_size(kReceiveBuffer), ec);
    if (!ec) acceptor_->bind(ep, ec);
    if (!ec) acceptor_->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Err::fromCode(ec, "listen on " + spec_.address + ":" + std::to_string(spec_.port));
    bound_ = acceptor_->local_endpoint(ec);
    return Err();
  }

  void startAccepting() {
    taskStarted();
    if (unixAcceptor_) {
      runTask(strand_, acceptUnix(shared_from_this()));
    } else {
      runTask(strand_, acceptTcp(shared_from_this()));
    }
  }

  const std::string& target() const override { return spec_.target; }
  std::string address() const override {
    return unixAcceptor_ ? "unix:" + path_ : bound_.address().to_string();
  }
  std::uint16_t port() const override { return unixAcceptor_ ? 0 : bound_.port(); }

  Err setIdentity(std::shared_ptr<const TlsIdentity> tls) override {
    if (!tls) return Err::make("tls identity: none given");
    auto ctx = makeTlsContext(*tls);
    if (!ctx) return ctx.error();
    std::lock_guard lock(mu_);
    tls_ = *ctx;
    return Err();
  }

  void stop(std::chrono::steady_clock::duration deadline) override {
    root_.cancel();
    asio::post(strand_, [self = shared_from_this()] {
      boost::system::error_code ignored;
      if (self->acceptor_) self->acceptor_->close(ignored);
      if (self->unixAcceptor_) self->unixAcceptor_->close(ignored);
    });
    std::unique_lock lock(mu_);
    tasksDone_.wait_for(lock, deadline, [&] { return tasks_ == 0; });
    if (!path_.empty()) {
      std::error_code fe;
      std::filesystem::remove(path_, fe);
      path_.clear();
    }
  }

 private:
  void taskStarted() {
    std::lock_guard lock(mu_);
    ++tasks_;
  }
  void taskEnded() {
    std::lock_guard lock(mu_);
    if (--tasks_ == 0) tasksDone_.notify_all();
  }
  struct TaskGuard {
    ServerImpl* s;
    ~TaskGuard() { s->taskEnded(); }
  };

  // The executor a new connection runs on, and the count of its live connections to give back
  // when the connection ends (none for the server's own).
  struct Placement {
    asio::any_io_executor ex;
    std::atomic<int>* live = nullptr;
  };
  Placement place() {
    if (live_.empty()) return {ex_, nullptr};
    std::size_t best = 0;
    for (std::size_t i = 1; i < live_.size(); ++i) {
      if (live_[i].load(std::memory_order_relaxed) < live_[best].load(std::memory_order_relaxed)) best = i;
    }
    live_[best].fetch_add(1, std::memory_order_relaxed);
    return {spec_.connectionExecutors[best], &live_[best]};
  }
  // Gives a connection's place back once, at the latest when it goes: before its socket closes,
  // so that a client that sees the close finds the place free.
  struct PlacedGuard {
    std::atomic<int>* live;
    void done() {
      if (live) std::exchange(live, nullptr)->fetch_sub(1, std::memory_order_relaxed);
    }
    ~PlacedGuard() { done(); }
  };

  std::shared_ptr<tlsContext> currentTls() {
    std::lock_guard lock(mu_);
    return tls_;
  }

  static asio::awaitable<void> acceptTcp(std::shared_ptr<ServerImpl> self) {
    TaskGuard guard{self.get()};
    while (!self->root_.ctx.done()) {
      auto [ec, sock] = co_await self->acceptor_->async_accept(strandOf(unstranded(self->ex_)), kAwait);
      if (self->root_.ctx.done()) break;
      if (ec) continue;  // a client that left before accept, or a transient shortage of descriptors
      boost::system::error_code e1, e2;
      std::string local = endpointText(sock.local_endpoint(e1));
      std::string remote = endpointText(sock.remote_endpoint(e2));
      // Placed once accepted, among the connections live at that moment: the socket moves to the
      // executor it is placed on.
      const Placement at = self->place();
      PlacedGuard placed{at.live};
      std::shared_ptr<tcp::socket> conn;
      if (at.live) {
        conn = std::make_shared<tcp::socket>(strandOf(unstranded(at.ex)));
        boost::system::error_code moved;
        const auto protocol = sock.local_endpoint(moved).protocol();
        const auto handle = moved ? -1 : sock.release(moved);
        if (!moved) conn->assign(protocol, handle, moved);
        if (moved) {
          if (handle >= 0 && !conn->is_open()) ::close(handle);
          continue;
        }
      } else {
        conn = std::make_shared<tcp::socket>(std::move(sock));
      }
      placed.live = nullptr;  // the connection's to give back
      auto ex = conn->get_executor();
      self->taskStarted();
      if (auto tls = self->currentTls()) {
        runTask(ex, serveTls(self, std::move(conn), std::move(tls), std::move(local), std::move(remote), at.live));
      } else {
        runTask(ex, servePlain(self, std::move(conn), std::move(local), std::move(remote), at.live));
      }
    }
  }

  static asio::awaitable<void> acceptUnix(std::shared_ptr<ServerImpl> self) {
    TaskGuard guard{self.get()};
    while (!self->root_.ctx.done()) {
      auto [ec, sock] = co_await self->unixAcceptor_->async_accept(asio::make_strand(self->ex_), kAwait);
      if (self->root_.ctx.done()) break;
      if (ec) continue;
      auto conn = std::make_shared<local::socket>(std::move(sock));
      auto ex = conn->get_executor();
      self->taskStarted();
      runTask(ex, servePlain(self, std::move(conn), "unix:" + self->path_, ""));
    }
  }

  template <class Socket>
  static asio::awaitable<void> servePlain(std::shared_ptr<ServerImpl> self, std::shared_ptr<Socket> sock,
                                          std::string local, std::string remote, std::atomic<int>* live = nullptr) {
    TaskGuard guard{self.get()};
    PlacedGuard placed{live};
    WithCancel conn = withCancel(self->root_.ctx);
    ScopedHook closeAtEnd(conn.ctx, closer(sock));
    co_await self->exchange(*sock, conn.ctx, closer(sock), local, remote);
    placed.done();
    boost::system::error_code ignored;
    sock->close(ignored);
  }

  static asio::awaitable<void> serveTls(std::shared_ptr<ServerImpl> self, std::shared_ptr<tcp::socket> sock,
                                        std::shared_ptr<tlsContext> tls, std::string local, std::string remote,
                                        std::atomic<int>* live) {
    TaskGuard guard{self.get()};
    PlacedGuard placed{live};
    auto session = tlsSession::make(tls);
    if (!session) co_return;
    auto stream = std::make_shared<beastTls>(std::make_shared<tlsConnection>(std::move(*sock), std::move(*session)));
    WithCancel conn = withCancel(self->root_.ctx);
    ScopedHook closeAtEnd(conn.ctx, closer(stream));
    {
      WithCancel phase = withTimeout(conn.ctx, self->clock_, kHandshakeLimit);
      ScopedHook limit(phase.ctx, closer(stream));
      Err failed = co_await stream->connection()->handshake();
      if (failed) {
        if (!conn.ctx.done()) self->onReject_(self->spec_.target, local, remote, "tls handshake: " + failed.message());
        boost::system::error_code ignored;
        stream->lowest_layer().close(ignored);
        co_return;
      }
    }
    co_await self->exchange(*stream, conn.ctx, closer(stream), local, remote);
    placed.done();
    boost::system::error_code ignored;
    stream->lowest_layer().close(ignored);
  }

  // Reads requests and writes answers until the client or a handler ends the connection.
  template <class Stream>
  asio::awaitable<void> exchange(Stream& stream, const Context& conn, std::function<void()> close,
                                 const std::string& local, const std::string& remote) {
    beast::flat_buffer buffer(kMaxHeaderBytes + spec_.maxBodyBytes + 1024);
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
      parser.body_limit(spec_.maxBodyBytes);
      boost::system::error_code ec;
      {
        WithCancel phase = withTimeout(conn, clock_, kIdleLimit);
        ScopedHook limit(phase.ctx, close);
        auto [e, n] = co_await http::async_read(stream, buffer, parser, kAwait);
        ec = e;
      }
      if (ec) {
        co_await refuse(stream, conn, close, ec, parser.got_some(), local, remote);
        co_return;
      }
      auto& msg = parser.get();
      HttpRequest req;
      req.target = spec_.target;
      req.local = local;
      req.remote = remote;
      req.method = std::string(msg.method_string());
      std::string_view uri = msg.target();
      std::size_t q = uri.find('?');
      req.path = std::string(uri.substr(0, q));
      if (q != std::string_view::npos) req.query = std::string(uri.substr(q + 1));
      for (const auto& field : msg) {
        req.headers.emplace_back(lowerCase(std::string(field.name_string())), std::string(field.value()));
      }
      req.body = std::move(msg.body());
      const bool keepAlive = msg.keep_alive();

      Reply reply = co_await handler_(req, conn);
      if (reply.action == Reply::Action::Upgrade && reply.upgrade && !conn.done()) {
        std::ostringstream raw;
        raw << msg;
        const auto after = buffer.data();
        std::string rest(static_cast<const char*>(after.data()), after.size());
        // Named: g++ 12 destroys a class-type temporary of a co_await expression twice.
        std::unique_ptr<ByteStream> upgraded = upgradedConnection(stream, close, raw.str(), std::move(rest));
        co_await reply.upgrade(std::move(upgraded), conn);
        co_return;
      }
      if (reply.action != Reply::Action::Respond || conn.done()) co_return;

      http::response<http::string_body> res;
      res.version(11);
      res.result(static_cast<unsigned>(reply.response.status));
      res.set(http::field::server, "kestrova-testbed");
      for (const auto& [k, v] : reply.response.headers) res.set(k, v);
      res.body() = std::move(reply.response.body);
      res.keep_alive(keepAlive && !reply.closeAfter && !reply.cutBody);
      res.prepare_payload();
      if (reply.cutBody) {
        {
          // The head promises the whole body; only its first bytes follow before the close.
          WithCancel phase = withTimeout(conn, clock_, kWriteLimit);
          ScopedHook limit(phase.ctx, close);
          http::response_serializer<http::string_body> head(res);
          auto [e, n] = co_await http::async_write_header(stream, head, kAwait);
          if (e) co_return;
          const std::size_t part = std::min(*reply.cutBody, res.body().size());
          auto [we, wn] = co_await asio::async_write(stream, asio::buffer(res.body().data(), part), kAwait);
          if (we) co_return;
        }
        if (reply.holdAfterCut) co_await reply.holdAfterCut(conn);
        co_return;
      }
      {
        WithCancel phase = withTimeout(conn, clock_, kWriteLimit);
        ScopedHook limit(phase.ctx, close);
        auto [e, n] = co_await http::async_write(stream, res, kAwait);
        if (e) co_return;
      }
      if (!res.keep_alive()) co_return;
    }
  }

  // A request the parser refused gets a short answer when the reason is the request itself;
  // a connection that simply ended gets nothing.
  template <class Stream>
  asio::awaitable<void> refuse(Stream& stream, const Context& conn, const std::function<void()>& close,
                               boost::system::error_code ec, bool gotSome,
                               const std::string& local, const std::string& remote) {
    if (conn.done()) co_return;
    // A client that leaves between requests (with or without a TLS close) is no fault of its own.
    if (ec == http::error::end_of_stream || !isHttpError(ec)) {
      if (gotSome) onReject_(spec_.target, local, remote, "incomplete request: " + ec.message());
      co_return;
    }
    unsigned status = 0;
    if (ec == http::error::header_limit) {
      status = 431;
    } else if (ec == http::error::body_limit) {
      status = 413;
    } else if (isHttpError(ec) && ec != http::error::partial_message) {
      status = 400;
    }
    onReject_(spec_.target, local, remote, ec.message());
    if (!status) co_return;
    http::response<http::string_body> res;
    res.version(11);
    res.result(status);
    res.set(http::field::server, "kestrova-testbed");
    res.set(http::field::content_type, "application/json");
    res.body() = status == 431 ? R"({"error":"header_too_large"})"
                 : status == 413 ? R"({"error":"body_too_large"})"
                                 : R"({"error":"bad_request"})";
    res.keep_alive(false);
    res.prepare_payload();
    WithCancel phase = withTimeout(conn, clock_, kWriteLimit);
    ScopedHook limit(phase.ctx, close);
    auto [e, n] = co_await http::async_write(stream, res, kAwait);
    if (e) co_return;
    // Closing with the client's bytes unread would reset the connection and could destroy the
    // answer before the client reads it: end our side, then take in what it still sends, up to a
    // bound, until it closes too.
    boost::system::error_code ignored;
    beast::get_lowest_layer(stream).shutdown(asio::socket_base::shutdown_send, ignored);
    std::array<char, 4096> sink;
    for (std::size_t drained = 0; drained < kMaxDrainBytes;) {
      auto [re, rn] = co_await beast::get_lowest_layer(stream).async_read_some(asio::buffer(sink), kAwait);
      if (re) break;
      drained += rn;
    }
  }

  asio::any_io_executor ex_;
  asio::strand<asio::any_io_executor> strand_;
  Clock& clock_;
  ListenSpec spec_;
  Handler handler_;
  RejectFn onReject_;
  WithCancel root_;

  std::unique_ptr<tcp::acceptor> acceptor_;
  std::unique_ptr<local::acceptor> unixAcceptor_;
  tcp::endpoint bound_;
  std::string path_;

  // Live connections per executor of spec_.connectionExecutors; placed connections end before
  // the server goes (stop waits for them).
  std::vector<std::atomic<int>> live_;

  std::mutex mu_;
  std::condition_variable tasksDone_;
  int tasks_ = 0;
  std::shared_ptr<tlsContext> tls_;
};

}  // namespace

Result<std::shared_ptr<HttpServer>> HttpServer::listen(asio::any_io_executor ex, Clock& clock, ListenSpec params,
                                                       Handler handler, RejectFn onReject) {
  auto server = std::make_shared<ServerImpl>(std::move(ex), clock, std::move(params), std::move(handler),
                                             std::move(onReject));
  if (Err e = server->open()) return e;
  server->startAccepting();
  return std::shared_ptr<HttpServer>(std::move(server));
}

Result<std::unique_ptr<PortHold>> PortHold::bind(const std::vector<std::string>& addresses, std::uint16_t port) {
  std::unique_ptr<PortHold> hold(new PortHold());
  for (const auto& address : addresses) {
    auto ip = IpAddr::parse(address);
    if (!ip) return Err::make("hold port: bad address " + address);
    const std::string where = address + " port " + std::to_string(port);
    sockaddr_storage sa{};
    socklen_t len = 0;
    if (ip->is4()) {
      auto* a = reinterpret_cast<sockaddr_in*>(&sa);
      a->sin_family = AF_INET;
      a->sin_port = htons(port);
      std::memcpy(&a->sin_addr, ip->data(), 4);
      len = sizeof(sockaddr_in);
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&sa);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port);
      std::memcpy(&a->sin6_addr, ip->data(), 16);
      len = sizeof(sockaddr_in6);
    }
    const int fd = ::socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Err::fromCode(std::error_code(errno, std::generic_category()), "hold port " + where);
    hold->sockets_.push_back(fd);
    const int on = 1;
    // Shared with the gateway's listener alone: no SO_REUSEADDR, so a socket that asks for the
    // port with that option still finds it taken.
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
        (!ip->is4() && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), len) != 0) {
      return Err::fromCode(std::error_code(errno, std::generic_category()), "hold port " + where);
    }
  }
  return hold;
}

PortHold::~PortHold() {
  for (int fd : sockets_) ::close(fd);
}

}  // namespace kv::testbed
