// The one translation unit that instantiates Beast's HTTP reader and writer (over our byte-stream
// adapter).
#include "host/net/http.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cctype>
#include <deque>
#include <map>
#include <mutex>
#include <tuple>

#include "host/net/errors.h"
#include "host/net/stream_adapter.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using boost::system::error_code;

namespace kv::net {

// Sends HTTP/1.1 requests over pooled byte streams and follows redirects on top of that. A client
// call goes through the transport's round trip, which validates the request, takes an idle
// connection or dials one (plain, TLS or through a proxy tunnel), and runs one exchange on it. The
// stream then goes back to the idle pool or is closed. The pool is the shared state and its mutex
// guards it; streams are closed outside that lock. Contexts interrupt pending I/O by closing the
// stream, so after a wait the code asks the context before it believes the I/O error.
const ErrTag errUseLastResponse{"use last response"};

namespace {

// With this token a failed Beast operation comes back as the first element of a tuple instead of
// being thrown, so each call site can weigh it against the state of the context.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The size test comes first because std::equal is given no end for b and would read past it. The
// bytes are taken as unsigned char because std::tolower is undefined for negative values.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// Decides whether roundTrip may send a request a second time. The comparison is case-sensitive and
// PUT and DELETE are not listed, so those are sent once even when a reused connection fails.
bool idempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
}

// Appends with add rather than set, so repeated fields such as two Set-Cookie lines stay separate
// and in the order received.
template <class Fields>
Headers headersOf(const Fields& fields) {
  Headers h;
  for (const auto& f : fields) h.add(std::string(f.name_string()), std::string(f.value()));
  return h;
}

// The error of a Beast read or write, with the byte stream's own error where that failed.
Err httpError(const error_code& ec, const detail::StreamAdapter& ad, bool reading) {
  if (ec == http::error::header_limit) return Err::make(errHeaderTooLarge);
  // The adapter reports a failure of the byte stream with one generic code and keeps the real
  // error per direction. The direction in use is asked first, then the other; if neither holds an
  // error, the generic code falls through to the cases below.
  if (ec == detail::lowerError()) {
    Err e = reading ? ad.errors().read : ad.errors().write;
    if (!e) e = reading ? ad.errors().write : ad.errors().read;
    if (e) return e;
  }
  if (ec == http::error::end_of_stream || ec == asio::error::eof) return Err::make(errEOF);
  if (ec == http::error::partial_message) return Err::make(errUnexpectedEOF);
  // Compares the category, not the code, so it takes in the Beast HTTP errors that were not picked
  // out above, for instance a bad status line.
  if (ec.category() == http::make_error_code(http::error::body_limit).category()) {
    return Err::make("malformed HTTP response: " + ec.message());
  }
  return Err::make("http: " + ec.message());
}

// The flag tells whether a time limit was set at all, so that callers report a timeout only where
// one could run out.
struct ContextPair {
  WithCancel wc;
  bool limited = false;
};

// A zero or negative limit means no limit: the child context then ends only with its parent or by
// cancel. Callers cancel it when the guarded step is over.
ContextPair limitedContext(const Context& parent, Clock& clock, Duration limit) {
  if (limit > Duration::zero()) return {withTimeout(parent, clock, limit), true};
  return {withCancel(parent), false};
}

struct Conn {
  std::shared_ptr<ByteStream> stream;
  bool reused = false;
};

// The outcome of one request on one connection. keep says the stream may go back to the pool;
// nothingReceived is set when the write failed, or when reading the head failed with parser and
// buffer both empty, and it is what permits a retry.
struct Exchange {
  Result<Response> response = Err::make("no response");
  bool keep = false;
  bool nothingReceived = false;
};

}  // namespace

// The name must be a non-empty token: "X-Id" passes, "X Id" fails on the space. The value may hold
// anything but CR, LF and NUL, since a line break in it would start a new header line on the wire.
bool validHeaderField(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    const bool token =
        std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!token) return false;
  }
  // The length 3 is given explicitly because the NUL inside the literal would otherwise end the
  // set after CR and LF.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

namespace {
// Stops at the first bad field. The error names the field but leaves out its value.
Err checkHeaders(const Headers& headers) {
  for (const auto& [name, value] : headers.fields()) {
    if (!validHeaderField(name, value)) return Err::make("http: invalid header field \"" + name + "\"");
  }
  return Err();
}
}  // namespace

