#include "dns_message.h"

#include <cstdlib>
#include <stdexcept>

#include <stdbool.h>

#include <ldns/ldns.h>

namespace kv::bootstrapdns::test {

std::vector<std::uint8_t> pack(const WireReply& reply) {
  ldns_pkt* pkt = ldns_pkt_new();
  ldns_pkt_set_id(pkt, reply.id);
  ldns_pkt_set_qr(pkt, reply.qr);
  ldns_pkt_set_opcode(pkt, static_cast<ldns_pkt_opcode>(reply.opcode));
  ldns_pkt_set_tc(pkt, reply.tc);
  ldns_pkt_set_rd(pkt, true);
  ldns_pkt_set_ra(pkt, true);
  ldns_pkt_set_rcode(pkt, static_cast<uint8_t>(reply.rcode));
  auto push = [&](const std::string& text, ldns_pkt_section section) {
    ldns_rr* rr = nullptr;
    ldns_status s = section == LDNS_SECTION_QUESTION ? ldns_rr_new_question_frm_str(&rr, text.c_str(), nullptr, nullptr)
                                                     : ldns_rr_new_frm_str(&rr, text.c_str(), 60, nullptr, nullptr);
    if (s != LDNS_STATUS_OK) throw std::runtime_error("bad record text: " + text);
    ldns_pkt_push_rr(pkt, section, rr);
  };
  for (const auto& q : reply.questions) push(q, LDNS_SECTION_QUESTION);
  for (const auto& a : reply.answers) push(a, LDNS_SECTION_ANSWER);
  std::uint8_t* wire = nullptr;
  std::size_t size = 0;
  if (ldns_pkt2wire(&wire, pkt, &size) != LDNS_STATUS_OK) throw std::runtime_error("cannot pack reply");
  std::vector<std::uint8_t> out(wire, wire + size);
  std::free(wire);
  ldns_pkt_free(pkt);
  return out;
}

}  // namespace kv::bootstrapdns::test
