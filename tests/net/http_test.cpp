/*
 * Runs Transport and Client against servers on this machine and checks responses, kinds of error,
 * connection reuse, time limits, redirects and proxy tunnels. Traffic is real, but time limits
 * follow a ManualClock: such a test starts a request with loop.start, waits until it has reached a
 * known point, and only then advances the clock. Requests that need no such step go through
 * loop.run, which returns their result. HttpServer answers parsed requests, while RawServer with
 * scripted() or reply() sends exact bytes, including broken or unfinished answers.
 */
#include "host/net/http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <thread>

#include "host/net/errors.h"
#include "pki.h"
#include "servers.h"
#include "tests/support/test_loop.h"

namespace kv::net {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using test::bytesOf;
using test::Loop;
using test::Pki;
using test::ServerRequest;
using test::ServerResponse;

// Waits (on real time, for a condition, never for a budget) until the code under test has armed
// `n` timers on the manual clock, so that advancing it reaches them.
class Recorder {
 public:
  // Turns each trace callback into one short string, kept in call order. The callbacks hold a
  // pointer to this Recorder, so it must outlive the requests that carry the trace.
  std::shared_ptr<ClientTrace> trace() {
    auto t = std::make_shared<ClientTrace>();
    t->dnsStart = [this](const std::string& h) { add("dns " + h); };
    t->connectStart = [this](const std::string& a) { add("connect " + a); };
    t->connectDone = [this](const std::string&, const Err& e) { add(e ? "connected: " + e.message() : "connected"); };
    t->tlsHandshakeStart = [this] { add("tls"); };
    t->tlsHandshakeDone = [this](const TlsConnection* c, const Err& e) { add(c && !e ? "tls done" : "tls failed"); };
    t->gotConn = [this](bool reused, Duration) { add(reused ? "reused" : "new"); };
    return t;
  }
  // Empties the list as it returns it, so the next call shows only what happened since. The mutex
  // lets callbacks add from another thread than the one that takes.
  std::vector<std::string> take() {
    std::lock_guard l(mu_);
    return std::exchange(events_, {});
  }

 private:
  void add(std::string e) {
    std::lock_guard l(mu_);
    events_.push_back(std::move(e));
  }
  std::mutex mu_;
  std::vector<std::string> events_;
};

// Reads one request head, then runs `answer`.
test::ConnHandler scripted(std::function<asio::awaitable<void>(const Context&, ByteStream&)> answer) {
  // This coroutine owns the stream and lends it to the answer by reference. When the answer
  // returns, the stream is destroyed and the connection ends, which is how a test gets a body cut
  // short.
  return [answer](const Context& ctx, std::unique_ptr<ByteStream> s) -> asio::awaitable<void> {
    std::string got;
    std::uint8_t buf[4096];
    // The end of the head may be split over reads, so the search runs over all bytes so far. A
    // peer that leaves before the blank line gets no answer.
    while (got.find("\r\n\r\n") == std::string::npos) {
      auto n = co_await s->readSome(ctx, buf);
      if (!n) co_return;
      got.append(reinterpret_cast<const char*>(buf), *n);
    }
    // A coroutine lambda reads its captures from the closure object, not from its own frame. This
    // copy keeps them alive while the answer is suspended.
    auto fn = answer;
    co_await fn(ctx, *s);
  };
}

// Sends fixed bytes whatever was asked. With stall set, the connection then stays open until the
// server's context ends; otherwise it closes right after the bytes.
test::ConnHandler reply(std::string bytes, bool stall = false, std::shared_ptr<std::promise<void>> sent = nullptr) {
  return scripted([bytes, stall, sent](const Context& ctx, ByteStream& s) -> asio::awaitable<void> {
    (void)co_await s.write(ctx, bytesOf(bytes));
    if (sent) sent->set_value();
    if (stall) co_await ctx.wait();
  });
}

class HttpTest : public ::testing::Test {
 protected:
  // The transport gets a pointer to the fixture's clock, so its timers move only when a test
  // advances it. Its roots hold the test root alone, which is what the servers' certificates are
  // checked against.
  TransportSettings tlsSettings() {
    TransportSettings s;
    s.clock = &clock;
    auto roots = CertPool::fromPem(pki.root.pem);
    s.tls.roots = *roots;
    return s;
  }
  Result<Response> get(RoundTripper& t, std::string url, std::shared_ptr<ClientTrace> trace = nullptr,
                       std::string method = "GET") {
    return loop.run([&]() -> asio::awaitable<Result<Response>> {
      Request r;
      r.method = method;
      r.url = url;
      r.trace = trace;
      co_return co_await t.roundTrip(Context(), r);
    });
  }

