#pragma once
// The tunnel client's contract with its owner: one ClientConfig per connection, the packet Device
// it reads and writes, and the reports it hands back through the configuration's callbacks. The
// report records end up in the connection manager's diagnostics file, so their field names and
// JSON keys are a file format.
//
// Callbacks run on the tunnel's own tasks, possibly several at once, never under a tunnel lock;
// the owner guards its own state. An absent callback is skipped.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "host/base/clock.h"
#include "host/base/context.h"
#include "host/base/ip.h"
#include "host/base/json.h"
#include "host/base/result.h"
#include "host/base/stream.h"
#include "host/base/sync.h"
#include "host/connectionlease/lease.h"
#include "host/net/tls.h"
#include "host/path/selector.h"
#include "host/startup/startup_trace.h"

namespace kv::tunnel {

// Multipath endings that retrying cannot mend; the run loop stops on them and the owner records them.
extern const ErrTag errPrimaryResumeUnavailable;  // "primary resume unavailable"
extern const ErrTag errCleanupPending;            // "client cleanup pending actual return"

// The tunnel's view of the virtual adapter. The calls block (they are made from threads of the
// tunnel's own, never from the I/O threads); Read, Write and Close may overlap.
class Device {
 public:
  virtual ~Device() = default;
  // Ends the device; a blocked Read returns.
  virtual Err Close() = 0;
  // Blocks until one IP packet is available and copies it into `buffer` (the tunnel passes a
  // buffer of the tunnel MTU, 1,280 bytes): its length. A larger packet is dropped with
  // errShortBuffer (the tunnel reads on), or cut short (it fails the source check and is dropped).
  virtual Result<std::size_t> Read(std::span<std::uint8_t> buffer) = 0;
  // The same without waiting: none when no packet is ready (always, for a device that cannot
  // tell), so the reader hands on what it has.
  virtual Result<std::optional<std::size_t>> TryRead(std::span<std::uint8_t>) { return std::optional<std::size_t>(); }
  // Hands one IP packet to the adapter.
  virtual Result<std::size_t> Write(std::span<const std::uint8_t> packet) = 0;
};

// The capability of a device whose write gives up when its context ends. Every device the host
// hands the tunnel offers it; found by asking the device.
class contextPacketWriter {
 public:
  virtual ~contextPacketWriter() = default;
  virtual Result<std::size_t> WriteContext(const Context& ctx, std::span<const std::uint8_t> packet) = 0;
  // Several packets, each flow's in order (the device writer's batches): a device may hand
  // consecutive TCP segments of one flow to the system as one. The bytes of all of them, or the
  // first error (a short write included). One by one through WriteContext unless the device does better.
  virtual Result<std::size_t> WriteBatchContext(const Context& ctx, std::span<const std::span<const std::uint8_t>> packets) {
    std::size_t bytes = 0;
    for (const auto& p : packets) {
      auto n = WriteContext(ctx, p);
      if (!n) return n.error();
      if (*n < p.size()) return Err::make(errShortWrite);
      bytes += *n;
    }
    return bytes;
  }
};

// The cancellable write of a device that offers none: its plain write, which no context ends.
class plainDeviceWriter final : public contextPacketWriter {
 public:
  explicit plainDeviceWriter(Device& d) : d_(d) {}
  Result<std::size_t> WriteContext(const Context&, std::span<const std::uint8_t> packet) override { return d_.Write(packet); }

 private:
  Device& d_;
};

// One lane's record keys.
struct ClientLaneState {
  std::uint32_t TxEpoch = 0;      // "txKeyEpoch"
  std::uint32_t RxEpoch = 0;      // "rxKeyEpoch"
  std::uint64_t TxRemaining = 0;  // "txRecordsRemaining"
  friend bool operator==(const ClientLaneState&, const ClientLaneState&) = default;
};

inline constexpr int kMaxReportedLanes = 4;

// The session's record keys and lanes.
struct RecordState {
  int Channels = 0;  // "wssChannelCount", left out when 0
  std::array<ClientLaneState, kMaxReportedLanes> Lanes{};  // "lanes"
  std::int64_t AdmissionUsed = 0;   // "laneAdmissionUsed", left out when 0
  std::int64_t AdmissionPeak = 0;   // "laneAdmissionPeak", left out when 0
  std::int64_t AdmissionWaits = 0;  // "laneAdmissionWaits", left out when 0
  std::string Protocol;             // "negotiatedProtocol", left out when empty
  bool Enabled = false;             // "rekeyEnabled"
  std::uint32_t TxEpoch = 0;        // "txKeyEpoch": the primary lane's
  std::uint32_t RxEpoch = 0;        // "rxKeyEpoch"
  std::uint64_t TxRemaining = 0;    // "txRecordsRemaining"

