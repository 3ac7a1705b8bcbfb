#pragma once
// Zero-filling of memory that held keys or plaintext, kept by the compiler even when the bytes
// are freed right after. Needs no crypto library, so every module and every platform can use it.

#include <cstdint>
#include <cstring>
#include <span>

namespace kv {

inline void secureZero(std::span<std::uint8_t> data) {
  if (data.empty()) return;
  std::memset(data.data(), 0, data.size());
  // The barrier makes the stores observable, so they are not dropped as dead.
  asm volatile("" : : "r"(data.data()) : "memory");
}

}  // namespace kv