// The new field goes to the end, not to the old place: with A:1, B:2, a:3, setting A to 9 leaves
// B:2, A:9.
void Headers::set(std::string name, std::string value) {
  remove(name);
  add(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  fields_.erase(
      std::remove_if(fields_.begin(), fields_.end(), [&](const Field& f) { return equalFold(f.first, name); }),
      fields_.end());
}

std::optional<std::string> Headers::get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (equalFold(f.first, name)) return f.second;
  }
  return std::nullopt;
}

std::vector<std::string> Headers::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_) {
    if (equalFold(f.first, name)) out.push_back(f.second);
  }
  return out;
}

// Held by shared_ptr so that a running coroutine can keep it alive after its Transport is gone,
// and so that idle timers can refer to it weakly.
struct Transport::Impl : std::enable_shared_from_this<Impl> {
  // A parked connection with the time it was parked. The id is unique within this Impl and lets a
  // timer name its entry without holding an iterator that later changes to the deque would
  // invalidate.
  struct Idle {
    std::shared_ptr<ByteStream> stream;
    MonoTime since;
    Clock::TimerId timer = 0;
    std::uint64_t id = 0;
  };

  explicit Impl(TransportSettings settings) : s(std::move(settings)), clock(s.clock ? *s.clock : systemClock()) {}

  TransportSettings s;
  // Initialised from s.clock, so s has to stay declared before it.
  Clock& clock;
  mutable std::mutex mu;
  std::map<std::string, std::deque<Idle>> idle;  // most recent last
  std::uint64_t nextId = 1;

  // Catches connections that were parked by a round trip still running after the Transport itself
  // had been destroyed.
  ~Impl() { closeIdle(); }

  // Takes the most recently parked stream, which has had the least time to be dropped by the
  // server. Empty lists are erased so that the map does not grow with hosts once visited.
  std::optional<Idle> takeIdle(const std::string& key) {
    std::optional<Idle> out;
    {
      std::lock_guard lock(mu);
      auto it = idle.find(key);
      if (it == idle.end() || it->second.empty()) return out;
      out.emplace(std::move(it->second.back()));
      it->second.pop_back();
      if (it->second.empty()) idle.erase(it);
    }
    // The timer may already have fired and be waiting for the lock. That does no harm, because
    // expire looks the entry up by id and finds nothing.
    clock.cancel(out->timer);
    return out;
  }

  // Takes over the stream in every case, either parking or closing it. When the list is full the
  // newcomer is closed and the older entries stay: with maxIdlePerHost 2, a third stream for the
  // same key is closed at once.
  void putIdle(const std::string& key, std::shared_ptr<ByteStream> stream) {
    if (!s.keepAlive || s.maxIdlePerHost == 0) {
      stream->close();
      return;
    }
    std::unique_lock lock(mu);
    auto& list = idle[key];
    if (list.size() >= s.maxIdlePerHost) {
      lock.unlock();
      stream->close();
      return;
    }
    Idle entry{std::move(stream), clock.now(), 0, nextId++};
    if (s.idleTimeout > Duration::zero()) {
      // A weak pointer, so a pending timer neither keeps the Impl alive nor touches it after its
      // end.
      std::weak_ptr<Impl> weak = weak_from_this();
      entry.timer = clock.schedule(entry.since + s.idleTimeout, [weak, key, id = entry.id] {
        if (auto self = weak.lock()) self->expire(key, id);
      });
    }
    list.push_back(std::move(entry));
  }

  // Runs from the idle timer. The entry may have been taken or cleared in the meantime, and then
  // there is nothing to close.
  void expire(const std::string& key, std::uint64_t id) {
    std::shared_ptr<ByteStream> victim;
    {
      std::lock_guard lock(mu);
      auto it = idle.find(key);
      if (it == idle.end()) return;
      auto& list = it->second;
      auto pos = std::find_if(list.begin(), list.end(), [&](const Idle& i) { return i.id == id; });
      if (pos == list.end()) return;
      victim = std::move(pos->stream);
      list.erase(pos);
      if (list.empty()) idle.erase(it);
    }
    victim->close();
  }

  // Swaps the whole map out under the lock, then cancels and closes without it, so other calls are
  // not held up and find an empty pool.
  void closeIdle() {
    std::map<std::string, std::deque<Idle>> all;
    {
      std::lock_guard lock(mu);
      all.swap(idle);
    }
    for (auto& [key, list] : all) {
      for (auto& i : list) {
        clock.cancel(i.timer);
        i.stream->close();
      }
    }
  }

