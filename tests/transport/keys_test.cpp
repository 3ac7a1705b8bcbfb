/*
 * Checks, against a fake TLS connection, when lane keys are handed out and which exporter calls
 * produce them. A test sets the connection facts on a FakeTls, calls Keys with a session id, then
 * looks at the result and at the labels and contexts the fake recorded. The fake does no
 * cryptography, so what is pinned here is the checks and the labels, not real key bytes.
 */
#include "host/transport/keys.h"

#include <gtest/gtest.h>

namespace kv::transport {
namespace {

// TLS facts as a test states them; the export answers with the label's bytes so the label shows.
class FakeTls final : public TlsConnection {
 public:
  int version = 0x0304;
  std::string protocol = "veltrand/3";
  bool verified = true;
  Err exportErr;
  // Mutable because the export is const yet has to record its calls; the same index in both
  // vectors belongs to the same call.
  mutable std::vector<std::string> labels;
  mutable std::vector<std::vector<std::uint8_t>> contexts;

  int protocolVersion() const override { return version; }
  std::string alpn() const override { return protocol; }
  std::vector<std::vector<std::uint8_t>> verifiedChain() const override {
    if (!verified) return {};
    return {{0x30, 0x01}};
  }
  Result<std::vector<std::uint8_t>> exportKeyingMaterial(std::string_view label, Bytes context,
                                                         std::size_t length) const override {
    if (exportErr) return exportErr;
    labels.emplace_back(label);
    contexts.emplace_back(context.begin(), context.end());
    std::vector<std::uint8_t> out(length);
    // The label repeats to fill the length. The two labels of one version first differ at index
    // 21, 'c' against 's', which a 32-byte key still reaches, so the two directions get unequal
    // keys.
    for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<std::uint8_t>(label[i % label.size()]);
    return out;
  }
};

const std::vector<std::uint8_t> kSession(16, 0xab);

TEST(Keys, RefusesAnythingButAVerifiedTls13Lane) {
  struct Case {
    int version;
    const char* alpn;
    bool verified;
    std::size_t sessionLen;
    const char* why;
  };
  // Each row spoils one fact and keeps the rest acceptable. The last row uses veltrand/2, itself
  // accepted, so only its 17-byte session id can be at fault.
  constexpr Case kCases[] = {
      {0x0303, "veltrand/3", true, 16, "TLS 1.2"},
      {0x0304, "veltrand/1", true, 16, "another protocol"},
      {0x0304, "Veltrand/3", true, 16, "another letter case"},
      {0x0304, "veltrand/3 ", true, 16, "a trailing space"},
      {0x0304, "", true, 16, "no ALPN"},
      {0x0304, "veltrand/3", false, 16, "no verified chain"},
      {0x0304, "veltrand/3", true, 15, "short session id"},
      {0x0304, "veltrand/2", true, 17, "long session id"},
  };
  for (const auto& c : kCases) {
    FakeTls tls;
    tls.version = c.version;
    tls.protocol = c.alpn;
    tls.verified = c.verified;
    auto k = Keys(tls, std::vector<std::uint8_t>(c.sessionLen, 1));
    EXPECT_TRUE(is(k.error(), errUnverifiedInnerTls)) << c.why;
    EXPECT_EQ(k.error().message(), "unverified inner TLS") << c.why;
    EXPECT_TRUE(tls.labels.empty()) << c.why << ": nothing exported";
  }
}

TEST(Keys, LabelsFollowTheNegotiatedProtocol) {
  for (const char* alpn : {"veltrand/3", "veltrand/2"}) {
    FakeTls tls;
    tls.protocol = alpn;
    auto k = Keys(tls, kSession);
    ASSERT_TRUE(k.ok()) << k.error().message();
    const std::string v = std::string(alpn).substr(9);  // "3" or "2"
    // Asserted before the indexing below, which would run past the end after fewer than two
    // exports.
    ASSERT_EQ(tls.labels.size(), 2u);
    EXPECT_EQ(tls.labels[0], "EXPORTER-Veltrand-v" + v + "-client-to-server");
    EXPECT_EQ(tls.labels[1], "EXPORTER-Veltrand-v" + v + "-server-to-client");
    EXPECT_EQ(tls.contexts[0], kSession);
    EXPECT_EQ(tls.contexts[1], kSession);
    EXPECT_NE(k->clientToServer, k->serverToClient);
  }
}

TEST(Keys, ExportErrorIsReturned) {
  FakeTls tls;
  tls.exportErr = Err::make("tls: exporter unavailable");
  EXPECT_EQ(Keys(tls, kSession).error().message(), "tls: exporter unavailable");
}

}  // namespace
}  // namespace kv::transport
