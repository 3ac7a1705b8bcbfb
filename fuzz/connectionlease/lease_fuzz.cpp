// Lease and renewal parsing from outside bytes: the renewal record framing, the lease JSON and
// every check on them. What parses and is valid must survive a write and a second parse.
#include "host/connectionlease/lease.h"

using namespace kv::connectionlease;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  if (auto r = ParseRenewal(in); r && r->Valid()) {
    auto rec = r->Record();
    if (rec) {
      auto again = ParseRenewal(*rec);
      if (!again || !(*again == *r)) __builtin_trap();
    }
  }
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto json = kv::parseJson(text, 65536)) {
    if (auto lease = decodeConfiguration(*json)) {
      (void)lease->Validate(1'700'000'000'000);
      auto back = decodeConfiguration(*kv::parseJson(kv::dumpJson(toJson(*lease)), 1 << 20));
      if (!back || !(*back == *lease)) __builtin_trap();
    }
    if (auto net = decodeNetwork(*json)) (void)net->Validate();
  }
  return 0;
}
