/*
 * Lets glibc keep up to 16 MiB free at the heap's top before trimming.
 */
#include "host/platform/memory.h"

#include <malloc.h>

namespace kv::platform {

void keepFreedMemory() { mallopt(M_TRIM_THRESHOLD, 16 << 20); }

}  // namespace kv::platform
