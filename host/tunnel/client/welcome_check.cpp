/*
 * Compares a decoded Welcome with what the client is configured for and gathers the few values the
 * session goes on with. Each mismatch returns at once, so moving a block changes which error a
 * Welcome with several mismatches reports. The result reaches the caller only after the session id
 * parses.
 */
#include "host/tunnel/client/welcome_check.h"

#include "host/transport/keys.h"
#include "host/tunnel/dataplane/packets.h"

namespace kv::tunnel {

const ErrTag errLeaseWelcomeMismatch{"connection lease welcome mismatch"};
const ErrTag errRekeyCapabilityMismatch{"rekey capability mismatch"};
const ErrTag errUnnegotiatedRekey{"unnegotiated rekey capability"};
const ErrTag errUnexpectedServerConfig{"unexpected server configuration"};

Result<checkedWelcome> checkClientWelcome(const Welcome& welcome, const ClientConfig& config, std::string_view alpn,
                                          MonoTime welcomeStart, Clock& clock) {
  if (config.ConnectionLease) {
    const auto& lease = *config.ConnectionLease;
    const auto& echo = welcome.connection;
    // A missing echo counts as a mismatch. Without a configured lease the echo is not looked at.
    if (!echo || echo->Attempt != lease.Attempt || echo->Epoch != lease.Epoch ||
        echo->Generation != lease.Generation || echo->Network != lease.Network) {
      return Err::make(errLeaseWelcomeMismatch);
    }
  }

  checkedWelcome checked;
  auto renewal = newClientGatewayRenewal(welcome.gatewayRenewal, config.ConnectionLease, welcome.session,
                                         welcomeStart, clock);
  if (!renewal) return renewal.error();
  checked.renewal = std::move(*renewal);

  if (alpn == transport::kAlpnV3) {
    if (welcome.rekey != kRekeyScheme || welcome.rekey_records != kRekeyRecords) {
      return Err::make(errRekeyCapabilityMismatch);
    }
    checked.rekey = true;
  } else if (alpn == transport::kAlpnV2) {
    // Here rekey fields must be absent or zero, so even a lone rekey_records of 1 fails.
    if (!welcome.rekey.empty() || welcome.rekey_records != 0) return Err::make(errUnnegotiatedRekey);
  } else {
    return Err::make(errUnnegotiatedRekey);
  }

  if (config.EnableIPv6) {
    // A configured address wins over the one derived from the IPv4 address. The comparison is of
    // text, so another spelling of the same address fails.
    const IpAddr v6 = config.ExpectedIPv6.valid() ? config.ExpectedIPv6 : IPv6Lease(config.ExpectedIP);
    if (welcome.ipv6 != v6.toString()) return Err::make(errUnexpectedServerConfig);
  }
  // A lifetime left out decodes as 0 and passes.
  if (welcome.version != kWelcomeVersion || welcome.mtu != kTunnelMtu || welcome.ipv4 != config.ExpectedIP.toString() ||
      (welcome.lifetime_seconds != 0 && welcome.lifetime_seconds != kLifetimeSeconds)) {
    return Err::make(errUnexpectedServerConfig);
  }

  auto sid = sessionID(welcome.session);
  if (!sid) return sid.error();
  checked.sid = *sid;
  return checked;
}

}  // namespace kv::tunnel
