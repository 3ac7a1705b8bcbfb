#pragma once
// The service identity the testbed serves, read from config/service/testbed.json: the same file the
// host's built-in identity is generated from, plus the testbed's own section (host names with
// their addresses, the namespace link).

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "host/base/ip.h"
#include "host/base/result.h"

namespace kv::testbed {

struct HostAddresses {
  std::string name;  // lower case, without a trailing "."
  std::vector<IpAddr> ipv4;
  std::vector<IpAddr> ipv6;
};

struct EndpointAddress {
  std::string url;
  IpAddr address;
  std::uint16_t port = 0;
};

struct DohSourceConfig {
  std::string provider;
  EndpointAddress endpoint;
  bool wire = false;
  int delayMs = 0;
};

struct Labels {
  std::string timeProof;
  std::string proxyLogin;
  std::string login;
  std::string enrollment;
  std::string primaryResumeMac;  // 27 bytes, the last one zero
};

struct ServiceConfig {
  std::string service;
  std::string controlOrigin;  // "https://" + host[:port]
  std::string controlHost;
  std::uint16_t controlPort = 443;
  std::vector<EndpointAddress> proxies;
  std::vector<DohSourceConfig> doh;
  std::string dohSmallGroupProvider;
  std::vector<std::uint8_t> timeProofPublicKey;  // PKIX DER
  std::string proxyCaPem;
  Labels labels;
  std::map<std::string, HostAddresses> hosts;  // by role: "control", "gateway", ...
};

Result<ServiceConfig> parseServiceConfig(std::string_view json);

// The identity the testbed was built with (config/service/testbed.json at configure time).
std::string_view builtinServiceJson();
Result<ServiceConfig> builtinServiceConfig();

// The fixed private keys whose public halves that file carries. Test fixtures: they sign only
// testbed time proofs and testbed proxy certificates.
std::string_view timeProofKeyPem();
std::string_view proxyCaKeyPem();

}  // namespace kv::testbed
