/*
 * Runs one client exchange per call, blocking the caller until it ends or its deadline passes.
 * fetch sends a built HTTP request and parses one response, while exchangeRaw sends bytes as given
 * and gathers whatever comes back. Both set up a Conn, which fixes the certificate checks before
 * anything connects, and pass a coroutine to runWithDeadline, which drives it on the calling
 * thread. That coroutine works on its caller's locals by reference, so it has to finish before
 * they go; each call has its own io_context and shares nothing with other calls.
 */
#include "https_client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace kv::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
// Failures come back as the first tuple element instead of being thrown, so each step can name
// itself in the error.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

struct Conn {
  explicit Conn(asio::io_context& io, const HttpsTarget& t) : sslCtx(ssl::context::tls_client), sock(io) {
    sslCtx.set_verify_mode(ssl::verify_peer);
    // Default trust paths are not loaded, so an empty caPem leaves no root and a TLS handshake
    // fails verification.
    if (!t.caPem.empty()) sslCtx.add_certificate_authority(asio::buffer(t.caPem));
    // The SSL object takes its verify mode from the context when created, so the context is
    // configured first.
    stream.emplace(sock, sslCtx);
    SSL* s = stream->native_handle();
    if (!t.serverName.empty()) {
      // This only tells the server which name is wanted; the next call is what makes verification
      // reject a certificate for another name.
      SSL_set_tlsext_host_name(s, t.serverName.c_str());
      SSL_set1_host(s, t.serverName.c_str());
    } else {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s), t.address.c_str());
    }
    if (t.verifyAt) X509_VERIFY_PARAM_set_time(SSL_get0_param(s), std::chrono::system_clock::to_time_t(*t.verifyAt));
  }
  ssl::context sslCtx;
  tcp::socket sock;
  // Refers to sock, so it is declared after it and destroyed before it.
  std::optional<ssl::stream<tcp::socket&>> stream;
};

// Runs `task` on a private io_context until it finishes or the deadline passes; then the socket is
// closed so that the task ends promptly.
template <class Task>
void runWithDeadline(asio::io_context& io, Conn& conn, Task task, std::chrono::steady_clock::duration deadline) {
  bool finished = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await task();
    finished = true;
  }, asio::detached);
  // Returns early once the coroutine ends and no work is left, so a quick exchange does not wait
  // out the deadline.
  io.run_for(deadline);
  if (!finished) {
    boost::system::error_code ignored;
    // Closing cancels the pending operation; the second run below lets the coroutine resume with
    // that error and return while its references are still valid.
    conn.sock.close(ignored);
    io.restart();
    io.run_for(std::chrono::seconds(5));
  }
}

}  // namespace

FetchResult fetch(const HttpsTarget& target, const FetchRequest& request, std::chrono::steady_clock::duration deadline) {
  asio::io_context io;
  Conn conn(io, target);
  FetchResult out;
  // Stands until a step replaces it: a read cut off by the deadline resumes with an error and
  // reports "read: " instead.
  out.error = "deadline";
  auto task = [&]() -> asio::awaitable<void> {
    tcp::endpoint ep(asio::ip::make_address(target.address), target.port);
    auto [ec] = co_await conn.sock.async_connect(ep, kAwait);
    if (ec) {
      out.error = "connect: " + ec.message();
      co_return;
    }
    boost::system::error_code lec;
    auto le = conn.sock.local_endpoint(lec);
    out.localAddress = le.address().to_string() + ":" + std::to_string(le.port());
    http::request<http::string_body> req(http::string_to_verb(request.method), request.target, 11);
    req.set(http::field::host, target.serverName.empty() ? target.address : target.serverName);
    // set replaces a field of the same name, so a caller's header can override Host, and the last
    // of duplicates wins.
    for (const auto& [k, v] : request.headers) req.set(k, v);
    req.body() = request.body;
    req.prepare_payload();
    http::response_parser<http::string_body> parser;
    // 64 << 20 is 67,108,864 bytes, raised above the parser's default limit.
    parser.body_limit(64 << 20);
    beast::flat_buffer buf;
    if (target.tls) {
      auto [he] = co_await conn.stream->async_handshake(ssl::stream_base::client, kAwait);
      if (he) {
        out.error = "handshake: " + he.message();
        co_return;
      }
      auto [we, wn] = co_await http::async_write(*conn.stream, req, kAwait);
      if (we) {
        out.error = "write: " + we.message();
        co_return;
      }
      auto [re, rn] = co_await http::async_read(*conn.stream, buf, parser, kAwait);
      if (re) {
        out.error = "read: " + re.message();
        co_return;
      }
    } else {
      auto [we, wn] = co_await http::async_write(conn.sock, req, kAwait);
      if (we) {
        out.error = "write: " + we.message();
        co_return;
      }
      auto [re, rn] = co_await http::async_read(conn.sock, buf, parser, kAwait);
      if (re) {
        out.error = "read: " + re.message();
        co_return;
      }
    }
    auto& res = parser.get();
    // Only a complete response clears the error; a 404 is still an answer, told apart by status.
    out.error.clear();
    out.status = static_cast<int>(res.result_int());
    for (const auto& f : res) {
      std::string name(f.name_string());
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // A repeated field keeps only its last value.
      out.headers[name] = std::string(f.value());
    }
    out.body = std::move(res.body());
  };
  runWithDeadline(io, conn, task, deadline);
  return out;
}

std::string exchangeRaw(const HttpsTarget& target, const std::string& bytes, bool* closed,
                        std::chrono::steady_clock::duration deadline) {
  asio::io_context io;
  Conn conn(io, target);
  std::string got;
  *closed = false;
  auto task = [&]() -> asio::awaitable<void> {
    tcp::endpoint ep(asio::ip::make_address(target.address), target.port);
    auto [ec] = co_await conn.sock.async_connect(ep, kAwait);
    // A failed connect returns "" with `closed` still false.
    if (ec) co_return;
    if (target.tls) {
      auto [he] = co_await conn.stream->async_handshake(ssl::stream_base::client, kAwait);
      if (he) {
        *closed = true;
        co_return;
      }
    }
    auto write = [&]() -> asio::awaitable<boost::system::error_code> {
      if (target.tls) {
        auto [we, wn] = co_await asio::async_write(*conn.stream, asio::buffer(bytes), kAwait);
        co_return we;
      }
      auto [we, wn] = co_await asio::async_write(conn.sock, asio::buffer(bytes), kAwait);
      co_return we;
    };
    // A server that refuses early may close while we still write; what it answered is still read.
    if (!bytes.empty()) {
      boost::system::error_code we = co_await write();
      (void)we;
    }
    char buf[4096];
    for (;;) {
      boost::system::error_code re;
      std::size_t n = 0;
      if (target.tls) {
        std::tie(re, n) = co_await conn.stream->async_read_some(asio::buffer(buf), kAwait);
      } else {
        std::tie(re, n) = co_await conn.sock.async_read_some(asio::buffer(buf), kAwait);
      }
      // Appended before the error is looked at, so bytes delivered along with it are kept.
      got.append(buf, n);
      // An end of stream or a reset counts as closed by the peer; operation_aborted comes from
      // runWithDeadline closing the socket, so `closed` stays false.
      if (re) {
        *closed = re != asio::error::operation_aborted;
        co_return;
      }
    }
  };
  runWithDeadline(io, conn, task, deadline);
  return got;
}

}  // namespace kv::test
