#include "host/platform/memory.h"

namespace kv::platform {

void keepFreedMemory() {}

}  // namespace kv::platform
