#include "host/base/ip.h"

#include <cstdio>

namespace kv {
namespace {

bool parseV4(std::string_view s, std::array<std::uint8_t, 4>& out) {
  int field = 0;
  std::size_t i = 0;
  while (field < 4) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    std::size_t start = i;
    int v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + (s[i] - '0');
      if (v > 255) return false;
      ++i;
    }
    if (i - start > 1 && s[start] == '0') return false;  // leading zeros are ambiguous (octal)
    out[field++] = static_cast<std::uint8_t>(v);
    if (field < 4) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
  }
  return i == s.size();
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool parseV6(std::string_view s, std::array<std::uint8_t, 16>& out) {
  std::array<std::uint16_t, 8> groups{};
  int n = 0;          // groups written
  int ellipsis = -1;  // index where "::" stands
  std::size_t i = 0;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    i = 2;
    if (i == s.size()) {
      out.fill(0);
      return true;
    }
  } else if (!s.empty() && s[0] == ':') {
    return false;
  }
  while (i < s.size()) {
    if (n == 8) return false;
    // An embedded dotted quad may fill the last two groups.
    std::size_t end = s.find_first_of(":", i);
    std::string_view token = s.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    if (token.find('.') != std::string_view::npos) {
      if (end != std::string_view::npos || n > 6) return false;
      std::array<std::uint8_t, 4> v4;
      if (!parseV4(token, v4)) return false;
      groups[n++] = static_cast<std::uint16_t>(v4[0] << 8 | v4[1]);
      groups[n++] = static_cast<std::uint16_t>(v4[2] << 8 | v4[3]);
      i = s.size();
      break;
    }
    if (token.empty() || token.size() > 4) return false;
    std::uint16_t v = 0;
    for (char c : token) {
      int h = hexValue(c);
      if (h < 0) return false;
      v = static_cast<std::uint16_t>(v << 4 | h);
    }
    groups[n++] = v;
    i += token.size();
    if (i == s.size()) break;
    ++i;  // the ':'
    if (i < s.size() && s[i] == ':') {
      if (ellipsis >= 0) return false;
      ellipsis = n;
      ++i;
    } else if (i == s.size()) {
      return false;  // trailing single ':'
    }
  }
  if (ellipsis >= 0) {
    if (n == 8) return false;  // "::" must stand for at least one group
    int tail = n - ellipsis;
    for (int k = 0; k < tail; ++k) groups[7 - k] = groups[n - 1 - k];
    for (int k = ellipsis; k < 8 - tail; ++k) groups[k] = 0;
  } else if (n != 8) {
    return false;
  }
  for (int k = 0; k < 8; ++k) {
    out[2 * k] = static_cast<std::uint8_t>(groups[k] >> 8);
    out[2 * k + 1] = static_cast<std::uint8_t>(groups[k] & 0xff);
  }
  return true;
}

constexpr std::array<std::uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

IpAddr IpAddr::v4(std::array<std::uint8_t, 4> b) {
  IpAddr a;
  a.family_ = 4;
  std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), a.bytes_.begin());
  std::copy(b.begin(), b.end(), a.bytes_.begin() + 12);
  return a;
}

IpAddr IpAddr::v6(std::array<std::uint8_t, 16> b) {
  IpAddr a;
  a.family_ = 6;
  a.bytes_ = b;
  return a;
}

std::optional<IpAddr> IpAddr::parse(std::string_view text) {
  if (text.find(':') == std::string_view::npos) {
    std::array<std::uint8_t, 4> b;
    if (!parseV4(text, b)) return std::nullopt;
    return v4(b);
  }
  std::array<std::uint8_t, 16> b;
  if (!parseV6(text, b)) return std::nullopt;
  return v6(b);
}

bool IpAddr::is4in6() const {
  return is6() && std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), bytes_.begin());
}

IpAddr IpAddr::withZone(std::uint32_t zone) const {
  IpAddr out = *this;
  if (is6()) out.zone_ = zone;
  return out;
}

IpAddr IpAddr::unmap() const {
  if (!is4in6()) return *this;
  return v4({bytes_[12], bytes_[13], bytes_[14], bytes_[15]});
}

std::array<std::uint8_t, 4> IpAddr::bytes4() const { return {bytes_[12], bytes_[13], bytes_[14], bytes_[15]}; }

bool IpAddr::isUnspecified() const {
  if (is4()) return bytes_[12] == 0 && bytes_[13] == 0 && bytes_[14] == 0 && bytes_[15] == 0;
  if (!is6()) return false;
  for (auto b : bytes_)
    if (b) return false;
  return true;
}

bool IpAddr::isLoopback() const {
  if (is4()) return bytes_[12] == 127;
  if (!is6()) return false;
  for (int i = 0; i < 15; ++i)
    if (bytes_[i]) return false;
  return bytes_[15] == 1;
}