  // Consistent with its protocol's key rules; an all-zero report is not valid (it is a reset).
  bool Valid() const;
  bool zero() const { return *this == RecordState{}; }
  friend bool operator==(const RecordState&, const RecordState&) = default;
};
OrderedJson toJson(const RecordState& s);

// The handshake's progress. `Timings` is a new map with every report; the receiver owns it.
struct SessionProgress {
  std::string Stage;
  std::int64_t ElapsedMS = 0;
  std::map<std::string, std::int64_t> Timings;
};

// One noted gateway renewal event.
struct RenewalEvent {
  std::string Event;
  std::int64_t Sequence = 0;
  std::int64_t AtUnixMS = 0;
  std::int64_t RemainingMS = 0;  // -1 when no deadline was known
  friend bool operator==(const RenewalEvent&, const RenewalEvent&) = default;
};

inline constexpr std::size_t kRenewalEventsKept = 8;

struct RenewalSnapshot {
  std::array<RenewalEvent, kRenewalEventsKept> Events{};  // the last Count, oldest first
  std::uint64_t Count = 0;
  std::uint64_t Total = 0;
  friend bool operator==(const RenewalSnapshot&, const RenewalSnapshot&) = default;
};

// A multipath session's report. Written as JSON under its field names as they stand here.
struct ClientSessionEvent {
  RenewalSnapshot Renewal;
  std::array<std::uint32_t, 4> FlowLive{};
  std::array<std::uint32_t, 4> FlowClosing{};
  std::array<std::uint32_t, 4> FlowFrozen{};
  std::array<std::int64_t, 4> FlowRefs{};
  std::uint64_t UncertainWrites = 0;
  std::int64_t AtUS = 0;
  std::array<bool, 7> Active{};
  std::string Phase;
  std::uint64_t Epoch = 0;
  int Lane = 0;
  bool QUIC = false;
  std::uint32_t Probe = 0;
  std::int64_t ElapsedUS = 0;
  std::array<std::uint64_t, 7> Up{};
  std::array<std::uint64_t, 7> Down{};
  std::array<std::uint64_t, 7> Bindings{};
  std::uint64_t Drops = 0;
};
OrderedJson toJson(const RenewalSnapshot& s);
OrderedJson toJson(const ClientSessionEvent& e);

class clientGatewayRenewal;

// (context, network, address) -> a plain TCP connection.
using ClientDialFn = std::function<boost::asio::awaitable<Result<std::unique_ptr<ByteStream>>>(
    const Context& ctx, std::string network, std::string address)>;

// The network session's UDP socket for QUIC, pinned to the physical interface, with the gateway's
// address; the caller owns and closes it.
struct ClientQUICSocket {
  boost::asio::ip::udp::socket socket;
  boost::asio::ip::udp::endpoint remote;
};
// (context, host ":" port) -> the socket for that QUIC destination.
using ClientQUICSocketFn =
    std::function<boost::asio::awaitable<Result<ClientQUICSocket>>(const Context& ctx, std::string address)>;

// One connection's tunnel configuration. RunClient copies it; each session works on its own copy.
struct ClientConfig {
  // Set by the tunnel, read by the owner: true while the current session accepted the gateway's
  // renewal offer, so the owner leaves lease renewal to the gateway. May be absent.
  std::shared_ptr<std::atomic<bool>> GatewayManaged;
  // The current session's gateway renewal client; set by the session, never by the owner.
  std::shared_ptr<clientGatewayRenewal> renewal;
  std::string QUICHost;
  // Gives the QUIC dial its socket; absent: no QUIC path.
  ClientQUICSocketFn QUICSocket;
  // The service's 27-byte primary-resume MAC label (26 ASCII characters and a zero byte), agreed
  // with its gateways.
  std::string PrimaryResumeLabel;
  bool ModernSession = false;
  // Physical path changes, for the multipath session; without it none is ever seen.
  std::shared_ptr<Channel<bool>> NetworkChanges;
  std::function<void(const startup::ClientStartupEvent&)> OnStartupEvent;
  std::function<void(const ClientSessionEvent&)> OnSessionEvent;
  std::function<void(std::string_view step)> OnCleanupTimeout;
  // Latest moment by which the first session's outer WebSocket dial must finish.
  std::optional<MonoTime> OuterBootstrapDeadline;
  std::function<void(const RecordState&)> OnRecordState;
  std::string URL;  // the gateway's tunnel endpoint, "wss://..."
  // The inner TLS 1.3 identity (server name required, device certificate, inner root, ALPN,
  // trusted time); copied for every inner handshake.
  std::optional<net::TlsConfig> InnerTLS;
  std::shared_ptr<const net::CertPool> OuterRoots;  // null: the system's roots
  IpAddr ExpectedIP;    // the tunnel IPv4 address the gateway must assign
  IpAddr ExpectedIPv6;  // invalid: IPv6Lease of ExpectedIP stands in for it
  std::optional<connectionlease::Configuration> ConnectionLease;
  bool ForceWSS = false;
  bool EnableIPv6 = false;
  std::function<void(path::Mode)> OnMode;
  std::function<void(const Err&)> OnError;
  std::function<Err()> OnReady;  // used only when OnReadyContext is absent
  // The tunnel is ready for traffic: the owner commits the adapter configuration here. It may
  // wait (the commit runs system commands), so it is a task.
  std::function<boost::asio::awaitable<Err>(const Context&)> OnReadyContext;
  // Dials the TCP connections under the outer TLS; absent: the trusted clock's bootstrap dialer.
  ClientDialFn DialContext;
  // Handshake progress; its presence also turns on the handshake's phase budgets.
  std::function<void(const SessionProgress&)> OnProgress;
  // Payload bytes sent and received, and uplink packets dropped because their lane was full (the
  // classic session's, with more lanes than one), since the last call.
  std::function<void(std::uint64_t up, std::uint64_t down, std::uint64_t dropped)> OnTraffic;
  // Every timer, budget and back-off of the tunnel reads it; null: the system clock.
  kv::Clock* clock = nullptr;
};

}  // namespace kv::tunnel
