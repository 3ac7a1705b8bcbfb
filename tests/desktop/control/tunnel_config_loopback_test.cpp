// The tunnel's configuration from the registration the reference service issued and the lease it
// grants: the inner TLS 1.3 identity with the registration's root alone, the client certificate
// asked for at each handshake, the addresses from the lease, and the refusals before any of it.

#include <gtest/gtest.h>

#include <thread>

#include "host/base/encoding.h"
#include "testbed_client.h"

namespace kv::desktop {
namespace {

using fakes::failureOf;

struct TunnelConfigLoopback : ::testing::Test, fakes::TestbedClient {
  Result<tunnel::ClientConfig> configure(const std::shared_ptr<Client>& client) {
    return run([client] { return client->tunnelConfig(Context()); });
  }
  void endLease(const std::shared_ptr<Client>& client, std::optional<connectionlease::Configuration> lease) {
    run([client, lease]() -> boost::asio::awaitable<Err> {
      co_await client->endConnection(lease);
      co_return Err();
    });
  }
  std::shared_ptr<Client> selected(const std::string& node) {
    auto client = make(options());
    if (!client) return nullptr;
    auto s = run([client, node] { return client->Select(Context(), node); });
    EXPECT_TRUE(s) << s.error().message();
    return client;
  }
};

TEST_F(TunnelConfigLoopback, TheConfigurationCarriesTheInnerIdentityAndTheLeasesAddresses) {
  struct Case {
    const char* node;
    bool direct;  // the node's "connectionMode"
  };
  for (const Case& c : {Case{"testbed-1", false}, Case{"testbed-2", true}}) {
    auto client = selected(c.node);
    ASSERT_TRUE(client) << c.node;
    auto config = configure(client);
    ASSERT_TRUE(config) << c.node << ": " << config.error().message();
    EXPECT_TRUE(config->ForceWSS) << c.node;
    EXPECT_EQ(config->URL, client->registration()->configText("url")) << c.node;
    ASSERT_TRUE(config->ConnectionLease) << c.node << ": the service grants leases";
    EXPECT_EQ(config->ExpectedIP.toString(), config->ConnectionLease->Network.IPv4) << c.node;
    EXPECT_EQ(config->EnableIPv6, !config->ConnectionLease->Network.IPv6.empty()) << c.node;
    EXPECT_EQ(config->OuterRoots != nullptr, c.direct) << c.node << ": only a direct node trusts the inner root outside";

    ASSERT_TRUE(config->InnerTLS) << c.node;
    const net::TlsConfig& inner = *config->InnerTLS;
    EXPECT_EQ(inner.minVersion, net::TlsVersion::Tls13);
    EXPECT_EQ(inner.maxVersion, net::TlsVersion::Tls13);
    EXPECT_EQ(inner.alpn, (std::vector<std::string>{"veltrand/3", "veltrand/2"}));
    EXPECT_EQ(inner.serverName, client->registration()->configText("serverName"));
    ASSERT_TRUE(inner.roots);
    EXPECT_NE(inner.roots, net::CertPool::system()) << "the registration's root, not the system's";
    ASSERT_TRUE(inner.clientCertificate);
    auto identity = inner.clientCertificate();
    ASSERT_TRUE(identity) << identity.error().message();
    auto leaf = base64Decode(client->registration()->CertificateDER);
    ASSERT_TRUE(leaf);
    EXPECT_EQ(identity->first, std::string(leaf->begin(), leaf->end())) << "the current registration's leaf";
    EXPECT_FALSE(identity->second.empty());
    endLease(client, config->ConnectionLease);
  }
}

TEST_F(TunnelConfigLoopback, WithoutANodeThereIsNothingToConfigure) {
  auto client = make(options());
  ASSERT_TRUE(client);
  auto config = configure(client);
  ASSERT_FALSE(config);
  EXPECT_EQ(failureOf(config.error()).Code, "node_required");
}

TEST_F(TunnelConfigLoopback, TheHandshakesCertificateCheckFollowsTheRegistration) {
  auto client = selected("testbed-1");
  ASSERT_TRUE(client);
  auto config = configure(client);
  ASSERT_TRUE(config) << config.error().message();
  auto ask = config->InnerTLS->clientCertificate;
  ASSERT_TRUE(ask());
  endLease(client, config->ConnectionLease);
  // A registration that no longer validates at trusted time is refused at the next handshake.
  trustedOffset = std::chrono::hours(24 * 400);
  auto refused = ask();
  ASSERT_FALSE(refused);
  // The client gone: no identity to present. Tasks the lease's end left running may hold it a
  // little longer, so the check waits until the last of them has let go.
  std::weak_ptr<Client> weak = client;
  client.reset();
  for (int i = 0; i < 2000 && !weak.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(weak.expired()) << "something kept the client";
  auto gone = ask();
  ASSERT_FALSE(gone);
  EXPECT_EQ(failureOf(gone.error()).Code, "identity_unavailable");
}

}  // namespace
}  // namespace kv::desktop