bool IpAddr::isMulticast() const {
  if (is4()) return (bytes_[12] & 0xf0) == 0xe0;
  return is6() && bytes_[0] == 0xff;
}

bool IpAddr::isLinkLocalUnicast() const {
  if (is4()) return bytes_[12] == 169 && bytes_[13] == 254;
  return is6() && bytes_[0] == 0xfe && (bytes_[1] & 0xc0) == 0x80;
}

bool IpAddr::isPrivate() const {
  if (is4()) {
    return bytes_[12] == 10 || (bytes_[12] == 172 && (bytes_[13] & 0xf0) == 16) ||
           (bytes_[12] == 192 && bytes_[13] == 168);
  }
  return is6() && (bytes_[0] & 0xfe) == 0xfc;
}

std::string IpAddr::toString() const {
  char buf[64];
  if (is4()) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", bytes_[12], bytes_[13], bytes_[14], bytes_[15]);
    return buf;
  }
  if (!is6()) return "invalid IP";
  if (is4in6()) {
    std::snprintf(buf, sizeof buf, "::ffff:%u.%u.%u.%u", bytes_[12], bytes_[13], bytes_[14], bytes_[15]);
    return buf;
  }
  std::array<unsigned, 8> g;
  for (int k = 0; k < 8; ++k) g[k] = static_cast<unsigned>(bytes_[2 * k] << 8 | bytes_[2 * k + 1]);
  // The longest run of two or more zero groups becomes "::"; the first wins a tie.
  int bestStart = -1, bestLen = 0;
  for (int k = 0; k < 8;) {
    if (g[k] != 0) {
      ++k;
      continue;
    }
    int start = k;
    while (k < 8 && g[k] == 0) ++k;
    if (k - start > bestLen && k - start >= 2) {
      bestStart = start;
      bestLen = k - start;
    }
  }
  std::string out;
  for (int k = 0; k < 8; ++k) {
    if (k == bestStart) {
      out += "::";
      k += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", g[k]);
    out += buf;
  }
  // The socket layer reads a numeric zone as the interface index.
  if (zone_ != 0) out += "%" + std::to_string(zone_);
  return out;
}

std::strong_ordering operator<=>(const IpAddr& a, const IpAddr& b) {
  if (auto c = a.family_ <=> b.family_; c != 0) return c;
  if (auto c = a.bytes_ <=> b.bytes_; c != 0) return c;
  return a.zone_ <=> b.zone_;
}

IpPrefix::IpPrefix(IpAddr addr, int bits) : addr_(addr), bits_(bits) {
  if (!addr_.valid() || bits < 0 || bits > addr_.bitLen()) {
    addr_ = IpAddr();
    bits_ = -1;
  }
}

std::optional<IpPrefix> IpPrefix::parse(std::string_view text) {
  auto slash = text.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto addr = IpAddr::parse(text.substr(0, slash));
  if (!addr) return std::nullopt;
  std::string_view len = text.substr(slash + 1);
  if (len.empty() || len.size() > 3 || (len.size() > 1 && len[0] == '0')) return std::nullopt;
  int bits = 0;
  for (char c : len) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  if (bits > addr->bitLen()) return std::nullopt;
  return IpPrefix(*addr, bits);
}

IpPrefix IpPrefix::masked() const {
  if (!valid()) return {};
  auto b = addr_.bytes16();
  int offset = addr_.is4() ? 96 : 0;
  int keep = offset + bits_;
  for (int i = 0; i < 16; ++i) {
    int bitStart = i * 8;
    if (bitStart >= keep) {
      b[i] = 0;
    } else if (bitStart + 8 > keep) {
      b[i] &= static_cast<std::uint8_t>(0xff << (8 - (keep - bitStart)));
    }
  }
  IpAddr a = addr_.is4() ? IpAddr::v4({b[12], b[13], b[14], b[15]}) : IpAddr::v6(b);
  return IpPrefix(a, bits_);
}

bool IpPrefix::contains(const IpAddr& a) const {
  if (!valid() || !a.valid() || a.is4() != addr_.is4()) return false;
  return IpPrefix(a, bits_).masked().addr() == masked().addr();
}

bool IpPrefix::overlaps(const IpPrefix& o) const {
  if (!valid() || !o.valid() || addr_.is4() != o.addr_.is4()) return false;
  int bits = std::min(bits_, o.bits_);
  return IpPrefix(addr_, bits).masked() == IpPrefix(o.addr_, bits).masked();
}

std::string IpPrefix::toString() const {
  if (!valid()) return "invalid Prefix";
  return addr_.toString() + "/" + std::to_string(bits_);
}

std::strong_ordering operator<=>(const IpPrefix& a, const IpPrefix& b) {
  if (auto c = a.addr_ <=> b.addr_; c != 0) return c;
  return a.bits_ <=> b.bits_;
}

}  // namespace kv
