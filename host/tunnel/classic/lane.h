#pragma once
// The lanes of a tunnel session: one authenticated lane (a WebSocket over TLS carrying an inner
// TLS 1.3 connection, its frame stream and its record keys), the parallel lanes a gateway offers
// beside the primary, the lane group of the classic session, and the commit that tells the gateway
// how many lanes carry the session.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "host/base/clock.h"
#include "host/base/context.h"
#include "host/base/result.h"
#include "host/net/http.h"
#include "host/net/websocket.h"
#include "host/transport/stream.h"
#include "host/tunnel/client/client.h"
#include "host/tunnel/client/welcome.h"
#include "host/tunnel/dataplane/packet_buffer.h"
#include "host/wire/record.h"

namespace kv::tunnel {

inline constexpr auto kOuterDialLimit = std::chrono::seconds(6);  // WebSocket dial, TLS handshake, response header
inline constexpr int kClassicMaxLanes = 3;                       // the primary included
inline constexpr auto kAttachLimit = std::chrono::seconds(4);
inline constexpr std::size_t kMaxCommitData = 128;  // data records before the commit's acknowledgement
inline constexpr std::size_t kMaxWebSocketMessage = 65536;

extern const ErrTag errParallelRequiresV3;       // "parallel requires authenticated v3"
extern const ErrTag errInvalidLaneBinding;       // "invalid lane binding"
extern const ErrTag errInvalidLaneSession;       // "invalid lane session"
extern const ErrTag errInvalidLaneReady;         // "invalid lane ready"
extern const ErrTag errInvalidCommitData;        // "invalid parallel commit data"
extern const ErrTag errInvalidCommitAck;         // "invalid parallel commit acknowledgement"

// "vt-lane-ready-v1": sent on a new lane once its keys exist, echoed by the gateway.
inline constexpr std::string_view kLaneReady = "vt-lane-ready-v1";
// The lane commit: "vt-lanes-v1", four zero bytes, the lane count.
std::array<std::uint8_t, 16> laneCommitRecord(int lanes);

// One authenticated lane.
struct clientLane {
  std::shared_ptr<transport::Stream> stream;
  std::shared_ptr<wire::Sender> sender;
  std::shared_ptr<wire::Receiver> receiver;
  wire::SessionId sid{};
  // Closes the lane's transport; may be called more than once and from any task.
  std::function<void()> close;
};

// One record read from a lane into a buffer of the reader's pool and opened in place. It holds
// the buffer until it is handed on (as an incoming record or a queued packet) or goes away. A
// frame too large for the pool (no record of the gateway's is) arrives in bytes of its own, which
// it keeps, and is copied when handed on.
class laneRecord {
 public:
  laneRecord() = default;
  laneRecord(laneRecord&& o) noexcept { take(o); }
  laneRecord& operator=(laneRecord&& o) noexcept {
    if (this != &o) {
      packetBuffer::release(buffer_);
      take(o);
    }
    return *this;
  }
  laneRecord(const laneRecord&) = delete;
  laneRecord& operator=(const laneRecord&) = delete;
  ~laneRecord() { packetBuffer::release(buffer_); }

  // Why the frame did not open as a record of the lane (forged, replayed, another session's);
  // such a record holds nothing.
  const Err& unopened() const { return unopened_; }
  std::uint8_t kind() const { return kind_; }
  std::span<std::uint8_t> payload() const { return payload_; }

  // The record for the session loop, decoded, with the buffer.
  incoming takeIncoming();
  // The record as a queued packet of its kind, with the buffer (or a copy from `pool`).
  outbound takeOutbound(packetPool& pool);

 private:
  friend boost::asio::awaitable<Result<laneRecord>> readLaneRecord(const Context& ctx, const clientLane& lane,
                                                                   packetPool& pool);
  void take(laneRecord& o) noexcept;

