// Raw packets from either side of the tunnel: the TCP flow key, the lane hash in both directions,
// and binding capture with its sequence tracking on a table that binds each packet's own key.
#include <cstring>

#include "host/tunnel/dataplane/flow_binding.h"
#include "host/tunnel/dataplane/flow_key.h"

namespace {

using namespace kv::tunnel;

constexpr std::array<std::uint8_t, 16> kSession = {'f', 'l', 'o', 'w', '-', 'f', 'u', 'z', 'z', 0, 1, 2, 3, 4, 5, 6};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static kv::ManualClock clock;
  static serverRecyclableBindings table(clock);
  static const wssFlowHashSeed seed(kSession);
  // An exact-size copy, so that any read past the packet is one past the allocation.
  std::vector<std::uint8_t> bytes(data, data + size);
  const std::span<const std::uint8_t> packet(bytes);

  for (int lanes = 0; lanes <= 5; ++lanes) {
    for (bool outgoing : {true, false}) {
      const int lane = WSSFlowLane(packet, outgoing, lanes, seed);
      if (lane < 0 || (lane != 0 && lane >= lanes)) __builtin_trap();
      if (lane != WSSFlowLane(packet, outgoing, lanes, kSession)) __builtin_trap();
    }
  }

  const auto out = tcpWSSFlowKey(packet, true);
  const auto in = tcpWSSFlowKey(packet, false);
  if (out.has_value() != in.has_value()) __builtin_trap();
  if (!out) {
    auto c = table.capture(packet, true);
    if (c.entry || !c.ok) __builtin_trap();
    return 0;
  }
  const auto& k = out->bytes;
  if (k[0] != 4 && k[0] != 6) __builtin_trap();
  // The incoming key is the outgoing one with the sides swapped.
  if (in->bytes[0] != k[0] || std::memcmp(in->bytes.data() + 1, k.data() + 17, 16) != 0 ||
      std::memcmp(in->bytes.data() + 17, k.data() + 1, 16) != 0 ||
      std::memcmp(in->bytes.data() + 33, k.data() + 35, 2) != 0) {
    __builtin_trap();
  }

  recyclableServerEntry* e = nullptr;
  {
    auto bound = table.lock().bind(*out, 1, 0);
    if (!bound) __builtin_trap();  // every binding is retired again below
    e = *bound;
  }
  // The packet in both directions, twice, so the tracking sees its own sequence as expected.
  for (int round = 0; round < 2; ++round) {
    for (bool outgoing : {true, false}) {
      // Read as incoming, the packet names the bound connection only when both sides are equal.
      const bool same = outgoing || *in == *out;
      auto c = table.capture(packet, outgoing);
      if (c.ok != same || c.entry != (same ? e : nullptr)) __builtin_trap();
      if (c.entry) c.entry->releaseRef();
    }
  }
  if (e->fins > 3 || e->refs.load() != 0) __builtin_trap();
  auto l = table.lock();
  l.freeze(*e);
  if (!l.retire(*e)) __builtin_trap();
  return 0;
}
