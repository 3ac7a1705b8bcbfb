#pragma once
// The host program: command line, start-up, the read loop on standard input, shutdown.

namespace kv {
struct Builtins;
}

namespace kv::hostipc {

// Runs the whole process with the service identity it was built with; returns its exit code.
int RunHost(int argc, char** argv, const Builtins& service);

}  // namespace kv::hostipc
