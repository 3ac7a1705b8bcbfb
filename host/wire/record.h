#pragma once
// Sealed records: a 32-byte plaintext header and an AES-256-GCM payload of at most 1280 bytes.
// Each direction of each lane has its own Sender or Receiver; with rekey on, the key changes every
// 1,048,576 records to a new epoch derived from the lane's root key.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "host/base/clock.h"
#include "host/base/error.h"
#include "host/base/result.h"
#include "host/wire/replay_window.h"

namespace kv::wire {

using Bytes = std::span<const std::uint8_t>;
using MutableBytes = std::span<std::uint8_t>;
using SessionId = std::array<std::uint8_t, 16>;
using Key = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kHeaderSize = 32;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kMaxPayload = 1280;                          // bytes of plaintext
inline constexpr std::size_t kMinRecord = kHeaderSize + kTagSize;         // 48
inline constexpr std::size_t kMaxRecord = kHeaderSize + kMaxPayload + kTagSize;  // 1328
inline constexpr std::uint64_t kRekeyInterval = 1'048'576;  // records per epoch with rekey on
inline constexpr std::uint64_t kKeyBudget = 16'777'216;     // records per key without rekey
inline constexpr std::uint64_t kMaxSequence = (std::uint64_t{1} << 63) - 1;
inline constexpr std::uint32_t kMaxEpoch = 4'294'967'295U;
// How long the previous epoch still opens after the gateway moved to the next one.
inline constexpr auto kPreviousEpochGrace = std::chrono::seconds(10);

enum RecordKind : std::uint8_t {
  kKindData = 1,
  kKindControl = 2,
  kKindControlReply = 3,
  kKindPathSwitch = 4,
  kKindSwitchAck = 5,
};

// The three record errors, recognised by identity through wrapping.
extern const ErrTag errInvalidRecord;      // "invalid or unauthenticated record"
extern const ErrTag errDuplicateRecord;    // "duplicate record"
extern const ErrTag errKeyBudgetExhausted;  // "record key budget exhausted"

struct Header {
  std::uint8_t Kind = 0;
  SessionId Session{};
  std::uint32_t Epoch = 0;
  std::uint64_t Sequence = 0;
};

// Header checks only: length, magic, version, kind, epoch and sequence range.
Result<Header> Parse(Bytes record);

// The AES key of an epoch: the root itself for epoch 1, else HKDF-SHA256 with the session id as
// salt and "Veltrand-rekey-v1" 0x00 <epoch as 4 bytes big-endian> as info.
Result<Key> epochKey(Bytes root, std::uint32_t epoch, const SessionId& session);

namespace detail {
class EpochCipher;
}

class Sender {
 public:
  ~Sender();
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // Seals one record into `out` (at least 48 + payload bytes) and returns its length.
  Result<std::size_t> SealInto(MutableBytes out, std::uint8_t kind, Bytes payload);
  // Appends one record to `buffer`, growing it only when its spare capacity is too small.
  Err SealAppend(std::vector<std::uint8_t>& buffer, std::uint8_t kind, Bytes payload);

  // With rekey on: records left in the current epoch; without: records left before refusal.
  std::uint64_t Remaining() const;
  std::uint32_t Epoch() const;

  // Test seam: pretends `sealed` records were already sealed in the current epoch, so that the
  // epoch switch and the key budget can be reached without sealing millions of records.
  void setSealedForTesting(std::uint64_t sealed);

 private:
  friend Result<std::unique_ptr<Sender>> NewSender(Bytes, const SessionId&, std::uint32_t, bool);
  Sender() = default;
  Err sealLocked(MutableBytes out, std::uint8_t kind, Bytes payload);

  mutable std::mutex mu_;
  std::unique_ptr<detail::EpochCipher> cipher_;
  SessionId session_{};
  std::uint32_t epoch_ = 0;
  std::uint64_t sealed_ = 0;
  bool rekey_ = false;
  Key root_{};
};

// The key must be 32 bytes and the epoch at least 1. With rekey on the key is the root key.
Result<std::unique_ptr<Sender>> NewSender(Bytes key, const SessionId& session, std::uint32_t epoch, bool rekey);

// One opened record. The payload lies in the record's own bytes (OpenInPlace) or in `owned` (Open).
// Move-only: `payload` may point into `owned`, and a copy's view would still point into the
// original. A moved vector keeps its heap buffer, so a moved value's view stays on its own bytes.
struct Opened {
  Header header;
  MutableBytes payload;
  std::vector<std::uint8_t> owned;

  Opened() = default;
  Opened(Opened&&) noexcept = default;
  Opened& operator=(Opened&&) noexcept = default;
  Opened(const Opened&) = delete;
  Opened& operator=(const Opened&) = delete;
};

class Receiver {
 public:
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // Opens one record into a new buffer.
  Result<Opened> Open(Bytes record);
  // Opens one record in place: the payload occupies the record's bytes from offset 32 on. On
  // failure the bytes past the header are zeroed, so no unauthenticated plaintext lingers.
  Result<Opened> OpenInPlace(MutableBytes record);

  // The epoch it opens (with rekey on: the current epoch of the set).
  std::uint32_t Epoch() const;

 private:
  friend Result<std::unique_ptr<Receiver>> NewReceiver(Bytes, const SessionId&, std::uint32_t, bool, Clock&);
  struct EpochState;
  static std::unique_ptr<EpochState> makeEpoch(Bytes aesKey, std::uint32_t epoch, std::uint64_t maxSequence);
  Receiver() = default;
  Err openLocked(MutableBytes record, Header& h);
  Err openEpochLocked(EpochState& e, MutableBytes record, const Header& h);

  mutable std::mutex mu_;
  Clock* clock_ = nullptr;
  SessionId session_{};
  bool rekey_ = false;
  Key root_{};
  std::unique_ptr<EpochState> current_;
  std::unique_ptr<EpochState> previous_;
  std::unique_ptr<EpochState> next_;
  MonoTime retireMono_{};
  WallTime retireWall_{};
};

// The same checks and key rule as NewSender. The clock times the previous epoch's retirement.
Result<std::unique_ptr<Receiver>> NewReceiver(Bytes key, const SessionId& session, std::uint32_t epoch, bool rekey,
                                              Clock& clock);

}  // namespace kv::wire
