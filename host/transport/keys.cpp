#include "host/transport/keys.h"

#include "host/base/secure_zero.h"

#include <algorithm>
#include <string>

namespace kv::transport {

const ErrTag errUnverifiedInnerTls{"unverified inner TLS"};

namespace {

constexpr int kTls13 = 0x0304;

Err exportInto(const TlsConnection& tls, const std::string& label, Bytes context, std::array<std::uint8_t, 32>& out) {
  Result<std::vector<std::uint8_t>> material = tls.exportKeyingMaterial(label, context, out.size());
  if (!material) return material.error();
  if (material->size() != out.size()) {
    secureZero(*material);
    return Err::make("tls: keying material export returned a short key");
  }
  std::copy(material->begin(), material->end(), out.begin());
  secureZero(*material);
  return {};
}

}  // namespace

RecordKeys::~RecordKeys() {
  secureZero(clientToServer);
  secureZero(serverToClient);
}

Result<RecordKeys> Keys(const TlsConnection& tls, Bytes sessionId) {
  if (sessionId.size() != 16 || tls.protocolVersion() != kTls13) return Err::make(errUnverifiedInnerTls);
  const std::string alpn = tls.alpn();
  // Labels compare byte for byte: another letter case is another protocol.
  std::string prefix;
  if (alpn == kAlpnV3) {
    prefix = "EXPORTER-Veltrand-v3-";
  } else if (alpn == kAlpnV2) {
    prefix = "EXPORTER-Veltrand-v2-";
  } else {
    return Err::make(errUnverifiedInnerTls);
  }
  if (tls.verifiedChain().empty()) return Err::make(errUnverifiedInnerTls);
  RecordKeys keys;
  if (Err e = exportInto(tls, prefix + "client-to-server", sessionId, keys.clientToServer)) return e;
  if (Err e = exportInto(tls, prefix + "server-to-client", sessionId, keys.serverToClient)) return e;
  return keys;
}

}  // namespace kv::transport
