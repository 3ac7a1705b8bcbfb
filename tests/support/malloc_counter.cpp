#include "malloc_counter.h"

#include <cerrno>
#include <cstddef>

#include "sanitizers.h"

#if defined(__SANITIZE_THREAD__)
#define KV_MALLOC_COUNTER 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define KV_MALLOC_COUNTER 0
#endif
#endif
#if !defined(KV_MALLOC_COUNTER) && (KV_ADDRESS_SANITIZER || !defined(__GLIBC__))
#define KV_MALLOC_COUNTER 0
#endif
#ifndef KV_MALLOC_COUNTER
#define KV_MALLOC_COUNTER 1
#endif

namespace kv::test {
namespace {

// Both are constant-initialised: the first allocations come before any constructor runs.
std::atomic<std::uint64_t> ownCount{0};
std::atomic<std::atomic<std::uint64_t>*> counter{&ownCount};

// The program's own static thread storage, reached without a call that could allocate.
__attribute__((tls_model("initial-exec"))) thread_local std::uint64_t threadCount = 0;

[[maybe_unused]] inline void countOne() {
  counter.load(std::memory_order_relaxed)->fetch_add(1, std::memory_order_relaxed);
  ++threadCount;
}

}  // namespace

bool mallocCounted() { return KV_MALLOC_COUNTER; }

std::uint64_t mallocCalls() { return counter.load(std::memory_order_relaxed)->load(std::memory_order_relaxed); }

std::uint64_t mallocCallsOfThisThread() { return threadCount; }

void countMallocCallsAt(std::atomic<std::uint64_t>* where) {
  where->store(mallocCalls(), std::memory_order_relaxed);
  counter.store(where, std::memory_order_relaxed);
}

}  // namespace kv::test

#if KV_MALLOC_COUNTER
// glibc's allocator under its own names: the replacements below count and forward to it.
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void* __libc_valloc(std::size_t);
void* __libc_pvalloc(std::size_t);
void __libc_free(void*);

void* malloc(std::size_t n) {
  kv::test::countOne();
  return __libc_malloc(n);
}
void free(void* p) { __libc_free(p); }
void* calloc(std::size_t count, std::size_t size) {
  kv::test::countOne();
  return __libc_calloc(count, size);
}
void* realloc(void* p, std::size_t n) {
  kv::test::countOne();
  return __libc_realloc(p, n);
}
void* reallocarray(void* p, std::size_t count, std::size_t size) {
  std::size_t n = 0;
  if (__builtin_mul_overflow(count, size, &n)) {
    errno = ENOMEM;
    return nullptr;
  }
  return realloc(p, n);
}
void* memalign(std::size_t align, std::size_t n) {
  kv::test::countOne();
  return __libc_memalign(align, n);
}
void* aligned_alloc(std::size_t align, std::size_t n) { return memalign(align, n); }
int posix_memalign(void** out, std::size_t align, std::size_t n) {
  if (align < sizeof(void*) || (align & (align - 1)) != 0) return EINVAL;
  void* p = memalign(align, n);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}
void* valloc(std::size_t n) {
  kv::test::countOne();
  return __libc_valloc(n);
}
void* pvalloc(std::size_t n) {
  kv::test::countOne();
  return __libc_pvalloc(n);
}
}
#endif
