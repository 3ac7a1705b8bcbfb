/*
 * Drives the host's periodic work from one coroutine. Each tick takes a fresh snapshot, sends a
 * state event built from it, and passes it to the store hook when its signature differs from the
 * last one stored. On every fifth tick, a hash of the network addresses is first compared with the
 * last good one. Both remembered values are locals of the coroutine, so a new run starts with
 * neither.
 */
#include "host/hostipc/state_ticker.h"

#include <algorithm>

#include "host/base/crypto.h"
#include "host/base/encoding.h"
#include "host/base/sync.h"

namespace kv::hostipc {
namespace {

std::string textOf(const Json& snapshot, const char* key) {
  auto it = snapshot.find(key);
  return it != snapshot.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// What decides whether a snapshot is worth writing: the parts support reads.
std::string changeSignature(const Json& snapshot) {
  // Keys left out, such as connectionGeneration or errorCode, can change without causing a store.
  std::string sig = textOf(snapshot, "status");
  sig += '\n';
  sig += textOf(snapshot, "stage");
  for (const char* key : {"recentFailures", "recentNodeProbes", "backendTransport", "leaseResponseFailures"}) {
    sig += '\n';
    auto it = snapshot.find(key);
    // An absent key reads the same as an explicit null.
    sig += it == snapshot.end() ? std::string("null") : dumpJson(*it);
  }
  return sig;
}

Json stateEvent(const Json& snapshot, Json traffic) {
  std::uint64_t generation = 0;
  if (auto it = snapshot.find("connectionGeneration"); it != snapshot.end()) (void)readUint64(*it, generation);
  Json e;
  e["event"] = "state";
  e["connectionGeneration"] = generation;
  e["status"] = textOf(snapshot, "status");
  e["traffic"] = std::move(traffic);
  e["errorCode"] = textOf(snapshot, "errorCode");
  return e;
}

}  // namespace

std::string networkFingerprint(const Result<std::vector<platform::NetworkInterface>>& interfaces,
                               std::string_view ownAdapter) {
  // With no usable interface the text is "[]", whose hash is not empty, so losing every network
  // still counts as a change.
  if (!interfaces) return "";
  std::vector<std::string> entries;
  for (const auto& i : *interfaces) {
    if (!i.up || i.loopback || (!ownAdapter.empty() && i.name == ownAdapter)) continue;
    for (const auto& a : i.addresses) entries.push_back(i.name + ":" + a.addr().toString() + "/" + std::to_string(a.bits()));
  }
  // Sorted so that the order in which the system lists interfaces cannot alter the hash.
  std::sort(entries.begin(), entries.end());
  std::string text = "[";
  for (std::size_t k = 0; k < entries.size(); ++k) {
    if (k) text += ' ';
    text += entries[k];
  }
  text += ']';
  return hexEncode(crypto::sha256(asBytes(text)));
}

std::string networkFingerprint(std::string_view ownAdapter) {
  return networkFingerprint(platform::listNetworkInterfaces(), ownAdapter);
}

boost::asio::awaitable<void> runStateTicker(Context root, Clock& clock, TickerHooks hooks) {
  std::string lastFingerprint;
  std::optional<std::string> lastStored;
  MonoTime next = clock.now() + kTickEvery;
  // The deadline advances from the previous deadline, not from the current time, so slow hooks
  // cause no lasting drift.
  for (std::uint64_t tick = 1;; ++tick, next += kTickEvery) {
    Err slept = co_await sleepUntil(root, clock, next);
    if (slept) co_return;
    if (root.done()) co_return;
    // True on ticks 1, 6, 11 and so on; the first good fingerprint only sets the baseline.
    if (tick % kFingerprintEveryTicks == 1) {
      // An empty fingerprint (interfaces unreadable) changes nothing: the next good one is
      // compared with the last good one.
      const std::string fingerprint = hooks.fingerprint();
      if (!fingerprint.empty()) {
        if (!lastFingerprint.empty() && lastFingerprint != fingerprint) {
          hooks.resetNetwork();
          Json changed;
          changed["event"] = "probeNetworkChanged";
          hooks.sendEvent("network", std::move(changed));
        }
        lastFingerprint = fingerprint;
      }
    }
    const Json snapshot = hooks.snapshot().value_or(Json::object());
    hooks.sendEvent("state", stateEvent(snapshot, hooks.traffic()));
    std::string signature = changeSignature(snapshot);
    // Empty on the first tick, which therefore stores whatever the snapshot holds.
    if (!lastStored || *lastStored != signature) {
      hooks.store(snapshot);
      lastStored = std::move(signature);
    }
  }
}

}  // namespace kv::hostipc
