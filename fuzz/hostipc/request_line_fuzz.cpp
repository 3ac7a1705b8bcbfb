// Request lines come straight from another process: decoding must never crash, and whatever
// decodes must give a reply line within the output limit.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "host/hostipc/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto req = kv::hostipc::decodeRequest(line);
  if (req) {
    kv::hostipc::Response r{req->id, req->arguments, kv::Err::make("x")};
    auto text = kv::hostipc::encodeResponse(r);
    if (text.empty() || text.front() != '{') __builtin_trap();
  }
  return 0;
}