  std::size_t idleCount() const {
    std::lock_guard lock(mu);
    std::size_t n = 0;
    for (const auto& [key, list] : idle) n += list.size();
    return n;
  }

  // Uses the configured dial function if there is one, else TCP. When the context has ended, its
  // error replaces the dial's own, and the trace is told that same final error.
  asio::awaitable<Result<std::unique_ptr<ByteStream>>> dialPlain(const Context& ctx, const std::string& host,
                                                                 std::uint16_t port, const ClientTrace* trace) {
    const std::string addr = joinHostPort(host, port);
    if (trace && trace->connectStart) trace->connectStart(addr);
    Result<std::unique_ptr<ByteStream>> r = Err::make("no dial");
    if (s.dial) {
      DialFn dial = s.dial;  // lives in this frame until the dial has finished
      r = co_await dial(ctx, host, port);
    } else {
      r = co_await dialTcp(ctx, host, port, {}, trace);
    }
    if (!r && ctx.done()) r = ctx.err();
    if (trace && trace->connectDone) trace->connectDone(addr, r ? Err() : r.error());
    co_return r;
  }

  asio::awaitable<Result<std::unique_ptr<TlsStream>>> handshake(const Context& ctx, std::unique_ptr<ByteStream> lower,
                                                                TlsConfig cfg, std::string host,
                                                                const ClientTrace* trace) {
    if (trace && trace->tlsHandshakeStart) trace->tlsHandshakeStart();
    auto [hctx, limited] = limitedContext(ctx, clock, s.tlsHandshakeTimeout);
    auto r = co_await tlsClient(hctx.ctx, std::move(lower), std::move(cfg), host);
    // Must be read before the cancel below, which would make hctx look expired every time. Asking
    // ctx as well separates the handshake limit from an end of the caller's context.
    const bool ranOut = hctx.ctx.done() && !ctx.done();
    hctx.cancel();
    // The caller's own cancellation or deadline wins over the handshake timeout, and either
    // replaces the raw handshake error. A handshake that succeeded stands even if its limit ran
    // out at the last moment.
    if (!r && ctx.done()) r = ctx.err();
    if (!r && ranOut && limited) r = makeTimeoutError("tls handshake", host, "net/http: TLS handshake timeout");
    if (trace && trace->tlsHandshakeDone) trace->tlsHandshakeDone(r ? r->get() : nullptr, r ? Err() : r.error());
    co_return r;
  }

  asio::awaitable<Result<std::unique_ptr<ByteStream>>> dialTls(const Context& ctx, const std::string& host,
                                                               std::uint16_t port, const ClientTrace* trace,
                                                               bool proxyLeg) {
    // A custom TLS dialer replaces both the TCP dial and the handshake, so s.tls and the handshake
    // timeout are not applied on this path.
    if (s.tlsDial) {
      TlsDialFn dial = s.tlsDial;
      auto r = co_await dial(ctx, host, port, trace);
      if (!r) co_return ctx.done() ? ctx.err() : r.error();
      co_return std::unique_ptr<ByteStream>(std::move(*r));
    }
    auto plain = co_await dialPlain(ctx, host, port, trace);
    if (!plain) co_return plain.error();
    TlsConfig cfg = s.tls;
    // The configured server name is meant for the origin and must not be used in the handshake
    // with the proxy, whose own host is passed instead.
    if (proxyLeg) cfg.serverName.clear();
    auto r = co_await handshake(ctx, std::move(*plain), std::move(cfg), host, trace);
    if (!r) co_return r.error();
    co_return std::unique_ptr<ByteStream>(std::move(*r));
  }

