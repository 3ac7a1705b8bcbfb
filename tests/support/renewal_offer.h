#pragma once
// A gateway renewal offer that every check passes for the lease and session below, for the tests of
// the Welcome's checks and of the client's renewal.

#include <string>

#include "host/connectionlease/lease.h"

namespace kv::test {

inline constexpr const char* kRenewalSession = "00112233445566778899aabbccddeeff";

inline connectionlease::Configuration renewalLease() {
  connectionlease::Configuration l;
  l.Protocol = "connection-lease-v1";
  l.Attempt = std::string(64, 'a');
  l.Epoch = 3;
  l.Generation = 7;
  return l;
}

inline connectionlease::Renewal renewalOffer() {
  connectionlease::Renewal o;
  o.Protocol = "gateway-renewal-v1";
  o.Session = kRenewalSession;
  o.Attempt = renewalLease().Attempt;
  o.Epoch = 3;
  o.Generation = 7;
  o.AuthEpoch = 1;
  o.Sequence = 5;
  o.Challenge = std::string(32, 'c');
  o.IssuedAt = 1'000'000;
  o.ValidUntil = 1'060'000;
  o.Node = "n";
  o.Instance = "i";
  return o;
}

}  // namespace kv::test
