#pragma once
// The connection lease the control server grants for one connection attempt (`Configuration` with
// its interface settings `Network`), and the gateway renewal record (`Renewal`) that extends a
// session's authorization: their JSON forms, checks and the renewal record framing.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/base/ip.h"
#include "host/base/json.h"
#include "host/base/result.h"

namespace kv::connectionlease {

inline constexpr std::string_view kLeaseProtocol = "connection-lease-v1";
inline constexpr std::string_view kRenewalProtocol = "gateway-renewal-v1";
inline constexpr std::string_view kRenewalPrefix = "vt-renew-v1:";
inline constexpr std::size_t kMaxRenewalJson = 1000;    // bytes the client writes
inline constexpr std::size_t kMaxRenewalRecord = 1024;  // bytes accepted as a renewal record
inline constexpr std::int64_t kMaxRenewalWindowMs = 60'000;
inline constexpr std::int64_t kLeaseMtu = 1280;

extern const ErrTag errInvalidLeaseAddress;         // "invalid lease address"
extern const ErrTag errUnsupportedInterface;        // "unsupported interface parameters"
extern const ErrTag errInvalidIPv6Prefix;           // "invalid IPv6 prefix"
extern const ErrTag errIPv6PrefixWithoutAddress;    // "IPv6 prefix without address"
extern const ErrTag errInvalidDnsCount;             // "invalid DNS count"
extern const ErrTag errConflictingDns;              // "conflicting DNS address"
extern const ErrTag errInvalidLease;                // "invalid or expired connection lease"
extern const ErrTag errRenewalPayloadLimit;         // "renewal payload limit"
extern const ErrTag errInvalidRenewalRecord;        // "invalid renewal record"

struct Network {
  std::string IPv4;
  std::int64_t IPv4Prefix = 0;
  std::string IPv6;             // empty: none
  std::int64_t IPv6Prefix = 0;  // 0 without IPv6
  std::vector<std::string> DNS;
  std::int64_t MTU = 0;

  Err Validate() const;
  friend bool operator==(const Network&, const Network&) = default;
};

struct Configuration {
  std::string Protocol;
  std::string Attempt;
  std::int64_t Epoch = 0;
  std::int64_t Generation = 0;
  std::int64_t ExpiresAt = 0;  // Unix milliseconds; valid while the trusted time is before it
  connectionlease::Network Network;

  // `nowMs`: the trusted time in Unix milliseconds.
  Err Validate(std::int64_t nowMs) const;
  friend bool operator==(const Configuration&, const Configuration&) = default;
};

struct Renewal {
  std::string Protocol;
  std::string Session;
  std::string Attempt;
  std::int64_t Epoch = 0;
  std::int64_t Generation = 0;
  std::int64_t AuthEpoch = 0;
  std::int64_t Sequence = 0;
  std::string Nonce;
  std::string Challenge;
  std::int64_t IssuedAt = 0;    // the gateway's clock, milliseconds
  std::int64_t ValidUntil = 0;  // the gateway's clock, milliseconds
  std::string Node;
  std::string Instance;

  bool Valid() const;
  // "vt-renew-v1:" and the JSON; "renewal payload limit" when the JSON exceeds 1000 bytes.
  Result<std::vector<std::uint8_t>> Record() const;
  friend bool operator==(const Renewal&, const Renewal&) = default;
};

// The one address check for every lease address: canonical text, the wanted family, no zone, not
// IPv4-mapped, and a unicast address a tunnel can use.
Result<IpAddr> Address(std::string_view text, bool ipv4);

// Decodes a renewal record; it does not call Valid.
Result<Renewal> ParseRenewal(std::span<const std::uint8_t> record);

// JSON forms: keys in the record's order, optional fields left out when empty or 0. Decoding is
// strict about types and ignores keys it does not know.
OrderedJson toJson(const Network& n);
OrderedJson toJson(const Configuration& c);
OrderedJson toJson(const Renewal& r);
Result<Network> decodeNetwork(const Json& v);
Result<Configuration> decodeConfiguration(const Json& v);
Result<Renewal> decodeRenewal(const Json& v);

}  // namespace kv::connectionlease
