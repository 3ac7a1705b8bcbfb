#pragma once
// The service identity the host is built with, generated at configure time from
// config/service/<KESTROVA_SERVICE>.json. Only the program's entry reads it; libraries take
// these values as parameters, so tests can hand them any service.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace kv {

// One DNS-over-HTTPS resolver reached by address, in the order the race starts its queries.
struct BuiltinDohSource {
  std::string provider;  // lower-case operator label; selects the concurrency group
  std::string endpoint;  // "https://<IP literal>/dns-query"
  bool wire = false;     // RFC 8484 wire format by POST; false: the JSON form by GET
  std::chrono::milliseconds delay{0};
};

struct Builtins {
  std::string service;                          // the identity's name, e.g. "testbed"
  std::string controlOrigin;                    // "https://" + host, no path, no trailing "/"
  std::vector<std::string> controlProxies;      // three "https://<IPv4>:3128" URLs, in route order
  std::vector<BuiltinDohSource> dohSources;     // four sources
  std::string dohSmallGroupProvider;            // the provider label that selects the small group
  std::vector<std::uint8_t> timeProofPublicKey;  // PKIX DER of the P-256 time-proof key (91 bytes)
  std::string proxyCaPem;                       // the pinned control-proxy CA, one PEM block

  // Signature context labels, agreed with the service byte for byte.
  std::string timeProofLabel;         // 24 ASCII characters
  std::string proxyLoginLabel;        // 24 ASCII characters, the last ":"
  std::string loginLabel;             // 22 ASCII characters, the last ":"
  std::string enrollmentLabel;        // 19 ASCII characters, the last ":"
  std::string primaryResumeMacLabel;  // 27 bytes: 26 ASCII characters and one zero byte
};

// The compiled-in identity; built once on first use.
const Builtins& builtins();

}  // namespace kv
