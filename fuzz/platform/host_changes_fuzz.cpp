// The host changes' recovery file: its content steers which file and which /proc setting the
// recovery writes, so a decoded record holds only an absolute path and kernel-shaped values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "host/platform/host_changes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto r = kv::platform::decodeHostChanges({reinterpret_cast<const char*>(data), size});
  if (!r) return 0;
  for (const auto& c : r->resolvConf) {
    if (c.path.empty() || c.path[0] != '/') std::abort();
  }
  for (const auto& c : r->reversePath) {
    if (c.interfaceName.find('/') != std::string::npos || c.original.size() != 1) std::abort();
  }
  auto again = kv::platform::decodeHostChanges(kv::platform::encodeHostChanges(*r));
  if (!again) std::abort();
  return 0;
}
