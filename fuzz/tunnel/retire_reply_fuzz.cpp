// The gateway's answer to a retire request, from outside bytes: whatever decodes names whole
// entries, and encodes back to the same bytes.
#include <cstring>
#include <cstdlib>

#include "host/tunnel/multipath/multipath.h"

using namespace kv::tunnel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  auto entries = parseRetireReply(in);
  if (!entries) return 0;
  const auto again = retireRequest(*entries);
  if (again.size() != size || std::memcmp(again.data(), data, size) != 0) std::abort();
  return 0;
}
