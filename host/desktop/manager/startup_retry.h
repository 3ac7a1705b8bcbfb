#pragma once
// Two questions the connection manager asks of a tunnel error during start-up: may the attempt be
// retried, and does the error say that the machine is offline.
//
// Windows socket errors are system error codes whose value is the WSA number (10054 for
// WSAECONNRESET); the portable conditions are POSIX errno values (generic codes, or system codes
// outside the WSA range). The two sets are told apart: a portable ECONNRESET is always worth a
// retry, a Windows reset only while the attempt has not reached its data path.

#include "host/base/error.h"

namespace kv::desktop {

inline constexpr int kWsaNetDown = 10050;
inline constexpr int kWsaNetUnreach = 10051;
inline constexpr int kWsaConnReset = 10054;
inline constexpr int kWsaHostUnreach = 10065;

// Whether a tunnel error during start-up may be retried. `allowReset` admits a Windows connection
// reset (the session passes it before the attempt reached "wss").
bool retryConnectionError(const Err& err, bool allowReset);

// Whether the error says that the network is down or unreachable. A refused or reset connection
// is not offline: something answered.
bool explicitOffline(const Err& err);

}  // namespace kv::desktop
