#pragma once
// The replay bitmap of one epoch: one bit per possible sequence number, kept in lazily allocated
// 4 KiB pages so that a receiver that sees few records stays small.

#include <array>
#include <cstdint>
#include <memory>

namespace kv::wire {

class ReplayWindow {
 public:
  static constexpr std::uint64_t kCapacity = 16'777'216;  // sequence numbers 1..kCapacity
  static constexpr std::size_t kWordsPerPage = 512;
  static constexpr std::uint64_t kBitsPerPage = kWordsPerPage * 64;  // 32,768
  static constexpr std::size_t kPages = kCapacity / kBitsPerPage;    // 512

  // True when `seq` (1..kCapacity) was already accepted. Out-of-range numbers read as seen.
  bool contains(std::uint64_t seq) const noexcept {
    if (seq == 0 || seq > kCapacity) return true;
    const std::uint64_t index = seq - 1;
    const Page* page = pages_[index / kBitsPerPage].get();
    if (!page) return false;
    return ((*page)[(index / 64) % kWordsPerPage] >> (index % 64)) & 1U;
  }

  // Marks `seq` as accepted, allocating its page on first use. Out-of-range numbers are ignored.
  void insert(std::uint64_t seq) {
    if (seq == 0 || seq > kCapacity) return;
    const std::uint64_t index = seq - 1;
    auto& page = pages_[index / kBitsPerPage];
    if (!page) page = std::make_unique<Page>();  // value-initialised: all zero
    (*page)[(index / 64) % kWordsPerPage] |= std::uint64_t{1} << (index % 64);
  }

  // Accepts each number once: false for a number already seen or out of range.
  bool check(std::uint64_t seq) {
    if (contains(seq)) return false;
    insert(seq);
    return true;
  }

  std::size_t pagesInUse() const noexcept {
    std::size_t n = 0;
    for (const auto& p : pages_) n += p != nullptr;
    return n;
  }

 private:
  using Page = std::array<std::uint64_t, kWordsPerPage>;
  std::array<std::unique_ptr<Page>, kPages> pages_{};
};

}  // namespace kv::wire