  // CONNECT through the proxy on `pc`; no error when the tunnel to `target` is open.
  asio::awaitable<Err> tunnel(const Context& ctx, const std::shared_ptr<ByteStream>& pc, const ProxySettings& proxy,
                              const Url& target) {
    Headers extra;
    if (proxy.connectHeaders) {
      auto fn = proxy.connectHeaders;
      auto h = co_await fn(ctx, proxy.url);
      if (!h) co_return h.error();
      extra = std::move(*h);
    }
    if (Err e = checkHeaders(extra)) co_return e.wrap("proxy CONNECT");
    auto ex = co_await asio::this_coro::executor;
    detail::StreamAdapter ad(ex, pc);
    // Closing the stream is what wakes a pending read or write when the context ends. The
    // resulting I/O error is only a symptom, hence ctx.done() is tested before wec and rec.
    ScopedHook hook(ctx, [pc] { pc->close(); });
    http::request<http::empty_body> req{http::verb::connect, target.hostPort(), 11};
    req.set(http::field::host, target.hostPort());
    for (const auto& [name, value] : extra.fields()) req.insert(name, value);
    auto [wec, wn] = co_await http::async_write(ad, req, kTuple);
    if (ctx.done()) co_return ctx.err();
    if (wec) co_return httpError(wec, ad, false).wrap("proxy CONNECT");

    auto [hctx, limited] = limitedContext(ctx, clock, s.responseHeaderTimeout);
    std::optional<ScopedHook> headerHook(std::in_place, hctx.ctx, [pc] { pc->close(); });
    beast::flat_buffer buf;
    http::response_parser<http::empty_body> p;
    // Beast takes a 32-bit limit. A larger setting is clamped to 4294967295 instead of being cut
    // to its low bits, which could leave a tiny limit.
    p.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(s.maxHeaderBytes, UINT32_MAX)));
    p.skip(true);  // an answer to CONNECT has no body; the tunnel follows
    auto [rec, rn] = co_await http::async_read_header(ad, buf, p, kTuple);
    const bool ranOut = hctx.ctx.done() && !ctx.done();
    // The hook has to go before the cancel, which would otherwise run it and close the tunnel that
    // was just opened.
    headerHook.reset();
    hctx.cancel();
    if (ctx.done()) co_return ctx.err();
    if (ranOut) co_return makeTimeoutError("proxy CONNECT", proxy.url, "net/http: timeout awaiting proxy answer");
    if (rec) co_return httpError(rec, ad, true).wrap("proxy CONNECT");

    ProxyConnectAnswer answer;
    answer.proxyUrl = proxy.url;
    answer.target = target.hostPort();
    answer.requestHeaders = std::move(extra);
    answer.status = p.get().result_int();
    answer.headers = headersOf(p.get());
    // Copied out because answer is moved into the callback before the status is judged. The
    // callback sees refusals too, and an error from it takes precedence over the refusal error.
    const int status = answer.status;
    const std::string reason(p.get().reason());
    if (proxy.onConnectAnswer) {
      auto fn = proxy.onConnectAnswer;
      if (Err e = co_await fn(ctx, std::move(answer))) co_return e;
    }
    if (status != 200) co_return Err::make("proxy refused CONNECT: " + std::to_string(status) + " " + reason);
    // The origin speaks only after our first TLS record; early bytes mean a confused proxy.
    if (buf.size() != 0) co_return Err::make("proxy CONNECT: unexpected data after the answer");
    co_return Err();
  }

  // Returns a stream ready for HTTP to the origin. With a proxy there can be two TLS layers, one
  // to an https proxy and one to the origin inside the tunnel; http targets also go through
  // CONNECT.
  asio::awaitable<Result<std::unique_ptr<ByteStream>>> connect(const Context& ctx, const Url& url,
                                                               const ClientTrace* trace) {
    if (ctx.done()) co_return ctx.err();
    if (!s.proxy) {
      if (url.secure()) co_return co_await dialTls(ctx, url.host, url.port, trace, false);
      co_return co_await dialPlain(ctx, url.host, url.port, trace);
    }
    ProxySettings proxy = *s.proxy;
    auto p = parseUrl(proxy.url);
    if (!p) co_return p.error().wrap("proxy");
    if (p->scheme != "https" && p->scheme != "http") co_return Err::make("proxy: unsupported scheme " + p->scheme);
    // Two statements, not a conditional of two co_awaits: g++ 12 destroys such a temporary twice.
    Result<std::unique_ptr<ByteStream>> pr = Err::make("proxy: not dialed");
    if (p->scheme == "https") {
      pr = co_await dialTls(ctx, p->host, p->port, trace, true);
    } else {
      pr = co_await dialPlain(ctx, p->host, p->port, trace);
    }
    if (!pr) co_return pr.error();
    // Shared from here on because the hooks in tunnel keep their own reference to the stream in
    // order to close it.
    std::shared_ptr<ByteStream> pc(std::move(*pr));
    if (Err e = co_await tunnel(ctx, pc, proxy, url)) {
      pc->close();
      co_return ctx.done() ? ctx.err() : e;
    }
    // The tunnel owns the proxy connection from here on.
    struct Tunnel final : ByteStream {
      explicit Tunnel(std::shared_ptr<ByteStream> l) : lower(std::move(l)) {}
      ~Tunnel() override { lower->close(); }
      asio::awaitable<Result<std::size_t>> readSome(const Context& c, MutableBytes b) override {
        return lower->readSome(c, b);
      }
      asio::awaitable<Err> write(const Context& c, std::span<const Bytes> b) override { return lower->write(c, b); }
      void close() override { lower->close(); }
      std::shared_ptr<ByteStream> lower;
    };
    std::unique_ptr<ByteStream> through = std::make_unique<Tunnel>(std::move(pc));
    if (!url.secure()) co_return std::move(through);
    auto r = co_await handshake(ctx, std::move(through), s.tls, url.host, trace);
    if (!r) co_return r.error();
    co_return std::unique_ptr<ByteStream>(std::move(*r));
  }

  // Writes one request and reads its final answer. It does not close the stream after an ordinary
  // failure; roundTrip closes or parks it according to the result.
  asio::awaitable<Exchange> exchange(const Context& ctx, std::shared_ptr<ByteStream> conn, const Url& url,
                                     const Request& req) {
    Exchange out;
    auto ex = co_await asio::this_coro::executor;
    detail::StreamAdapter ad(ex, conn);
    ScopedHook hook(ctx, [conn] { conn->close(); });

    http::request<http::string_body> breq;
    breq.version(11);
    breq.method_string(req.method);
    breq.target(url.target);
    breq.set(http::field::host, url.authority());
    for (const auto& [name, value] : req.headers.fields()) {
      // These three are derived here from the URL and the body. A caller's copy could contradict
      // them and make the server misjudge where the message ends.
      if (equalFold(name, "Host") || equalFold(name, "Content-Length") || equalFold(name, "Transfer-Encoding"))
        continue;
      breq.insert(name, value);
    }
    if (!s.keepAlive) breq.set(http::field::connection, "close");
    breq.body() = req.body;
    // A POST, PUT or PATCH with no body still announces Content-Length: 0, while a GET without a
    // body sends no length.
    if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
      breq.content_length(req.body.size());
    }
    auto [wec, wn] = co_await http::async_write(ad, breq, kTuple);
    if (ctx.done()) {
      out.response = ctx.err();
      co_return out;
    }
    if (wec) {
      out.response = httpError(wec, ad, false);
      out.nothingReceived = true;
      co_return out;
    }

    // A request's own limit wins; zero there means the transport's setting.
    const std::size_t bodyLimit = req.maxResponseBodyBytes ? req.maxResponseBodyBytes : s.maxBodyBytes;
    // Lives outside the loop because one read may bring an interim head together with the start of
    // the next one. The parser handles a single message and is built anew on each turn.
    beast::flat_buffer buf;
    std::optional<http::response_parser<http::string_body>> p;
    // A declared length past the limit is known from the head alone: nothing of the body is read.
    bool declaredTooLong = false;
    for (;;) {
      p.emplace();
      p->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(s.maxHeaderBytes, UINT32_MAX)));
      p->body_limit(bodyLimit);
      // An answer to HEAD may declare a length yet carries no body; without skip the parser would
      // wait for bytes that never come.
      if (req.method == "HEAD") p->skip(true);
      // Made anew on each turn, so an interim answer restarts the header timeout. The body read
      // further down is bound only by ctx.
      auto [hctx, limited] = limitedContext(ctx, clock, s.responseHeaderTimeout);
      std::optional<ScopedHook> headerHook(std::in_place, hctx.ctx, [conn] { conn->close(); });
      auto [rec, rn] = co_await http::async_read_header(ad, buf, *p, kTuple);
      const bool ranOut = hctx.ctx.done() && !ctx.done();
      headerHook.reset();  // before the cancel below, which would run it
      hctx.cancel();
      if (ctx.done()) {
        out.response = ctx.err();
        co_return out;
      }
      if (ranOut && limited) {
        out.response = makeTimeoutError("read", url.hostPort(), "net/http: timeout awaiting response headers");
        co_return out;
      }
      if (rec == http::error::body_limit) {
        declaredTooLong = true;  // judged below, with the status known
        break;
      }
      if (rec) {
        out.nothingReceived = !p->got_some() && buf.size() == 0;
        out.response = httpError(rec, ad, true);
        co_return out;
      }
      const int status = p->get().result_int();
      // A 100 followed by a 200 takes two turns and only the 200 is reported. 101 counts as final
      // because the connection then changes protocol.
      if (status >= 100 && status < 200 && status != 101) continue;  // interim answers
      break;
    }
    const int status = p->get().result_int();
    if (req.trace && req.trace->gotResponseHead) req.trace->gotResponseHead(status);
    error_code bec;
    // The parser stops a chunked or unbounded body one chunk or read past the limit.
    if (!declaredTooLong && !p->is_done()) {
      auto [ec2, n2] = co_await http::async_read(ad, buf, *p, kTuple);
      bec = ec2;
    }
    if (declaredTooLong || bec == http::error::body_limit) {
      out.response = Err::withDetail(std::make_shared<BodyTooLarge>(status, bodyLimit, headersOf(p->get())),
                                     errBodyTooLarge.text, Err::make(errBodyTooLarge));
      co_return out;
    }
    // Once the answer has begun its status stands, also when the request's context ended while
    // the body was on its way: the caller judges a started answer, it never sees it as no answer.
    if (ctx.done() || bec) {
      Err cut = ctx.done() ? ctx.err() : httpError(bec, ad, true);
      out.response =
          Err::withDetail(std::make_shared<BodyReadFailed>(status, headersOf(p->get())), cut.message(), cut);
      co_return out;
    }
    Response resp;
    resp.status = status;
    resp.reason = std::string(p->get().reason());
    resp.headers = headersOf(p->get());
    resp.body = std::move(p->get().body());
    // The stream is reusable only if both sides allow it and nothing is left in buf. Left-over
    // bytes would be lost with this frame or belong to no request, and after a 101 the stream no
    // longer speaks HTTP.
    out.keep = s.keepAlive && p->get().keep_alive() && buf.size() == 0 && status != 101;
    out.response = std::move(resp);
    co_return out;
  }
};

