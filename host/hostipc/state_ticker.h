#pragma once
// The host's own events: a "state" line every second, "probeNetworkChanged" when the network
// under the host has changed (checked every five seconds), and diagnostics snapshots written to
// the diagnostics file only when something support reads in them has changed.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "host/base/clock.h"
#include "host/base/context.h"
#include "host/base/json.h"
#include "host/platform/interfaces.h"

namespace kv::hostipc {

inline constexpr Duration kTickEvery = std::chrono::seconds(1);
inline constexpr std::uint64_t kFingerprintEveryTicks = 5;

// 64 lower-case hexadecimal digits over the addresses of the interfaces that are up and not
// loopback ("name:address/bits", sorted, "[" + joined by spaces + "]"), or "" when they cannot be
// read. The interface named `ownAdapter` (this host's tunnel adapter, as the system lists it) is
// left out: the host's own connect and disconnect are no change of the network under it, and
// treating them as one would reset the control transport under the next connect's requests.
std::string networkFingerprint(const Result<std::vector<platform::NetworkInterface>>& interfaces,
                               std::string_view ownAdapter = {});
std::string networkFingerprint(std::string_view ownAdapter);

// What the ticker works with, bound by the host's entry to the client, its manager, the output
// writer and the diagnostics file.
struct TickerHooks {
  // The full diagnostics snapshot; none without a manager.
  std::function<std::optional<Json>()> snapshot;
  // The manager's traffic table, or null.
  std::function<Json()> traffic;
  // After a network change: the control transport forgets its routes.
  std::function<void()> resetNetwork;
  std::function<std::string()> fingerprint;
  // An event line with its coalescing key.
  std::function<void(const std::string& key, Json event)> sendEvent;
  // Hands a snapshot to the diagnostics file.
  std::function<void(const Json& snapshot)> store;
};

// Runs until `root` ends: the first tick one second after the start.
boost::asio::awaitable<void> runStateTicker(Context root, Clock& clock, TickerHooks hooks);

}  // namespace kv::hostipc
