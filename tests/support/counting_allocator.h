#pragma once
// Replaces global operator new and delete with versions that count what the current thread (or,
// with a process window, every thread) allocates and frees while counting is on. Include it in
// exactly one source file of a test program (the replacements are ordinary definitions and must
// exist once per program).

// The replacements pair malloc with free; GCC cannot see that through operator new.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// ThreadSanitizer brings its own operator new: there, nothing is replaced and nothing counted.
#if defined(__SANITIZE_THREAD__)
#define KV_COUNTING_ALLOCATOR 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KV_COUNTING_ALLOCATOR 0
#endif
#endif
#ifndef KV_COUNTING_ALLOCATOR
#define KV_COUNTING_ALLOCATOR 1
#endif

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace kv::test {

inline constexpr bool kAllocationsCounted = KV_COUNTING_ALLOCATOR;
inline thread_local bool tCountingAllocations = false;
inline std::atomic<bool> gCountingEveryThread{false};
inline std::atomic<std::size_t> gAllocationCount{0};
inline std::atomic<std::size_t> gFreeCount{0};

// Counting on this thread between construction and stop() (or destruction); count() is the
// number of allocations so far. Fits a window that opens and closes inside a coroutine.
class AllocationWindow {
 public:
  AllocationWindow() : before_(gAllocationCount.load()), freesBefore_(gFreeCount.load()) { tCountingAllocations = true; }
  ~AllocationWindow() { stop(); }
  AllocationWindow(const AllocationWindow&) = delete;
  AllocationWindow& operator=(const AllocationWindow&) = delete;
  void stop() { tCountingAllocations = false; }
  std::size_t count() const { return gAllocationCount.load() - before_; }
  std::size_t frees() const { return gFreeCount.load() - freesBefore_; }

 private:
  std::size_t before_;
  std::size_t freesBefore_;
};

// The allocations `fn` makes on this thread.
template <class F>
std::size_t allocationsDuring(F&& fn) {
  AllocationWindow window;
  fn();
  window.stop();
  return window.count();
}

// Counting on every thread at once, for work spread over a thread pool.
class ProcessAllocationWindow {
 public:
  ProcessAllocationWindow() : before_(gAllocationCount.load()) { gCountingEveryThread.store(true); }
  ~ProcessAllocationWindow() { stop(); }
  ProcessAllocationWindow(const ProcessAllocationWindow&) = delete;
  ProcessAllocationWindow& operator=(const ProcessAllocationWindow&) = delete;
  void stop() { gCountingEveryThread.store(false); }
  std::size_t count() const { return gAllocationCount.load() - before_; }

 private:
  std::size_t before_;
};

namespace detail {
inline void* countedAllocate(std::size_t n, std::size_t align = 0) {
  if (tCountingAllocations || gCountingEveryThread.load(std::memory_order_relaxed)) gAllocationCount.fetch_add(1, std::memory_order_relaxed);
  if (n == 0) n = 1;
  void* p = align > alignof(std::max_align_t) ? std::aligned_alloc(align, (n + align - 1) / align * align)
                                              : std::malloc(n);
  if (!p) throw std::bad_alloc();
  return p;
}
inline void countedFree(void* p) noexcept {
  if (p && (tCountingAllocations || gCountingEveryThread.load(std::memory_order_relaxed))) {
    gFreeCount.fetch_add(1, std::memory_order_relaxed);
  }
  std::free(p);
}
inline void* countedAllocateNoThrow(std::size_t n) noexcept {
  try {
    return countedAllocate(n);
  } catch (...) {
    return nullptr;
  }
}
}  // namespace detail

}  // namespace kv::test

#if KV_COUNTING_ALLOCATOR
void* operator new(std::size_t n) { return kv::test::detail::countedAllocate(n); }
void* operator new[](std::size_t n) { return kv::test::detail::countedAllocate(n); }
void* operator new(std::size_t n, std::align_val_t a) {
  return kv::test::detail::countedAllocate(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return kv::test::detail::countedAllocate(n, static_cast<std::size_t>(a));
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return kv::test::detail::countedAllocateNoThrow(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return kv::test::detail::countedAllocateNoThrow(n);
}
void operator delete(void* p) noexcept { kv::test::detail::countedFree(p); }
void operator delete[](void* p) noexcept { kv::test::detail::countedFree(p); }
void operator delete(void* p, std::size_t) noexcept { kv::test::detail::countedFree(p); }
void operator delete[](void* p, std::size_t) noexcept { kv::test::detail::countedFree(p); }
void operator delete(void* p, std::align_val_t) noexcept { kv::test::detail::countedFree(p); }
void operator delete[](void* p, std::align_val_t) noexcept { kv::test::detail::countedFree(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { kv::test::detail::countedFree(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { kv::test::detail::countedFree(p); }
#endif
