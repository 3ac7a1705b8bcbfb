#pragma once
// The operating system's trusted root certificates, where OpenSSL cannot find them itself.

#include <cstdint>
#include <optional>
#include <vector>

namespace kv::platform {

// Windows: the DER form of every certificate in the system's "ROOT" store. Linux: nullopt, as
// OpenSSL's default paths are the system's store there.
std::optional<std::vector<std::vector<std::uint8_t>>> systemRootCertificates();

}  // namespace kv::platform