  Loop loop;
  Pki pki = Pki::make();
  ManualClock clock;
};

TEST_F(HttpTest, KeepsConnectionsAndReportsTheirWay) {
  test::HttpServer server(
      loop,
      [](const ServerRequest& r) {
        return ServerResponse{200, {{"X-Path", r.target}}, "hello " + r.target};
      },
      test::serverTls(pki.server.pem, pki.server.key.privatePem));
  const std::string url = "https://localhost:" + std::to_string(server.port()) + "/v1/x";
  Transport t(tlsSettings());
  Recorder rec;

  auto first = get(t, url, rec.trace());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, "hello /v1/x");
  EXPECT_EQ(first->headers.get("x-path"), "/v1/x");
  const std::string addr = "localhost:" + std::to_string(server.port());
  // "connect" comes before "dns" because connectStart is told the host name and port, before any
  // address is known.
  EXPECT_EQ(rec.take(),
            (std::vector<std::string>{"connect " + addr, "dns localhost", "connected", "tls", "tls done", "new"}));

  auto second = get(t, url, rec.trace());
  ASSERT_TRUE(second);
  // A kept connection gives no dial, lookup or TLS events at all, and the server's count stays at
  // 1.
  EXPECT_EQ(rec.take(), (std::vector<std::string>{"reused"}));
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(t.idleConnections(), 1u);

  // An idle connection is closed once its idle time has passed.
  clock.advance(91s);
  EXPECT_EQ(t.idleConnections(), 0u);
  // The pool is empty after 91 s, so this request has to dial and the server sees its second
  // connection.
  ASSERT_TRUE(get(t, url, rec.trace()));
  EXPECT_EQ(rec.take().back(), "new");
  EXPECT_EQ(server.connections(), 2);

  t.closeIdleConnections();
  EXPECT_EQ(t.idleConnections(), 0u);

  // A clone keeps the settings, has a pool of its own, and takes a dial function of its own.
  ASSERT_TRUE(get(t, url));
  std::atomic<int> dials{0};
  auto clone = t.clone([&](TransportSettings& s) {
    s.dial = [&dials](const Context& ctx, std::string host, std::uint16_t port) {
      // Atomic because the dial function can run on the loop's thread while the test reads the
      // count on its own.
      ++dials;
      return dialTcp(ctx, std::move(host), port);
    };
  });
  auto viaClone = get(*clone, url, rec.trace());
  ASSERT_TRUE(viaClone) << viaClone.error().message();
  EXPECT_EQ(dials.load(), 1);
  // The same way as the first request but without "dns": the clone's dial function replaces the
  // built-in one and is handed only the context, host and port.
  EXPECT_EQ(rec.take(), (std::vector<std::string>{"connect " + addr, "connected", "tls", "tls done", "new"}));
  EXPECT_EQ(t.idleConnections(), 1u);
  EXPECT_EQ(clone->idleConnections(), 1u);
}

