#include "host/tunnel/quic_pool.h"

namespace kv::tunnel {

const ErrTag errQUICPoolNotOffered{"QUIC pool not offered"};

bool quicPoolOffered(const quicProbeOffer* offer) {
  return offer && offer->data == kQUICPoolData && offer->stream_pool == kQUICPoolKind &&
         offer->stream_routing == kQUICPoolRouting;
}

boost::asio::awaitable<Result<std::vector<clientLane>>> openClientQUICPool(
    const Context& ctx, const Context& session, const parallelOffer& parallel, const quicProbeOffer* offer,
    std::uint64_t generation, std::uint64_t epoch, const ClientConfig& config, const wire::SessionId& sid) {
  (void)ctx, (void)session, (void)parallel, (void)generation, (void)epoch, (void)config, (void)sid;
  if (!quicPoolOffered(offer)) co_return Err::make(errQUICPoolNotOffered);
  // The pool's streams are not opened yet.
  co_return Err::make(errQUICPoolNotOffered);
}

}  // namespace kv::tunnel
