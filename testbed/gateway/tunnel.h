#pragma once
// The gateway's tunnel server: the WebSocket at the tunnel path and at path + "/lane", the inner
// TLS 1.3 session that requires a device certificate under the inner root, the Welcome built from
// the lease the control server granted (or the device's fixed address on a node without leases),
// heartbeat echoes, the path switch, gateway renewal, parallel lanes with their commit, and the
// downlink placed on the lane of each flow's keyed hash. Packets go back the way they came
// (reflector) or into a TUN device of the gateway's own.
//
// Written from what the host expects of a gateway; it shares the record, frame and lease codecs
// with the host and nothing of the host's session logic.

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "host/base/clock.h"
#include "host/base/result.h"
#include "host/base/sync.h"
#include "testbed/gateway/identity.h"
#include "testbed/gateway/leases.h"
#include "testbed/gateway/multipath.h"
#include "testbed/http.h"

namespace kv::testbed {

class quicEndpoint;

inline constexpr std::string_view kLanePath = "/v1/tunnel/lane";

// What the tunnel does to the host, one switch per failure the host must tell apart. Changed
// between sessions by the tests; a session reads them once, when it starts.
struct TunnelFaults {
  // The Welcome, field by field (absent: the true value).
  std::optional<std::int64_t> version;
  std::optional<std::int64_t> mtu;
  std::optional<std::string> ipv4;
  std::optional<std::string> ipv6;
  std::optional<std::int64_t> lifetime;
  std::optional<std::string> session;  // the session id as written
  std::optional<std::string> rekey;
  std::optional<std::uint64_t> rekeyRecords;
  bool leaseEchoMismatch = false;  // echo the lease with another generation
  bool omitLeaseEcho = false;
  // The renewal offer: for another session, or with a window of 1 ms.
  bool renewalForeignSession = false;
  bool renewalTinyWindow = false;
  // Renewal answers: none, out of the offer's scope (another authorization epoch), or with a
  // window of 1 ms (late by the time it counts).
  bool renewalNoAck = false;
  bool renewalAckOutOfScope = false;
  bool renewalAckTinyWindow = false;
  // A renewal acknowledgement on a session that was offered none.
  bool renewalAckUnoffered = false;
  // Lanes: refuse the WebSocket (403), answer with a wrong "max_lanes", give the lane the
  // primary's session id, give every lane the same id, never answer the lane-ready record.
  bool laneRefuseUpgrade = false;
  bool laneBadBinding = false;
  bool lanePrimarySession = false;
  bool laneSameSession = false;
  bool laneNoReady = false;
  // Silence: no Welcome after the inner handshake, no path switch acknowledgement, no heartbeat
  // echo.
  bool silentBeforeWelcome = false;
  bool noSwitchAck = false;
  bool noHeartbeatEcho = false;
  // The primary is no longer read once the path switch is acknowledged: the client's writes on it
  // stop completing when the connection's buffers are full.
  bool stallAfterSwitch = false;
  // Downlink records on the lane after the one of their flow's hash.
  bool misplaceDownlink = false;
  // Held until set (then the Welcome goes out), for tests that move their clock meanwhile.
  std::shared_ptr<Event> holdWelcome;
  // The inner TLS of the primary speaks "veltrand/2" alone (no rekey, no lanes).
  bool v2Only = false;
  // Primary resume: the unavailable marker in place of the answer, an answer or acknowledgement
  // whose MAC is off by one bit.
  bool resumeUnavailable = false;
  bool resumeBadAnswer = false;
  bool resumeBadAck = false;
  // The resume path takes the connection and its inner handshake, then never answers.
  bool resumeSilent = false;
};

// Long enough for a loaded machine to commit its lanes before the first renewal (half of it).
inline constexpr std::int64_t kExpiringWindowMs = 12'000;

class GatewayTun;

struct TunnelOptions {
  std::string nodeId;
  std::string innerRootPem;  // device certificates must chain to it
  GatewayIdentity identity;  // the inner certificate serves the inner TLS
  const LeaseLookup* leases = nullptr;
  Clock* clock = nullptr;  // renewal windows and issue times
  int maxLanes = 3;        // offered parallel lanes, the primary included; 1: none
  std::int64_t renewalWindowMs = 60'000;
  // Offer the multipath session (four WebSocket lanes with flow bindings) to a client that asks
  // for the primary resume.
  bool multipath = true;
  // The service's primary-resume MAC label (27 bytes): a multipath session outlives a lost primary
  // connection for the 20 s window, and a resume at the tunnel path + "/resume" brings it back.
  std::string resumeLabel;
  // Empty: every uplink packet goes back reflected (addresses and ports swapped). Else the name
  // of a TUN device to create in the gateway's network namespace: uplink packets are written to
  // it and what it reads goes to the session that owns the destination address.
  std::string tunDevice;
  // A device that outlives this tunnel, used instead of creating `tunDevice`.
  std::shared_ptr<GatewayTun> tun;
  // Start a QUIC endpoint beside the node's TLS endpoint (UDP, same address) and offer it to
  // multipath sessions. Off, sessions see the WebSocket lanes alone.
  bool quic = false;
};

// Counters a test reads while sessions run.
struct TunnelCounters {
  std::atomic<std::uint64_t> sessions{0};
  std::atomic<std::uint64_t> lanes{0};  // parallel lanes that became ready
  std::atomic<std::uint64_t> commits{0};
  std::atomic<std::uint64_t> switchAcks{0};
  std::atomic<std::uint64_t> heartbeats{0};
  std::atomic<std::uint64_t> renewals{0};  // renewal records received
  std::atomic<std::uint64_t> renewalAcks{0};
  std::atomic<std::uint64_t> uplink{0};    // data records received
  std::array<std::atomic<std::uint64_t>, 7> uplinkByLane{};  // by writer lane: 3 to 6 the pool's streams
  std::atomic<std::uint64_t> downlink{0};  // data records sent
  // Packets from the gateway's device dropped because their lane's queue was full.
  std::atomic<std::uint64_t> downlinkFull{0};
  std::array<std::atomic<std::uint64_t>, 7> downlinkByLane{};
  // Multipath sessions: sessions upgraded, binding notices taken, connections dropped for breaking
  // a binding, retire requests and the bindings they retired, rebuilt lanes committed, downlink
  // packets whose lane was down, lane connections refused at the upgrade.
  std::atomic<std::uint64_t> multipathSessions{0};
  std::atomic<std::uint64_t> poolSelectors{0};  // lane selectors that named the QUIC pool
  std::atomic<std::uint64_t> bindingNotices{0};
  std::atomic<std::uint64_t> bindingViolations{0};
  std::atomic<std::uint64_t> retireRequests{0};
  std::atomic<std::uint64_t> retiredBindings{0};
  std::atomic<std::uint64_t> rebuilds{0};
  std::atomic<std::uint64_t> downlinkDropped{0};
  std::atomic<std::uint64_t> laneRefusals{0};
  std::atomic<std::uint64_t> refused{0};   // records that did not open (a reused sequence among them)
  std::atomic<std::uint64_t> resumes{0};   // primaries resumed on a new connection
  std::atomic<std::uint64_t> pools{0};     // QUIC stream pools handed to a multipath session
};

// A TUN device of the gateway's network namespace that outlives the gateway tunnels using it one
// after another: a node's gateway switched off and on again keeps the device as it was set up (its
// addresses, its link and the routes through it). What the device reads goes to the session of
// the tunnel attached now that owns the destination; while none is attached it is dropped.
class GatewayTun {
 public:
  static Result<std::shared_ptr<GatewayTun>> open(const std::string& name);
  ~GatewayTun();
  GatewayTun(const GatewayTun&) = delete;
  GatewayTun& operator=(const GatewayTun&) = delete;