TEST_F(HttpTest, BadAnswersGiveClearErrors) {
  const std::string bigHeader =
      "HTTP/1.1 200 OK\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\nContent-Length: 0\r\n\r\n";
  std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Chunk sizes are hexadecimal: 8000 is 32768 bytes, and 40 such chunks make 1310720 bytes, which
  // is over the default body limit.
  for (int i = 0; i < 40; ++i) chunked += "8000\r\n" + std::string(0x8000, 'b') + "\r\n";
  chunked += "0\r\n\r\n";

  struct Case {
    const char* why;
    std::string answer;
    // A predicate, because the cases are told apart in different ways: by error tag, by the start
    // of the message, or by a typed error with a status.
    std::function<bool(const Err&)> expected;
  };
  const Case kCases[] = {
      {"header over the limit", bigHeader, [](const Err& e) { return is(e, errHeaderTooLarge); }},
      {"chunked body over the limit", chunked, [](const Err& e) { return is(e, errBodyTooLarge); }},
      {"garbage", "garbage\r\n\r\n", [](const Err& e) { return e.message().rfind("malformed HTTP response", 0) == 0; }},
      {"closed before answering", "", [](const Err& e) { return is(e, errEOF); }},
      {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789",
       [](const Err& e) {
         // 10 of the 100 declared bytes arrive. The error matches errUnexpectedEOF and also
         // carries the status already received, while its message stays that of the plain end of
         // file.
         return is(e, errUnexpectedEOF) && as<BodyReadFailed>(e) && as<BodyReadFailed>(e)->status == 200 &&
                e.message() == "unexpected EOF";
       }},
  };
  for (const auto& c : kCases) {
    // Each case has its own server and transport, so no kept connection from one broken answer can
    // serve the next.
    test::RawServer server(loop, reply(c.answer));
    Transport t(tlsSettings());
    auto r = get(t, "http://127.0.0.1:" + std::to_string(server.port()) + "/");
    EXPECT_FALSE(r) << c.why;
    if (!r) {
      EXPECT_TRUE(c.expected(r.error())) << c.why << ": " << r.error().message();
    }
  }

  // A per-request limit lets a larger answer through.
  test::RawServer server(loop, reply("HTTP/1.1 200 OK\r\nContent-Length: 2000000\r\n\r\n" + std::string(2000000, 'c')));
  Transport t(tlsSettings());
  auto r = loop.run([&]() -> asio::awaitable<Result<Response>> {
    Request req;
    req.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
    // The body is exactly as long as this limit, so the limit itself is still allowed. The default
    // would refuse it, as it refuses the smaller chunked body above.
    req.maxResponseBodyBytes = 2000000;
    co_return co_await t.roundTrip(Context(), req);
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body.size(), 2000000u);
}

// Streams a body of `total` bytes after `head` in 64 KiB writes until the client goes away, and
// counts what it got written.
struct StreamedBody {
  // Both members are shared with the handler's coroutine, which copies the pointers. The test and
  // the server then see the same counter and promise.
  std::shared_ptr<std::atomic<std::size_t>> written = std::make_shared<std::atomic<std::size_t>>(0);
  // Set once, at the end of the first connection. A promise cannot be set twice, so a StreamedBody
  // serves one connection only.
  std::shared_ptr<std::promise<void>> finished = std::make_shared<std::promise<void>>();

  test::ConnHandler handler(std::string head, std::size_t total, bool chunked = false) {
    return scripted([head, total, chunked, written = written, finished = finished](
                        const Context& ctx, ByteStream& s) -> asio::awaitable<void> {
      Err failed = co_await s.write(ctx, bytesOf(head));
      const std::string block(64 * 1024, 'z');
      // The chunk size 10000 is hexadecimal for 65536, the length of the block. Only block bytes
      // are counted in written, not the chunk framing.
      const std::string frame = chunked ? "10000\r\n" + block + "\r\n" : block;
      // A failed write is how the handler learns that the client has closed. Without it the loop
      // runs until all of total is written.
      while (!failed && *written < total) {
        failed = co_await s.write(ctx, bytesOf(frame));
        if (!failed) *written += block.size();
      }
      finished->set_value();
    });
  }
};

TEST_F(HttpTest, LongBodiesAreReadOnlyUpToTheLimit) {
  // A 64 MiB body under a 64 KiB limit: the transport stops one byte past the limit and closes,
  // so the peer gets no more out than the socket buffers take.
  constexpr std::size_t kBody = 64u << 20;
  constexpr std::size_t kLimit = 64u << 10;
  struct Case {
    const char* why;
    std::string head;
    bool chunked;
    int status;
  };
  const Case kCases[] = {
      {"declared length", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n", false, 200},
      {"declared length, not 200", "HTTP/1.1 429 Slow\r\nRetry-After: 7\r\nContent-Length: " +
                                       std::to_string(kBody) + "\r\n\r\n", false, 429},
      {"chunked", "HTTP/1.1 503 Busy\r\nTransfer-Encoding: chunked\r\n\r\n", true, 503},
  };
  for (const auto& c : kCases) {
    StreamedBody body;
    test::RawServer server(loop, body.handler(c.head, kBody, c.chunked));
    Transport t(tlsSettings());
    auto r = loop.run([&]() -> asio::awaitable<Result<Response>> {
      Request req;
      req.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
      req.maxResponseBodyBytes = kLimit;
      co_return co_await t.roundTrip(Context(), req);
    });
    ASSERT_FALSE(r) << c.why;
    // The error is a typed one that keeps the status and headers, so a caller can still act on a
    // 429 or 503 whose body was too long.
    const auto* big = as<BodyTooLarge>(r.error());
    ASSERT_NE(big, nullptr) << c.why << ": " << r.error().message();
    EXPECT_TRUE(is(r.error(), errBodyTooLarge)) << c.why;
    EXPECT_EQ(big->status, c.status) << c.why;
    // The status line's headers stay readable: a 429's wait among them.
    if (c.status == 429) {
      EXPECT_EQ(big->headers.get("Retry-After"), "7") << c.why;
    }
    // The count is final only when the handler has stopped, so the test waits for that before
    // reading it. A quarter of the body, 16 MiB, leaves ample room for what socket buffers take
    // in.
    body.finished->get_future().wait();
    EXPECT_LT(body.written->load(), kBody / 4) << c.why;
  }
}

// A plain connection that tells how many bytes its reader had taken when it last asked for more.
class CountingStream final : public ByteStream {
 public:
  // readSome publishes the bytes taken so far before it reads again. A published value of n
  // therefore means that the reader has got n bytes and come back for more, not merely that they
  // arrived.
  CountingStream(std::unique_ptr<ByteStream> lower, std::shared_ptr<std::atomic<std::size_t>> takenAtLastRead)
      : lower_(std::move(lower)), asked_(std::move(takenAtLastRead)) {}
  asio::awaitable<Result<std::size_t>> readSome(const Context& ctx, MutableBytes buf) override {
    *asked_ = taken_;
    auto n = co_await lower_->readSome(ctx, buf);
    if (n) taken_ += *n;
    co_return n;
  }
  asio::awaitable<Err> write(const Context& ctx, std::span<const Bytes> buffers) override {
    co_return co_await lower_->write(ctx, buffers);
  }
  void close() override { lower_->close(); }

 private:
  std::unique_ptr<ByteStream> lower_;
  // Atomic because the test polls it from its own thread; taken_ is touched only by the coroutine
  // that reads.
  std::shared_ptr<std::atomic<std::size_t>> asked_;
  std::size_t taken_ = 0;
};

TEST_F(HttpTest, StalledPeersEndAtTheirDeadlines) {
  // Declares 100 body bytes and sends 4. The server then holds the connection open, so only the
  // deadline can end the request.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123";
  test::RawServer midBody(loop, reply(head, true));
  auto counted = tlsSettings();
  auto taken = std::make_shared<std::atomic<std::size_t>>(0);
  counted.dial = [taken](const Context& ctx, std::string host, std::uint16_t port)
      -> asio::awaitable<Result<std::unique_ptr<ByteStream>>> {
    auto conn = co_await dialTcp(ctx, std::move(host), port);
    if (!conn) co_return conn.error();
    co_return std::unique_ptr<ByteStream>(std::make_unique<CountingStream>(std::move(*conn), taken));
  };
  Transport t(counted);
  auto [ctx, cancel] = withTimeout(Context(), clock, 5s);
  auto pending = loop.start([&, c = ctx]() -> asio::awaitable<Result<Response>> {
    Request r;
    r.url = "http://127.0.0.1:" + std::to_string(midBody.port()) + "/";
    co_return co_await t.roundTrip(c, r);
  });
  // The answer has begun once the client, holding its head, waits for the rest of the body.
  for (int i = 0; i < 10'000 && *taken < head.size(); ++i) std::this_thread::sleep_for(1ms);
  // The loop above sleeps at most 10'000 times for 1 ms, so a broken client fails here instead of
  // hanging. Advancing the clock before this point could end the request before its status was
  // read, and the error would then have no status to carry.
  ASSERT_EQ(taken->load(), head.size());
  // The manual clock has not moved, so the 5 s deadline cannot have fired, however long the
  // polling took in real time.
  EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout);
  clock.advance(5s);
  auto r = std::move(*pending.get());
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), errDeadlineExceeded)) << r.error().message();
  // The answer had begun: its status stays readable for the caller's rules.
  ASSERT_NE(as<BodyReadFailed>(r.error()), nullptr) << r.error().message();
  EXPECT_EQ(as<BodyReadFailed>(r.error())->status, 200);

  // The transport's own limits: a response header that never comes, a TLS server that never answers.
  struct Case {
    const char* why;
    std::function<void(TransportSettings&)> setup;
    const char* scheme;
    const char* text;
  };
  // Each case sets one limit, 6 s or 10 s, and the 11 s advance below passes either. The https
  // case gets its TCP connection, then waits for a handshake answer that never comes.
  const Case kCases[] = {
      {"response header", [](TransportSettings& s) { s.responseHeaderTimeout = 6s; }, "http",
       "net/http: timeout awaiting response headers"},
      {"TLS handshake", [](TransportSettings& s) { s.tlsHandshakeTimeout = 10s; }, "https",
       "net/http: TLS handshake timeout"},
  };
  for (const auto& c : kCases) {
    test::RawServer silent(
        loop, [](const Context& life, std::unique_ptr<ByteStream>) -> asio::awaitable<void> { co_await life.wait(); });
    auto settings = tlsSettings();
    c.setup(settings);
    Transport tt(settings);
    auto p = loop.start([&]() -> asio::awaitable<Result<Response>> {
      Request req;
      req.url = std::string(c.scheme) + "://localhost:" + std::to_string(silent.port()) + "/";
      co_return co_await tt.roundTrip(Context(), req);
    });
    // The timer must exist before the clock moves. Armed after the advance, it would count from
    // the later time and never fire, and the wait for the result would hang.
    ASSERT_TRUE(kv::test::waitForTimers(clock, 1));
    clock.advance(11s);
    auto res = std::move(*p.get());
    EXPECT_FALSE(res) << c.why;
    if (res) continue;
    EXPECT_TRUE(isTimeout(res.error())) << c.why;
    // The transport's own limits count as timeouts but stay distinct from the end of the caller's
    // context, which gives errDeadlineExceeded as in the first part of this test.
    EXPECT_FALSE(is(res.error(), errDeadlineExceeded)) << c.why;
    EXPECT_EQ(res.error().message(), c.text) << c.why;
  }
}

