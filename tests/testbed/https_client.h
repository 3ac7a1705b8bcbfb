#pragma once
// A small blocking HTTPS client for tests that talk to the testbed over loopback: every call has a
// real-time deadline and verifies the peer against the roots it is given.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/base/clock.h"

namespace kv::test {

struct HttpsTarget {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;
  bool tls = true;
  std::string caPem;       // the only trusted root
  std::string serverName;  // checked against the certificate; "" checks `address` as an IP
  std::optional<WallTime> verifyAt;  // the time certificates are judged at
};

struct FetchRequest {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct FetchResult {
  std::string error;  // "" when an answer arrived
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string localAddress;  // "127.0.0.1:port" of the client's socket
};

FetchResult fetch(const HttpsTarget& target, const FetchRequest& request,
                  std::chrono::steady_clock::duration deadline = std::chrono::seconds(10));

// Writes raw bytes (inside TLS when the target has it) and returns what came back until the peer
// closed or the deadline passed; `closed` tells which.
std::string exchangeRaw(const HttpsTarget& target, const std::string& bytes, bool* closed,
                        std::chrono::steady_clock::duration deadline = std::chrono::seconds(10));

}  // namespace kv::test
