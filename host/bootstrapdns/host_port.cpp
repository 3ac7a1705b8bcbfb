#include "host/bootstrapdns/host_port.h"

namespace kv::bootstrapdns {
namespace {

Err addressError(std::string_view address, const char* why) {
  return Err::make("address " + std::string(address) + ": " + why);
}

}  // namespace

Result<HostPort> splitHostPort(std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return addressError(address, "missing port in address");
  std::string_view host;
  std::size_t openFrom = 0;   // no '[' may follow this position
  std::size_t closeFrom = 0;  // no ']' may follow this position
  if (address.front() == '[') {
    const auto close = address.find(']');
    if (close == std::string_view::npos) return addressError(address, "missing ']' in address");
    if (close + 1 == address.size()) return addressError(address, "missing port in address");
    if (close + 1 != colon) {
      return addressError(address, address[close + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    host = address.substr(1, close - 1);
    openFrom = 1;
    closeFrom = close + 1;
  } else {
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return addressError(address, "too many colons in address");
  }
  if (address.find('[', openFrom) != std::string_view::npos) return addressError(address, "unexpected '[' in address");
  if (address.find(']', closeFrom) != std::string_view::npos) return addressError(address, "unexpected ']' in address");
  return HostPort{std::string(host), std::string(address.substr(colon + 1))};
}

}  // namespace kv::bootstrapdns
