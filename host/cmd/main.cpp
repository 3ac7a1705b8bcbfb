#include "host/base/builtins.h"
#include "host/hostipc/host_entry.h"

int main(int argc, char** argv) { return kv::hostipc::RunHost(argc, argv, kv::builtins()); }
