#pragma once
// IP address and prefix values: parsing, ordering, containment, overlap and canonical text
// (dotted quad for IPv4, RFC 5952 for IPv6).

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kv {

class IpAddr {
 public:
  IpAddr() = default;  // the invalid zero value
  static IpAddr v4(std::array<std::uint8_t, 4> b);
  static IpAddr v6(std::array<std::uint8_t, 16> b);
  // Strict text: four decimal fields without leading zeros, or IPv6 (with an optional trailing
  // dotted quad). Zones ("%eth0") and surrounding spaces are refused.
  static std::optional<IpAddr> parse(std::string_view text);

  // The address with an IPv6 zone: the index of the interface a link-local address belongs to,
  // as the system's resolver gives it (0: none). An IPv4 address stays as it is.
  IpAddr withZone(std::uint32_t zone) const;
  std::uint32_t zone() const { return zone_; }

  bool valid() const { return family_ != 0; }
  bool is4() const { return family_ == 4; }
  bool is6() const { return family_ == 6; }
  bool is4in6() const;  // ::ffff:a.b.c.d
  IpAddr unmap() const;  // the IPv4 address of a mapped address; itself otherwise
  int bitLen() const { return is4() ? 32 : is6() ? 128 : 0; }

  // 4 bytes for IPv4, 16 for IPv6.
  const std::uint8_t* data() const { return bytes_.data() + (is4() ? 12 : 0); }
  std::size_t size() const { return is4() ? 4 : is6() ? 16 : 0; }
  std::array<std::uint8_t, 4> bytes4() const;
  const std::array<std::uint8_t, 16>& bytes16() const { return bytes_; }  // IPv4 as mapped

  bool isUnspecified() const;
  bool isLoopback() const;
  bool isMulticast() const;
  bool isLinkLocalUnicast() const;
  bool isPrivate() const;  // 10/8, 172.16/12, 192.168/16, fc00::/7

  std::string toString() const;  // "invalid IP" for the zero value; a zone as "%<index>"

  // IPv4 orders before IPv6; then by bytes, then by zone.
  friend std::strong_ordering operator<=>(const IpAddr& a, const IpAddr& b);
  friend bool operator==(const IpAddr& a, const IpAddr& b) = default;

 private:
  std::uint8_t family_ = 0;                // 0 invalid, 4, 6
  std::array<std::uint8_t, 16> bytes_{};  // IPv4 kept in its mapped form
  std::uint32_t zone_ = 0;
};

class IpPrefix {
 public:
  IpPrefix() = default;
  IpPrefix(IpAddr addr, int bits);  // invalid when bits is out of range for the family
  // "address/bits" with a decimal length without leading zeros.
  static std::optional<IpPrefix> parse(std::string_view text);

  bool valid() const { return addr_.valid() && bits_ >= 0; }
  const IpAddr& addr() const { return addr_; }
  int bits() const { return bits_; }
  bool isSingleIp() const { return valid() && bits_ == addr_.bitLen(); }

  IpPrefix masked() const;  // host bits cleared
  bool contains(const IpAddr& a) const;  // same family only
  bool overlaps(const IpPrefix& other) const;
  std::string toString() const;

  friend std::strong_ordering operator<=>(const IpPrefix& a, const IpPrefix& b);
  friend bool operator==(const IpPrefix& a, const IpPrefix& b) = default;

 private:
  IpAddr addr_;
  int bits_ = -1;
};

}  // namespace kv
