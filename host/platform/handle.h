#pragma once
// An operating-system handle that the host holds for a while and closes once: a file descriptor
// on Linux, a HANDLE on Windows.

#include <cstdint>

namespace kv::platform {

class OsHandle {
 public:
  using Native = std::intptr_t;
  static constexpr Native kClosed = -1;  // also INVALID_HANDLE_VALUE

  OsHandle() = default;
  explicit OsHandle(Native h) : h_(h) {}
  ~OsHandle() { close(); }
  OsHandle(OsHandle&& o) noexcept : h_(o.h_) { o.h_ = kClosed; }
  OsHandle& operator=(OsHandle&& o) noexcept {
    if (this != &o) {
      close();
      h_ = o.h_;
      o.h_ = kClosed;
    }
    return *this;
  }
  OsHandle(const OsHandle&) = delete;
  OsHandle& operator=(const OsHandle&) = delete;

  bool isOpen() const { return h_ != kClosed; }
  Native native() const { return h_; }
  // Closes the handle the first time; later calls do nothing.
  void close();

 private:
  Native h_ = kClosed;
};

}  // namespace kv::platform
