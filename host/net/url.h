#pragma once
// Absolute http(s)/ws(s) URLs as the client layer needs them.

#include <cstdint>
#include <string>
#include <string_view>

#include "host/base/result.h"

namespace kv::net {

struct Url {
  std::string scheme;      // lower case: "http", "https", "ws", "wss"
  std::string host;        // a name (lower case) or an IP literal without brackets
  std::uint16_t port = 0;  // the explicit port, or the scheme's default
  bool explicitPort = false;
  std::string target;  // path and query, "/" when empty; never the fragment

  bool secure() const { return scheme == "https" || scheme == "wss"; }
  // "host:port" with brackets for IPv6; the port is left out when it is the scheme's default
  // (the Host header's form).
  std::string authority() const;
  // "host:port", always with the port (the CONNECT target's form).
  std::string hostPort() const;
  // scheme "://" authority target.
  std::string text() const;
};

// Parses an absolute URL with scheme http, https, ws or wss, a non-empty host and no user
// information.
Result<Url> parseUrl(std::string_view text);
// Resolves `reference` (a Location header) against `base`.
Result<Url> resolveUrl(const Url& base, std::string_view reference);

}  // namespace kv::net