// A transport that fails at once, or only when its context ends.
class ScriptedTripper final : public RoundTripper {
 public:
  explicit ScriptedTripper(bool stall) : stall_(stall) {}
  asio::awaitable<Result<Response>> roundTrip(const Context& ctx, Request) override {
    if (!stall_) co_return Err::make("connection refused");
    // Returns only once the context has ended, so the error it passes on is the context's own.
    co_await ctx.wait();
    co_return ctx.err();
  }

 private:
  bool stall_;
};

TEST_F(HttpTest, ClientLimitNamesOnlyRealExpiries) {
  ClientOptions options;
  options.timeout = 20s;
  options.clock = &clock;
  Request req;
  // Never dialed, as both trippers answer without a network.
  req.url = "http://127.0.0.1:1/";

  Client refusing(std::make_shared<ScriptedTripper>(false), options);
  auto r = loop.run([&]() -> asio::awaitable<Result<Response>> { co_return co_await refusing.send(Context(), req); });
  ASSERT_FALSE(r);
  // The failure came before the 20 s limit, so the client passes it on unchanged and does not call
  // it a timeout.
  EXPECT_EQ(r.error().message(), "connection refused");

  Client stalling(std::make_shared<ScriptedTripper>(true), options);
  auto pending = loop.start([&]() -> asio::awaitable<Result<Response>> { co_return co_await stalling.send(Context(), req); });
  ASSERT_TRUE(kv::test::waitForTimers(clock, 1));
  clock.advance(20s);
  auto late = std::move(*pending.get());
  ASSERT_FALSE(late);
  EXPECT_TRUE(is(late.error(), errDeadlineExceeded)) << late.error().message();
}

