/*
 * Reads the addresses out of raw IP packets and decides by source address which may go up the
 * tunnel. One parser serves ipv4, ipPacket and uplinkSourceCheck: the first two turn a failed
 * outcome into an error, the check only into a refusal. The rest maps a tunnel IPv4 address to its
 * IPv6 one, decodes session ids and marks device failures.
 */
#include "host/tunnel/dataplane/packets.h"

#include <array>
#include <cstring>

#include "host/base/encoding.h"

namespace kv::tunnel {

const ErrTag errTunDevice{"TUN device error"};
const ErrTag errInvalidSession{"invalid session"};
const ErrTag errInvalidIPv4Packet{"invalid IPv4 packet"};
const ErrTag errInvalidIPv4Length{"invalid IPv4 length"};
const ErrTag errInvalidIPv6Packet{"invalid IPv6 packet length or version"};

namespace {

constexpr std::size_t kMaxPacket = 1280;

enum class parseOutcome { ok, v4Packet, v4Length, v6Packet };

// The one parser behind ipv4, ipPacket and the source check: no error value is built on the
// per-packet path.
parseOutcome parseAddresses(std::span<const std::uint8_t> p, packetAddresses& out, bool v4Only) {
  if (!p.empty() && (p[0] >> 4) == 4) {
    if (p.size() < 20 || p.size() > kMaxPacket) return parseOutcome::v4Packet;
    // The low four bits count 32-bit words: a first byte of 0x45 gives 5 * 4 = 20 bytes, and 0x44
    // gives 16, which is refused below.
    const std::size_t header = std::size_t{p[0] & 0x0fu} * 4;
    const std::size_t total = std::size_t{p[2]} << 8 | p[3];
    // The total length must match exactly, so trailing padding is refused as well as a cut packet.
    if (header < 20 || header > p.size() || total != p.size()) return parseOutcome::v4Length;
    std::array<std::uint8_t, 4> s{}, d{};
    std::memcpy(s.data(), p.data() + 12, 4);
    std::memcpy(d.data(), p.data() + 16, 4);
    out.source = IpAddr::v4(s);
    out.destination = IpAddr::v4(d);
    return parseOutcome::ok;
  }
  if (v4Only) return parseOutcome::v4Packet;
  // The length is tested first, so p[0] is not read from an empty packet.
  if (p.size() < 40 || p.size() > kMaxPacket || (p[0] >> 4) != 6) return parseOutcome::v6Packet;
  const std::size_t payload = std::size_t{p[4]} << 8 | p[5];
  // The length field leaves out the fixed 40-byte header: 1240 in it means a packet of 1280.
  if (payload + 40 != p.size()) return parseOutcome::v6Packet;
  std::array<std::uint8_t, 16> s{}, d{};
  std::memcpy(s.data(), p.data() + 8, 16);
  std::memcpy(d.data(), p.data() + 24, 16);
  out.source = IpAddr::v6(s);
  out.destination = IpAddr::v6(d);
  return parseOutcome::ok;
}

Result<packetAddresses> parseResult(std::span<const std::uint8_t> p, bool v4Only) {
  packetAddresses a;
  switch (parseAddresses(p, a, v4Only)) {
    case parseOutcome::ok:
      return a;
    case parseOutcome::v4Packet:
      return Err::make(errInvalidIPv4Packet);
    case parseOutcome::v4Length:
      return Err::make(errInvalidIPv4Length);
    case parseOutcome::v6Packet:
      break;
  }
  return Err::make(errInvalidIPv6Packet);
}

}  // namespace

Err clientDeviceFailure(const Err& cause) {
  // Keeps the prefix from being added twice.
  if (is(cause, errTunDevice)) return cause;
  return Err::make(errTunDevice, std::string(errTunDevice.text) + ": " + cause.message(), cause);
}

Result<wire::SessionId> sessionID(std::string_view text) {
  auto raw = hexDecode(text);
  wire::SessionId id{};
  if (!raw || raw->size() != id.size()) return Err::make(errInvalidSession);
  std::memcpy(id.data(), raw->data(), id.size());
  return id;
}

Result<packetAddresses> ipv4(std::span<const std::uint8_t> packet) { return parseResult(packet, true); }

Result<packetAddresses> ipPacket(std::span<const std::uint8_t> packet) { return parseResult(packet, false); }

IpAddr IPv6Lease(const IpAddr& ipv4) {
  std::array<std::uint8_t, 16> b{0xfd, 0x77, 0x76, 0x74};
  const IpAddr v4 = ipv4.unmap();
  // Only the last octet is carried over: an address ending in .7 gives fd77:7674::7, and one that
  // is not IPv4 leaves the last byte 0.
  if (v4.is4()) b[15] = v4.bytes4()[3];
  return IpAddr::v6(b);
}

bool validSourceDual(std::span<const std::uint8_t> packet, const IpAddr& ipv4, bool ipv6Allowed,
                     const std::optional<IpAddr>& ipv6) {
  return uplinkSourceCheck(ipv4, ipv6Allowed, ipv6)(packet);
}

// An IPv6 address that is given but not valid counts as none, so IPv6Lease fills in.
uplinkSourceCheck::uplinkSourceCheck(const IpAddr& ipv4, bool ipv6Allowed, const std::optional<IpAddr>& ipv6)
    : v4_(ipv4), v6Allowed_(ipv6Allowed), v6_(ipv6 && ipv6->valid() ? *ipv6 : IPv6Lease(ipv4)) {}

bool uplinkSourceCheck::operator()(std::span<const std::uint8_t> packet) const {
  packetAddresses a;
  if (parseAddresses(packet, a, false) != parseOutcome::ok) return false;
  return a.source == v4_ || (v6Allowed_ && a.source == v6_);
}

}  // namespace kv::tunnel
