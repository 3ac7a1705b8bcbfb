#include <cstdio>
#include <cstdlib>

#include "host/base/builtins.h"
#include "host/hostipc/host_entry.h"
#include "host/platform/memory.h"

int main(int argc, char** argv) {
  kv::platform::keepFreedMemory();
  int code = kv::hostipc::RunHost(argc, argv, kv::builtins());
  // Everything the host keeps was written and flushed before RunHost returned. Ending here skips
  // the teardown of executors that work cut off by a shutdown limit may still be using.
  std::fflush(nullptr);
  std::_Exit(code);
}
