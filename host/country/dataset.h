#pragma once
// The built-in list of the address prefixes allocated to mainland China: checked once when first
// needed, then answering membership queries without locks or allocation (the country route guard
// asks for every packet that leaves the adapter).

#include <compare>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "host/base/error.h"
#include "host/base/ip.h"
#include "host/base/json.h"
#include "host/base/result.h"

namespace kv::country {

// The one error of every check: whoever needs the list fails with it.
extern const ErrTag errDataUnavailable;  // "country routing data unavailable"

inline constexpr std::size_t kMaxListBytes = 1'000'000;
inline constexpr std::size_t kMaxListLines = 16'384;

// What the UI is told about the built-in list; the same values the list is checked against.
struct ListFacts {
  std::string_view updatedAt;  // the delegation data's date
  std::size_t ipv4 = 0;        // prefixes per family
  std::size_t ipv6 = 0;
  std::string_view basis;
  std::string_view sha256;  // 64 lower-case hexadecimal digits of the whole list
};
extern const ListFacts kBuiltinFacts;

class Dataset {
 public:
  // In list order: ascending, IPv4 before IPv6, none overlapping.
  const std::vector<IpPrefix>& prefixes() const { return prefixes_; }
  std::size_t ipv4Count() const { return v4_.size(); }
  std::size_t ipv6Count() const { return v6_.size(); }

  // Whether a listed prefix holds the address. The zero address and IPv4-mapped IPv6 addresses
  // are never held: a mapped form is not the IPv4 destination the list speaks of.
  bool Contains(const IpAddr& a) const;

 private:
  struct U128 {
    std::uint64_t hi = 0, lo = 0;
    friend auto operator<=>(const U128&, const U128&) = default;
  };
  template <class T>
  struct Range {
    T first, last;
  };
  friend Result<Dataset> Parse(std::string_view, std::string_view, std::size_t, std::size_t);

  std::vector<IpPrefix> prefixes_;
  std::vector<Range<std::uint32_t>> v4_;
  std::vector<Range<U128>> v6_;
};

// The strict reading: size, digest (compared as text), line count, canonical public prefixes in
// strictly ascending order without overlap, and the per-family counts. Every failure is
// errDataUnavailable and returns nothing partial.
Result<Dataset> Parse(std::string_view data, std::string_view expectedDigest, std::size_t ipv4Count,
                      std::size_t ipv6Count);

// The built-in list parsed on the first call (others wait for it); every call returns the same
// instance or the same error.
Result<const Dataset*> Default();

// A valid, non-mapped, global unicast prefix of at least /8 (IPv6 /16) outside the private,
// shared, loopback, link-local, multicast and other special ranges.
bool PublicPrefix(const IpPrefix& p);

// The list's bytes as built in.
std::string_view builtinList();

// The answer of the host method "getChinaRouteInfo": kBuiltinFacts as a result table (keys in
// byte order: "basis", "ipv4", "ipv6", "sha256", "updatedAt"). It does not read the list.
OrderedJson chinaRouteInfo();

}  // namespace kv::country
