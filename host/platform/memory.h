#pragma once
// How the process's heap gives memory back to the system.

namespace kv::platform {

// Keeps the memory the process frees for its next allocations instead of handing it back to the
// system each time a thread's heap top frees up: the tunnel's packet buffers in flight swing by
// megabytes from burst to burst (beyond the idle ones each pool keeps), and giving the top back
// costs page faults and, on every CPU, TLB shoot-downs per burst. Linux (glibc): the trim
// threshold is raised to 16 MiB, more than the lanes' admission lets be in flight. Windows:
// nothing to do (its heap keeps freed blocks). Call it once, early in main.
void keepFreedMemory();

}  // namespace kv::platform