TEST_F(HttpTest, StaleKeptConnectionIsRetriedOnlyForRepeatableRequests) {
  // Answers as if the connection stays open, then closes it: the pool keeps a dead connection.
  test::HttpServer server(loop, [](const ServerRequest&) {
    ServerResponse r;
    // The answer has a length and no "Connection: close", so the client takes the connection for
    // reusable and keeps it, although the server closes it right after.
    r.raw = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    r.close = true;
    return r;
  });
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  Transport t(tlsSettings());
  ASSERT_TRUE(get(t, url));
  EXPECT_EQ(t.idleConnections(), 1u);
  auto again = get(t, url);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->body, "ok");
  // The second GET met the dead kept connection and was sent again on a new one: one connection
  // for each GET, 2 in all.
  EXPECT_EQ(server.connections(), 2);

  auto post = get(t, url, nullptr, "POST");
  // The POST meets the dead connection left by the second GET. Sending it again could carry out
  // its action twice, so it fails, and the count stays at 2.
  EXPECT_FALSE(post);
  EXPECT_EQ(server.connections(), 2);
}

TEST_F(HttpTest, RedirectPolicy) {
  test::HttpServer server(loop, [](const ServerRequest& r) {
    if (r.target == "/a") return ServerResponse{302, {{"Location", "/b"}}, ""};
    return ServerResponse{200, {}, "final " + r.method};
  });
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/a";
  static const ErrTag refused{"DoH redirect rejected"};
  std::vector<std::string> seen;
  struct Case {
    const char* why;
    RedirectPolicy policy;
    int status;
    bool refusedErr;
  };
  // Without a policy the 302 itself is the response. A policy that returns no error lets the
  // client go on, errUseLastResponse hands back the 302, and another error fails the request.
  const Case kCases[] = {
      {"default: not followed", nullptr, 302, false},
      {"refused", refuseRedirects(refused), 0, true},
      {"followed",
       [&](const Request& next, const std::vector<Request>& via) {
         // via holds the requests already made, so for the one hop from /a to /b its size is 1.
         seen.push_back(next.url + " after " + std::to_string(via.size()));
         return Err();
       },
       200, false},
      {"last response", [](const Request&, const std::vector<Request>&) { return Err::make(errUseLastResponse); }, 302,
       false},
  };
  for (const auto& c : kCases) {
    Client client(std::make_shared<Transport>(tlsSettings()), ClientOptions{c.policy});
    auto r = loop.run([&]() -> asio::awaitable<Result<Response>> {
      Request req;
      req.method = "POST";
      req.url = url;
      req.body = "x";
      co_return co_await client.send(Context(), req);
    });
    // Handled first because a refused redirect gives no response, so the 0 in its status field is
    // not compared.
    if (c.refusedErr) {
      EXPECT_TRUE(!r && is(r.error(), refused)) << c.why;
      continue;
    }
    ASSERT_TRUE(r) << c.why << ": " << r.error().message();
    EXPECT_EQ(r->status, c.status) << c.why;
    if (c.status == 200) {
      EXPECT_EQ(r->body, "final GET");  // a POST answered by 302 continues as GET
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"http://127.0.0.1:" + std::to_string(server.port()) + "/b after 1"}));
}

