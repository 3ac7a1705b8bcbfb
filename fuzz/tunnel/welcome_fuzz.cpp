// The gateway's handshake messages from outside bytes: the Welcome with every offer it carries and
// the lane welcome, and the offer checks the handshake runs on what decoded.
#include "host/tunnel/client/welcome.h"

using namespace kv::tunnel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  if (auto w = decodeWelcome(in)) {
    for (bool rekey : {false, true}) {
      (void)validateClientParallelOffer(w->parallel_wss, rekey);
      (void)modernOffer(w->parallel_wss, w->primary_resume, rekey);
    }
    if (w->connection) (void)w->connection->Validate(1'700'000'000'000);
    if (w->gatewayRenewal) (void)w->gatewayRenewal->Valid();
  }
  if (auto l = decodeLaneWelcome(in)) {
    laneRequest r;
    r.primary_session = l->primary_session;
    r.index = l->index;
    r.generation = l->generation;
    (void)encodeLaneRequest(r);
  }
  return 0;
}
