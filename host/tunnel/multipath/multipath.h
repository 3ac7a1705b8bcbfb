#pragma once
// The multipath session: one tunnel session carried by the primary WebSocket lane and up to three
// auxiliary WebSocket lanes at once (slot 3 moves onto a pool of four QUIC streams once the QUIC path has qualified). Every TCP connection
// is bound to one lane for its whole life, so that its segments stay in order; everything else
// rides the primary. The gateway learns each binding from a notice sent before the flow's first
// packet on every connection, and agrees to each binding's retirement before its slot is reused.
//
// The one rule a reader must not break: a flow's packets go only on the lane of its binding, in
// both directions; the gateway drops a lane that breaks it, and so does this side.
//
// Here: the entry, and the control messages of the session as they stand on the wire.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "host/base/context.h"
#include "host/base/error.h"
#include "host/base/sync.h"
#include "host/tunnel/classic/lane.h"
#include "host/tunnel/client/client.h"
#include "host/tunnel/client/welcome.h"
#include "host/tunnel/dataplane/flow_key.h"
#include "host/tunnel/dataplane/packet_buffer.h"

namespace kv::tunnel {

inline constexpr int kModernSlots = 4;          // owner slots: 0 primary, 1-2 WebSocket, 3 WebSocket or pool
inline constexpr int kModernWriterLanes = 7;    // writer lanes 0-6
inline constexpr std::size_t kModernControlQueue = 32;
inline constexpr std::size_t kModernFailureQueue = 16;
inline constexpr auto kModernTick = std::chrono::milliseconds(200);
inline constexpr auto kModernReadyLimit = std::chrono::seconds(15);
inline constexpr auto kRetireIdle = std::chrono::seconds(120);    // a closed flow's quiet time before retirement
// A flow that has carried nothing either way for this long is retired as if it had closed: one
// that vanished without FIN or reset would otherwise hold its slot until the table is full and
// the session ends. The shortest idle time after which a NAT may drop an established TCP mapping
// (RFC 5382), so no connection that would survive a NAT loses its binding early.
inline constexpr auto kRetireAbandoned = std::chrono::minutes(124);
inline constexpr auto kRetireInterval = std::chrono::seconds(1);
inline constexpr auto kRebuildLimit = std::chrono::seconds(8);    // one rebuild, its wait for a turn included
inline constexpr int kRebuildTurns = 2;                           // rebuilds opening connections at once
inline constexpr auto kPrepareTry = std::chrono::milliseconds(300);
inline constexpr auto kPreparePause = std::chrono::milliseconds(100);
inline constexpr auto kRebuildBackoffMax = std::chrono::seconds(16);
inline constexpr auto kPrimaryStopWait = std::chrono::milliseconds(150);
inline constexpr auto kRecoveryWindow = std::chrono::seconds(20);        // a lost primary's time to show progress again
inline constexpr auto kHandoffRetryPause = std::chrono::milliseconds(250);
inline constexpr std::size_t kWriterArena = 16384;  // sealed records of one batched write
inline constexpr std::size_t kWriterTakeRoom = 2656;  // arena room a writer needs before it takes a packet
inline constexpr std::size_t kWriterBatch = 32;       // packets in one batched write
inline constexpr std::size_t kRetireEntries = 111;    // entries of one retire request
inline constexpr auto kQualifyLimit = std::chrono::seconds(7);      // one QUIC qualification
inline constexpr auto kProbeInterval = std::chrono::seconds(30);    // between qualifications; a qualification's life
inline constexpr std::size_t kProbeBudget = 2;                      // qualifications within 30 s after a resume

extern const ErrTag errModernWriterRequired;    // "modern session requires cancellable packet writer"
extern const ErrTag errPrimaryResumeRejected;   // "primary resume rejected"
extern const ErrTag errDuplicateControl;        // "duplicate control operation"
extern const ErrTag errQUICPromotionBindings;   // "QUIC promotion still has WSS bindings"

// The lane selector: "vt-lanes-f-v2", two zero bytes, 4 (the offer's lane count); with `pool`
// (the QUIC offer's stream pool is the four-stream pool) "vt-lanes-q4-v1", one zero byte, 4.
std::array<std::uint8_t, 16> laneSelector(bool pool);
// The lane switch: seven zero bytes, 1, 2.
std::array<std::uint8_t, 9> laneSwitch();
inline constexpr std::string_view kPrimaryStop = "vt-primary-stop1";

// The lane control message "vt-r1:" of a rebuild: slot 1-3, step 0 prepare or 1 commit, the slot's
// new generation.
std::array<std::uint8_t, 16> laneControl(int slot, bool commit, std::uint64_t generation);

// The flow binding notice "vt-fb2:": slot number, generation, the 37-byte key.
inline constexpr std::size_t kBindingNoticeSize = 54;
std::array<std::uint8_t, kBindingNoticeSize> bindingNotice(std::uint16_t slot, std::uint64_t generation,
                                                           const wssFlowKey& key);

// One entry of a retire request or its reply.
struct retireEntry {
  std::uint16_t slot = 0;
  std::uint64_t generation = 0;
  friend bool operator==(const retireEntry&, const retireEntry&) = default;
};
inline constexpr std::string_view kRetirePrefix = "vt-fr2:";
std::vector<std::uint8_t> retireRequest(std::span<const retireEntry> entries);
// The entries of a retire reply from the gateway; none for a reply of the wrong form (too short,
// a length that is no whole number of entries, another prefix).
std::optional<std::vector<retireEntry>> parseRetireReply(std::span<const std::uint8_t> reply);

// The session's entry, called by the handshake once the Welcome allows it. Never returns success.
// `laneExecutors`: where the lanes of slots 1 to 3 run, in order (threads that outlive the session;
// slot 3's also carries its QUIC pool's connection), then the QUIC pool's four stream lanes; a slot
// without one runs with the primary, a pool lane without one with slot 3.
boost::asio::awaitable<Err> runModernClient(const Context& ctx, std::shared_ptr<Device> device,
                                            Channel<packetPayload>* packets, Channel<Err>* deviceErrors,
                                            clientLane primary, const parallelOffer& offer,
                                            primaryResumeOffer resume, std::optional<quicProbeOffer> probe,
                                            ClientConfig config,
                                            std::vector<boost::asio::any_io_executor> laneExecutors = {});

}  // namespace kv::tunnel