TEST_F(HttpTest, ConnectThroughTlsProxyToTlsOrigin) {
  test::HttpServer origin(
      loop,
      [](const ServerRequest& r) {
        return ServerResponse{200, {}, "origin " + r.target};
      },
      test::serverTls(pki.server.pem, pki.server.key.privatePem));
  test::ConnectProxy proxy(
      loop, [](const ServerRequest& r) { return r.headers.get("Proxy-Authorization") == "Basic good" ? 200 : 407; },
      test::serverTls(pki.server.pem, pki.server.key.privatePem));

  // Guards the values that the callbacks share with the test, which changes the credential between
  // requests. The callbacks do not suspend while they hold it.
  std::mutex mu;
  std::string credential = "Basic good";
  int headerCalls = 0;
  std::vector<std::string> answers;
  auto settings = tlsSettings();
  settings.keepAlive = false;  // every request opens its own tunnel
  ProxySettings ps;
  ps.url = "https://127.0.0.1:" + std::to_string(proxy.port());
  // Asked anew for each tunnel, so a changed credential takes effect at the next CONNECT.
  ps.connectHeaders = [&](const Context&, std::string proxyUrl) -> asio::awaitable<Result<Headers>> {
    std::lock_guard l(mu);
    ++headerCalls;
    EXPECT_EQ(proxyUrl, ps.url);
    co_return Headers{{"Proxy-Authorization", credential}};
  };
  // Called for refused tunnels as well as opened ones, with the headers that were sent, so an
  // answer can be matched to the credential it judged. Returning no error leaves the outcome to
  // the status.
  ps.onConnectAnswer = [&](const Context&, ProxyConnectAnswer a) -> asio::awaitable<Err> {
    std::lock_guard l(mu);
    answers.push_back(std::to_string(a.status) + " " + a.headers.get("X-Proxy").value_or("") + " " +
                      a.requestHeaders.get("Proxy-Authorization").value_or("") + " " + a.target);
    co_return Err();
  };
  settings.proxy = ps;
  Transport t(settings);
  Recorder rec;
  const std::string target = "localhost:" + std::to_string(origin.port());
  const std::string url = "https://" + target + "/v1/time";

  auto ok = get(t, url, rec.trace());
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->body, "origin /v1/time");
  auto events = rec.take();
  EXPECT_EQ(std::count(events.begin(), events.end(), "tls done"), 2) << "proxy leg and origin leg";

  {
    // Works only because keepAlive is off: a kept tunnel would serve the next request without
    // asking for headers again.
    std::lock_guard l(mu);
    credential = "Basic stale";
  }
  auto refused = get(t, url);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("proxy refused CONNECT: 407"), std::string::npos)
      << refused.error().message();

  std::lock_guard l(mu);
  EXPECT_EQ(headerCalls, 2);
  EXPECT_EQ(answers, (std::vector<std::string>{"200 test Basic good " + target, "407 test Basic stale " + target}));
  auto seen = proxy.requests();
  // Both tunnels were asked for, one opened and one refused. The CONNECT target is the origin's
  // host and port, without scheme or path.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "CONNECT");
  EXPECT_EQ(seen[0].target, target);
}

