#pragma once
// Hooks that follow one HTTP request through name lookup, connect, TLS and connection reuse.
// Every hook is optional; hooks run on the request's task and must not block.

#include <cstdint>
#include <functional>
#include <string>

#include "host/base/clock.h"
#include "host/base/error.h"
#include "host/base/stream.h"

namespace kv::net {

struct ClientTrace {
  std::function<void(const std::string& host)> dnsStart;
  std::function<void(const std::string& host, const Err& err)> dnsDone;
  // `address` is "host:port" as dialed (a proxy's address when the request goes through one).
  std::function<void(const std::string& address)> connectStart;
  std::function<void(const std::string& address, const Err& err)> connectDone;
  std::function<void()> tlsHandshakeStart;
  // `state` is the established connection, or nullptr when the handshake failed.
  std::function<void(const TlsConnection* state, const Err& err)> tlsHandshakeDone;
  // A connection was handed to the request: taken from the idle pool (`reused`) or new.
  std::function<void(bool reused, Duration idle)> gotConn;
  // The final answer's status line and header fields have been read; its body follows.
  std::function<void(int status)> gotResponseHead;
};

}  // namespace kv::net