  struct Impl;

 private:
  friend class GatewayTunnel;
  explicit GatewayTun(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class GatewayTunnel {
 public:
  static Result<std::shared_ptr<GatewayTunnel>> start(boost::asio::any_io_executor ex, TunnelOptions options);
  ~GatewayTunnel();
  GatewayTunnel(const GatewayTunnel&) = delete;
  GatewayTunnel& operator=(const GatewayTunnel&) = delete;

  // The upgrade for a request at the tunnel or lane path; none for any other request.
  std::optional<UpgradeFn> upgrade(const HttpRequest& req);

  // Later inner handshakes use this identity's inner certificate.
  void setIdentity(GatewayIdentity identity);
  void setFaults(TunnelFaults faults);
  TunnelFaults faults() const;
  // The next `sessions` sessions that accept a renewal offer find their authorization expired:
  // the offer's window is kExpiringWindowMs, and the first renewal after the lanes are committed
  // is answered with an acknowledgement whose window is already over. Returns how many remain.
  int expireAuthorization(int sessions);
  int expiringAuthorizations() const;
  // Grants the tests make themselves, looked up before the control server's.
  void grant(GrantedLease lease);
  void setLegacyAddress(std::string deviceId, std::string address);
  // Connections at the tunnel path, in the order they came.
  std::vector<std::string> queries() const;
  // The resume secrets of the live multipath sessions, for tests that look for copies of them.
  std::vector<std::array<std::uint8_t, 32>> resumeSecrets() const;
  TunnelCounters& counters();
  // The node's QUIC endpoint (`token`: its hello token): multipath sessions are offered QUIC
  // qualification and the stream pool on it, and the pool is served as their slot 3.
  void attachQuic(std::shared_ptr<quicEndpoint> endpoint, const std::array<std::uint8_t, 32>& token);
  // None until attached.
  quicEndpoint* quic();
  // The multipath sessions' live switches, and a lane that dies in every one of them.
  MultipathSwitches& switches();
  void killLane(int slot);
  // Ends every session.
  void stop();

  struct Impl;

 private:
  explicit GatewayTunnel(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace kv::testbed
