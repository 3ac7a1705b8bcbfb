#pragma once
// The host program: command line, start-up, the read loop on standard input, shutdown.

namespace kv::hostipc {

// Runs the whole process and returns its exit code.
int RunHost(int argc, char** argv);

}  // namespace kv::hostipc