Transport::Transport(TransportSettings settings) : impl_(std::make_shared<Impl>(std::move(settings))) {}
// Parked connections are closed at once, though the Impl itself may live on in round trips still
// under way.
Transport::~Transport() { impl_->closeIdle(); }

const TransportSettings& Transport::settings() const { return impl_->s; }
void Transport::closeIdleConnections() { impl_->closeIdle(); }
std::size_t Transport::idleConnections() const { return impl_->idleCount(); }

// The copy shares the settings but not the pool: it starts with no idle connections. An empty
// change function gives a plain copy.
std::shared_ptr<Transport> Transport::clone(const std::function<void(TransportSettings&)>& change) const {
  TransportSettings copy = impl_->s;
  if (change) change(copy);
  return std::make_shared<Transport>(std::move(copy));
}

asio::awaitable<Result<std::unique_ptr<ByteStream>>> Transport::connect(const Context& ctx, Url url,
                                                                        const ClientTrace* trace) {
  // Keeps the Impl alive while this coroutine is suspended, even if the Transport is destroyed.
  // ctx and trace are not copied and must outlast the call.
  auto impl = impl_;
  co_return co_await impl->connect(ctx, url, trace);
}

// Checks everything about the request before it touches a connection. An answer of any status
// counts as success here; errors mean that no complete answer was obtained.
asio::awaitable<Result<Response>> Transport::roundTrip(const Context& ctx, Request request) {
  auto impl = impl_;
  if (ctx.done()) co_return ctx.err();
  auto url = parseUrl(request.url);
  if (!url) co_return url.error();
  if (url->scheme != "http" && url->scheme != "https")
    co_return Err::make("unsupported protocol scheme \"" + url->scheme + "\"");
  if (Err e = checkHeaders(request.headers)) co_return e;
  if (!validHeaderField(request.method, "")) co_return Err::make("http: invalid method \"" + request.method + "\"");
  // The scheme is part of the key so that a plain stream is never handed to an https request for
  // the same host and port.
  const std::string key = url->scheme + "://" + url->hostPort();
  const ClientTrace* trace = request.trace.get();

  // At most two turns: only the first may use a parked connection, and the retry condition at the
  // end requires that first turn.
  for (int attempt = 0;; ++attempt) {
    Conn conn;
    if (attempt == 0) {
      if (auto idle = impl->takeIdle(key)) {
        conn = {std::move(idle->stream), true};
        if (trace && trace->gotConn) trace->gotConn(true, impl->clock.now() - idle->since);
      }
    }
    if (!conn.stream) {
      auto c = co_await impl->connect(ctx, *url, trace);
      if (!c) co_return c.error();
      conn = {std::shared_ptr<ByteStream>(std::move(*c)), false};
      if (trace && trace->gotConn) trace->gotConn(false, Duration::zero());
    }
    Exchange x = co_await impl->exchange(ctx, conn.stream, *url, request);
    if (x.response) {
      if (x.keep)
        impl->putIdle(key, std::move(conn.stream));
      else
        conn.stream->close();
      co_return std::move(x.response);
    }
    conn.stream->close();
    // A kept connection that the server closed while it was idle fails before any answer; a
    // request that may be repeated gets one fresh connection.
    if (attempt == 0 && conn.reused && x.nothingReceived && idempotent(request.method) && !ctx.done()) continue;
    co_return std::move(x.response);
  }
}

