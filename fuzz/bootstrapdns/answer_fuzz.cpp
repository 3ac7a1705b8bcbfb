// DoH replies from outside: the wire reader and the JSON reader on the same bytes. The wire
// reader gets the message's own ID so that inputs reach the question and alias checks. Whatever
// is accepted holds at most two addresses of the asked family.
#include "host/bootstrapdns/answer.h"

using namespace kv::bootstrapdns;

namespace {
void check(const kv::Result<std::vector<kv::IpAddr>>& r, std::uint16_t type) {
  if (!r) return;
  if (r->size() > kAddressesPerReply) __builtin_trap();
  for (const auto& a : *r) {
    if (type == kTypeA ? !a.is4() : !a.is6()) __builtin_trap();
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  const std::uint16_t id = size >= 2 ? static_cast<std::uint16_t>(data[0] << 8 | data[1]) : 0;
  for (std::uint16_t type : {kTypeA, kTypeAAAA}) {
    check(ParseWire(in, "api.example.net", type, id), type);
    check(ParseJson(std::string_view(reinterpret_cast<const char*>(data), size), "api.example.net", type), type);
  }
  return 0;
}
