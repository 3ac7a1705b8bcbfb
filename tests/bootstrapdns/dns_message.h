#pragma once
// DNS replies built with ldns for the tests: a header, one or more questions and answer records
// in zone-file text ("name. 60 IN A 192.0.2.1").

#include <cstdint>
#include <string>
#include <vector>

namespace kv::bootstrapdns::test {

struct WireReply {
  std::uint16_t id = 0x1234;
  bool qr = true;
  int opcode = 0;
  bool tc = false;
  int rcode = 0;
  std::vector<std::string> questions;  // "name. IN A"
  std::vector<std::string> answers;    // "name. 60 IN A 192.0.2.1"
};

std::vector<std::uint8_t> pack(const WireReply& reply);

}  // namespace kv::bootstrapdns::test