  packetBuffer* buffer_ = nullptr;
  std::vector<std::uint8_t> own_;  // the frame's bytes when they were not read into the buffer
  Err unopened_;
  std::uint8_t kind_ = 0;
  std::span<std::uint8_t> payload_;
};

// Reads one frame from the lane into a buffer of `pool` and opens it. A failure of the frame
// stream is the error (nothing more comes from the lane); a frame that does not open comes back as
// a record whose unopened() says why, so that each reader keeps its own reaction to it.
boost::asio::awaitable<Result<laneRecord>> readLaneRecord(const Context& ctx, const clientLane& lane,
                                                          packetPool& pool);

// The lanes of a classic session, the primary first. close() closes each lane once.
class clientLaneGroup {
 public:
  explicit clientLaneGroup(clientLane primary) { lanes_.push_back(std::move(primary)); }
  void add(clientLane lane) { lanes_.push_back(std::move(lane)); }
  const std::vector<clientLane>& lanes() const { return lanes_; }
  int count() const { return static_cast<int>(lanes_.size()); }
  void close();

 private:
  std::vector<clientLane> lanes_;
  std::once_flag closed_;
};

// The last steps of every lane's set-up, a WebSocket lane's or a QUIC stream's: the record sender
// and receiver of the lane's own session id (epoch 1, rekey on) from its inner TLS, then the
// lane-ready exchange. `refused` is the error when the answer does not open, is not a control
// reply or differs; the lane comes back with its stream left empty.
boost::asio::awaitable<Result<clientLane>> readyClientLane(const Context& ctx, const TlsConnection& tls,
                                                           transport::Stream& stream, const wire::SessionId& sid,
                                                           Clock& clock, const ErrTag& refused);

// The outer HTTP transport of one lane dial: TLS 1.2 or later to the outer roots (the system's when
// absent) with the trusted clock's time and TLS dial, 6 s for the TLS handshake and the response
// header, TCP through the configuration's dial (else the trusted clock's bootstrap dialer).
std::shared_ptr<net::Transport> clientHTTPTransport(const ClientConfig& config);

// A WebSocket dialled to the gateway with its inner TLS session established on its binary
// messages. Closing it closes the WebSocket at once, then the TLS session, then the transport's
// idle connections; every step runs once.
class laneTransport {
 public:
  laneTransport(std::shared_ptr<net::Transport> http, std::unique_ptr<net::WebSocket> ws)
      : http_(std::move(http)), ws_(std::move(ws)) {}
  ~laneTransport() { close(); }
  void setTls(std::shared_ptr<net::TlsStream> tls);
  const std::shared_ptr<net::TlsStream>& tls() const { return tls_; }
  net::WebSocket& webSocket() { return *ws_; }
  void close();

 private:
  std::mutex mu_;
  bool closed_ = false;
  std::shared_ptr<net::Transport> http_;
  std::unique_ptr<net::WebSocket> ws_;
  std::shared_ptr<net::TlsStream> tls_;
};

// Opens one extra lane: its own WebSocket at the tunnel path + "/lane", inner TLS with
// "veltrand/3", the lane request binding it to the primary session, the lane welcome, its record
// keys and the lane-ready exchange. `laneCtx` bounds the lane's byte stream for its life,
// `dialCtx` the dial and set-up (its end closes the lane while it is being set up).
boost::asio::awaitable<Result<clientLane>> openClientLane(const Context& laneCtx, const Context& dialCtx,
                                                          const parallelOffer& offer, int index,
                                                          std::uint64_t generation, const ClientConfig& config,
                                                          const wire::SessionId& primary);

struct attachResult {
  std::shared_ptr<clientLaneGroup> group;
  bool fallback = false;  // lanes were offered but the session goes on with the primary alone
};

// The classic session's attach: up to two extra lanes, dialled at once within 4 s. An invalid offer
// ends the session; any lane that fails (or a repeated session id) leaves the primary alone. Lane i
// is dialled on laneExecutors[i - 1] where there is one (its connection then runs there), else on
// the caller's executor.
boost::asio::awaitable<Result<attachResult>> attachClientLanes(
    const Context& session, clientLane primary, const std::optional<parallelOffer>& offer, bool rekey,
    const ClientConfig& config, std::span<const boost::asio::any_io_executor> laneExecutors = {});

// With two lanes or more: the commit record on the primary and its acknowledgement. Data records
// that arrive meanwhile are opened and returned in arrival order (pre-commit, lane 0), at most 128.
boost::asio::awaitable<Result<std::vector<incoming>>> commitClientLanes(const Context& session,
                                                                        const clientLaneGroup& group,
                                                                        packetPool& pool);

// The lane URL: the tunnel URL with "/lane" appended to its path (trailing "/" stripped).
Result<std::string> laneURL(const std::string& tunnelURL);

}  // namespace kv::tunnel
