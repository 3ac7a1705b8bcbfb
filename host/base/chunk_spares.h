#pragma once
// Byte chunks that a QUIC stream's data waits in (received and not yet read, or written and not yet
// acknowledged: the library keeps pointers into the latter, so their bytes must not move), with
// the spares they come from and go back to, so that steady traffic allocates nothing.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include <boost/circular_buffer.hpp>

namespace kv {

using chunkQueue = boost::circular_buffer<std::vector<std::uint8_t>>;

// Appends a chunk, giving the queue more room when it is full: the chunks move, their bytes do not.
inline void pushChunk(chunkQueue& q, std::vector<std::uint8_t> chunk) {
  if (q.full()) q.set_capacity(std::max<std::size_t>(16, q.capacity() * 2));
  q.push_back(std::move(chunk));
}

// Idle chunks of one kind, reused before the heap is asked for another. Not for two threads.
struct chunkSpares {
  static constexpr std::size_t kKept = 512;           // idle chunks kept for reuse
  static constexpr std::size_t kLargest = 64 << 10;  // bytes: a larger chunk goes back to the heap

  std::vector<std::vector<std::uint8_t>> idle;
  std::size_t reserveEach = 0;

  // An empty chunk: an idle one, or a new one with room for `reserveEach` bytes.
  std::vector<std::uint8_t> take() {
    std::vector<std::uint8_t> v;
    if (!idle.empty()) {
      v = std::move(idle.back());
      idle.pop_back();
    } else {
      v.reserve(reserveEach);
    }
    return v;
  }
  void give(std::vector<std::uint8_t>&& v) {
    if (idle.size() >= kKept || v.capacity() > kLargest || v.capacity() == 0) return;
    if (idle.capacity() == 0) idle.reserve(kKept);
    v.clear();
    idle.push_back(std::move(v));
  }
};

}  // namespace kv
