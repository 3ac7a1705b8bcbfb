#pragma once
// Zero-filling text buffers that held secrets or snapshots.

#include <cstdint>
#include <string>

#include "host/base/crypto.h"

namespace kv::desktop {

inline void wipeString(std::string& s) {
  crypto::wipe({reinterpret_cast<std::uint8_t*>(s.data()), s.size()});
  s.clear();
}

}  // namespace kv::desktop
