// Addresses from outside ("host:port" of a gateway URL): whatever splits joins back, with
// brackets around a host that holds a colon, into an address that splits the same way.
#include <cstdint>
#include <string>
#include <string_view>

#include "host/bootstrapdns/host_port.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto r = kv::bootstrapdns::splitHostPort(in);
  if (!r) return 0;
  if (r->port.find(':') != std::string::npos) __builtin_trap();
  const bool bracket = r->host.find(':') != std::string::npos;
  const std::string joined = (bracket ? "[" + r->host + "]" : r->host) + ":" + r->port;
  auto again = kv::bootstrapdns::splitHostPort(joined);
  if (!again || again->host != r->host || again->port != r->port) __builtin_trap();
  return 0;
}
