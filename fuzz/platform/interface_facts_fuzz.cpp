// The Windows interface query's output, as the tool prints it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "host/platform/route_table.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto facts = kv::platform::parseInterfaceFacts({reinterpret_cast<const char*>(data), size});
  if (facts && facts->size() > kv::platform::kMaxInterfaceFacts * 2) std::abort();
  return 0;
}
