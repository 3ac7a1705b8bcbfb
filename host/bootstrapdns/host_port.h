#pragma once
// The host and port of an address ("host:port", "[v6]:port"), split as the platform's socket
// layer splits one: the port is whatever follows the last colon, and only a dial gives it a
// number. Outside input reaches it (a gateway URL from the control server), so it stands alone
// where a fuzzer can reach it.

#include <string>
#include <string_view>

#include "host/base/result.h"

namespace kv::bootstrapdns {

struct HostPort {
  std::string host;  // without brackets
  std::string port;  // as written: decimal, a service name ("https") or empty; net::lookupPort reads it
};

// Errors name the address: "address <address>: missing port in address", "too many colons in
// address", "missing ']' in address", "unexpected '[' in address", "unexpected ']' in address".
Result<HostPort> splitHostPort(std::string_view address);

}  // namespace kv::bootstrapdns
