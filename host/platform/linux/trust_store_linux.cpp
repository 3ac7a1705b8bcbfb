#include "host/platform/trust_store.h"

namespace kv::platform {

std::optional<std::vector<std::vector<std::uint8_t>>> systemRootCertificates() { return std::nullopt; }

}  // namespace kv::platform
