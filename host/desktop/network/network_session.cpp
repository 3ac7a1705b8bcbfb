#include "host/desktop/network/network_session.h"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/this_coro.hpp>

namespace kv::desktop {

namespace asio = boost::asio;

tunnel::ClientQUICSocketFn tunnelQuicSockets(std::weak_ptr<NetworkSession> session) {
  return [session](const Context& ctx, std::string address) -> asio::awaitable<Result<tunnel::ClientQUICSocket>> {
    auto s = session.lock();
    auto* mn = s ? dynamic_cast<modernNetwork*>(s.get()) : nullptr;
    if (!mn) co_return Err::make(errClosedPipe);
    auto pinned = co_await mn->QUICSocket(ctx, std::move(address));
    if (!pinned) co_return pinned.error();
    using udp = asio::ip::udp;
    udp::socket socket(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    socket.assign(udp::v4(), static_cast<udp::socket::native_handle_type>(pinned->socket.native()), ec);
    if (ec) co_return Err::fromCode(ec, "QUIC socket");
    (void)pinned->socket.release();  // the asio socket owns it now
    const auto remote = asio::ip::make_address_v4(pinned->remote.bytes4());
    co_return tunnel::ClientQUICSocket{std::move(socket), udp::endpoint(remote, pinned->port)};
  };
}

}  // namespace kv::desktop
