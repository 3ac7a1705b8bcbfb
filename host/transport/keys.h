#pragma once
// The record keys of a lane, exported from its completed inner TLS 1.3 connection.

#include <array>
#include <cstdint>

#include "host/base/result.h"
#include "host/base/stream.h"

namespace kv::transport {

extern const ErrTag errUnverifiedInnerTls;  // "unverified inner TLS"

inline constexpr std::string_view kAlpnV3 = "veltrand/3";
inline constexpr std::string_view kAlpnV2 = "veltrand/2";

// The lane's two 32-byte record keys; zero-filled when dropped.
struct RecordKeys {
  std::array<std::uint8_t, 32> clientToServer{};
  std::array<std::uint8_t, 32> serverToClient{};
  RecordKeys() = default;
  RecordKeys(const RecordKeys&) = default;
  RecordKeys& operator=(const RecordKeys&) = default;
  ~RecordKeys();
};

// Requires TLS 1.3, ALPN exactly "veltrand/3" or "veltrand/2", a verified server chain and a
// 16-byte session id; the keys are the exporter's output for the matching label prefix with the
// session id as context.
Result<RecordKeys> Keys(const TlsConnection& tls, Bytes sessionId);

}  // namespace kv::transport