TEST_F(HttpTest, DialErrorsAreRecognisable) {
  Transport t(tlsSettings());
  // A port bound but never listened on refuses connections, and stays ours while it is dialed: a
  // port let go may be taken by anyone on the machine in the meantime.
  asio::ip::tcp::acceptor held(loop.executor());
  boost::system::error_code ec;
  held.open(asio::ip::tcp::v4(), ec);
  // Port 0 lets the system pick a free port, which is read back below. Without a call to listen, a
  // dial to it is refused.
  if (!ec) held.bind({asio::ip::make_address_v4("127.0.0.1"), 0}, ec);
  ASSERT_FALSE(ec) << ec.message();
  const std::uint16_t closedPort = held.local_endpoint().port();
  auto refused = get(t, "http://127.0.0.1:" + std::to_string(closedPort) + "/");
  ASSERT_FALSE(refused);
  ASSERT_NE(as<NetOpError>(refused.error()), nullptr) << refused.error().message();
  EXPECT_EQ(as<NetOpError>(refused.error())->op, "dial");

  // Names under .invalid are reserved and never resolve, so this fails in the lookup and gives a
  // DnsError with the name, where the refused port gave a NetOpError from the dial.
  auto unknown = get(t, "http://no-such-host.invalid/");
  ASSERT_FALSE(unknown);
  ASSERT_NE(as<DnsError>(unknown.error()), nullptr) << unknown.error().message();
  EXPECT_EQ(as<DnsError>(unknown.error())->name, "no-such-host.invalid");
}

// A system lookup answers from a thread of its own, and its caller's owner may destroy the
// caller's loop as soon as the answer is in: by then that thread must be done with the loop. A
// thread that still touched it shows as a use of freed memory (or a loop that stops too soon) in
// one of the rounds.
TEST(SystemLookup, IsDoneWithTheCallersLoopOnceItAnswers) {
  // The outcome depends on how the two threads happen to interleave, so one pass proves little;
  // 200 rounds, each with a new loop, give a late touch many chances to show.
  for (int round = 0; round < 200; ++round) {
    auto own = std::make_unique<Loop>(1);
    auto r = own->run([]() -> asio::awaitable<Result<std::vector<IpAddr>>> {
      co_return co_await lookupIp(Context(), "localhost", "ip4");
    });
    // Destroyed before the result is looked at, to leave as little time as possible between the
    // answer and the end of the loop.
    own.reset();
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_FALSE(r->empty());
  }
}

}  // namespace
}  // namespace kv::net
