// Opening outside records: header parsing, length and epoch checks, authentication, replay bits.
#include <cstring>
#include <vector>

#include "host/wire/record.h"

namespace {

using namespace kv::wire;

const Key kKey = {7};
const SessionId kSession = {'V', 'T', 's', 'e', 's', 's', 'i', 'o', 'n', '-', 'f', 'u', 'z', 'z', '0', '1'};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static kv::ManualClock clock;
  static auto plain = std::move(NewReceiver(kKey, kSession, 1, false, clock)).value();
  static auto rekeyed = std::move(NewReceiver(kKey, kSession, 1, true, clock)).value();
  static auto sender = std::move(NewSender(kKey, kSession, 1, true)).value();
  const Bytes in(data, size);
  (void)Parse(in);
  (void)plain->Open(in);
  std::vector<std::uint8_t> copy(in.begin(), in.end());
  (void)rekeyed->OpenInPlace(copy);
  // The input as a payload: what seals must open to the same bytes.
  if (size <= kMaxPayload) {
    std::vector<std::uint8_t> rec;
    if (!sender->SealAppend(rec, kKindData, in)) {
      auto opened = rekeyed->OpenInPlace(rec);
      if (!opened || opened->payload.size() != size || (size && std::memcmp(opened->payload.data(), data, size))) {
        __builtin_trap();
      }
    }
  }
  return 0;
}