// The policy holds a reference to the tag, so the tag must outlive it, as one at namespace scope
// does. With errUseLastResponse the client returns the redirect answer itself; another tag makes
// the call fail.
RedirectPolicy refuseRedirects(const ErrTag& tag) {
  return [&tag](const Request&, const std::vector<Request>&) { return Err::make(tag); };
}

Client::Client(std::shared_ptr<RoundTripper> transport, ClientOptions options)
    : transport_(std::move(transport)), options_(std::move(options)) {}

asio::awaitable<Result<Response>> Client::send(const Context& parent, Request request) {
  // Ten redirects are followed, so up to eleven requests are sent. At the tenth, via holds 10
  // entries and passes; the eleventh makes it 11 and ends the call.
  constexpr int kMaxRedirects = 10;
  auto transport = transport_;
  RedirectPolicy policy = options_.redirect;
  Clock& clock = options_.clock ? *options_.clock : systemClock();
  // One limit spans the whole chain of redirects; it is not renewed for each hop.
  auto [ctx, limited] = limitedContext(parent, clock, options_.timeout);
  std::vector<Request> via;
  for (;;) {
    // Copied because request is moved into via before the later error messages are built.
    const std::string method = request.method;
    const std::string where = request.url;
    auto r = co_await transport->roundTrip(ctx.ctx, request);
    if (!r) {
      // Read before cancelling: afterwards the request's context has always ended.
      const bool expired = limited && ctx.ctx.done();
      ctx.cancel();
      // The parent is asked first, so a caller who cancelled sees that error and not the client's
      // own deadline.
      if (parent.done()) co_return parent.err();
      if (expired) co_return Err::make(errDeadlineExceeded);
      co_return r.error();
    }
    const int status = r->status;
    auto location = r->headers.get("Location");
    const bool redirect =
        (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) && location;
    // Without a policy redirects are not followed and the 3xx answer is returned as it is.
    if (!redirect || !policy) {
      ctx.cancel();
      co_return r;
    }
    auto base = parseUrl(request.url);
    if (!base) co_return base.error();
    auto target = resolveUrl(*base, *location);
    if (!target) co_return target.error().wrap(method + " " + where);
    Request next = request;
    next.url = target->text();
    // A POST answered with 302 becomes a GET without a body, while 307 and 308 repeat method and
    // body. A PUT answered with 302 also stays a PUT; a HEAD stays a HEAD even after 303.
    if (status == 303 || ((status == 301 || status == 302) && request.method == "POST")) {
      if (next.method != "HEAD") next.method = "GET";
      next.body.clear();
      next.headers.remove("Content-Type");
    }
    if (target->host != base->host) {
      // Credentials belong to the origin they were meant for.
      next.headers.remove("Authorization");
      next.headers.remove("Cookie");
    }
    via.push_back(std::move(request));
    if (via.size() > kMaxRedirects) co_return Err::make(method + " " + where + ": stopped after 10 redirects");
    // The policy sees the request about to be sent and those already answered, oldest first,
    // including the one that was just redirected.
    if (Err e = policy(next, via)) {
      ctx.cancel();
      if (is(e, errUseLastResponse)) co_return r;
      co_return e.wrap(method + " " + where);
    }
    request = std::move(next);
  }
}

}  // namespace kv::net
