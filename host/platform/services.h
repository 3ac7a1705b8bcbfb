#pragma once
// The system's service-name table (/etc/services, or Windows' own services file): "https" -> 443.

#include <cstdint>
#include <optional>
#include <string>

namespace kv::platform {

// The TCP port of a named service, in host byte order; nullopt when the system does not know it.
std::optional<std::uint16_t> tcpServicePort(const std::string& name);

}  // namespace kv::platform
