#pragma once
// Counts every allocating call of the malloc family that any thread of the program makes (malloc,
// calloc, realloc, the aligned ones): operator new, Asio's recycled memory, OpenSSL's and every
// other library's allocations all end there. Link the kv_malloc_counter object library into the
// program: it replaces glibc's entry points (which glibc supports) and forwards them to glibc's own
// allocator. Under a sanitizer, which brings its own allocator, nothing is replaced or counted.

#include <atomic>
#include <cstdint>

namespace kv::test {

// Whether this program's allocations are counted.
bool mallocCounted();

// Allocating calls so far, of every thread.
std::uint64_t mallocCalls();

// Allocating calls so far, of the calling thread only: what one side of a connection allocates while
// the other side, on threads of its own, runs in the same program.
std::uint64_t mallocCallsOfThisThread();

// From now on the count goes on in `where`, which starts from the count so far: a location another
// process can read (a shared mapping of a file), so that it samples the count without a word to
// this one. `where` lives as long as the program.
void countMallocCallsAt(std::atomic<std::uint64_t>* where);

}  // namespace kv::test
