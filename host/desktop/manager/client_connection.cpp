/*
 * Adapts the control client and the optional trusted clock to the interface the connection code
 * works with. Calls pass straight through to the client, apart from the startup preparation and
 * the time diagnostics, which go to the clock and fall back to an empty result without one. The
 * binding adds no state or locking of its own.
 */
#include "host/desktop/manager/client_connection.h"

#include "host/trustedtime/clock.h"

namespace kv::desktop {

namespace {

// Shares ownership of both objects, so they live at least as long as the binding does.
class clientBinding final : public ConnectionClient {
 public:
  clientBinding(std::shared_ptr<Client> client, std::shared_ptr<trustedtime::Clock> trusted)
      : client_(std::move(client)), trusted_(std::move(trusted)) {}

  std::string origin() const override { return client_->origin(); }
  boost::asio::awaitable<Err> reauthenticate(Context ctx) override {
    co_return co_await client_->reauthenticate(std::move(ctx));
  }
  boost::asio::awaitable<Err> prepareStartup(Context ctx) override {
    // Without a trusted clock there is nothing to prepare, and startup goes on as a success.
    if (!trusted_) co_return Err();
    co_return co_await trusted_->PrepareStartup(ctx);
  }
  boost::asio::awaitable<Result<tunnel::ClientConfig>> tunnelConfig(Context ctx) override {
    co_return co_await client_->tunnelConfig(std::move(ctx));
  }
  std::function<void()> protectControl(tunnel::ClientDialFn dial) override {
    return client_->protectControl(std::move(dial));
  }
  void setTunnelNetworkWake(std::function<void()> wake) override { client_->setTunnelNetworkWake(std::move(wake)); }
  boost::asio::awaitable<void> maintainConnection(Context ctx, Lease lease, std::function<void()> expired,
                                                  std::shared_ptr<std::atomic<bool>> gatewayManaged) override {
    // An empty lease has nothing to maintain. The coroutine ends at once and does not call
    // expired, so its end alone does not mean that a lease ran out.
    if (!lease) co_return;
    co_await client_->maintainConnection(std::move(ctx), std::move(*lease), std::move(expired),
                                         std::move(gatewayManaged));
  }
  // Unlike maintainConnection, this passes the lease on as it is, empty or not.
  boost::asio::awaitable<void> endConnection(Lease lease) override {
    co_await client_->endConnection(std::move(lease));
  }
  Result<std::function<void()>> beginConnectionLease() override { return client_->probes().beginConnectionLease(); }
  // Builds a fresh JSON array at each call, in the client's order; no failures give an empty array
  // rather than null.
  OrderedJson leaseResponseFailures() const override {
    OrderedJson rows = OrderedJson::array();
    for (const auto& row : client_->LeaseResponseFailures()) rows.push_back(toJson(row));
    return rows;
  }
  TextMap trustedTime() const override { return trusted_ ? trusted_->Diagnostics() : TextMap(); }

 private:
  const std::shared_ptr<Client> client_;
  const std::shared_ptr<trustedtime::Clock> trusted_;
};

}  // namespace

// The client must not be null, since the methods use it unchecked; the clock may be.
std::shared_ptr<ConnectionClient> clientConnection(std::shared_ptr<Client> client,
                                                   std::shared_ptr<trustedtime::Clock> trusted) {
  return std::make_shared<clientBinding>(std::move(client), std::move(trusted));
}

}  // namespace kv::desktop
