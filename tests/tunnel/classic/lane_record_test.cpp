// The lane's record read: which buffer a record holds and for how long, what a record that does not
// open holds, and what ends the read. Over a real frame stream with real record keys.

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "host/transport/stream.h"
#include "host/tunnel/classic/lane.h"
#include "host/wire/record.h"
#include "tests/support/test_loop.h"
#include "tests/transport/memory_stream.h"

namespace kv::tunnel {
namespace {

class LaneRecord : public ::testing::Test {
 protected:
  LaneRecord() {
    stream_ = std::make_shared<transport::Stream>(conn_, loop_.clock);
    stream_->EnableBufferedReads();
    lane_.stream = stream_;
    lane_.receiver = std::shared_ptr<wire::Receiver>(std::move(wire::NewReceiver(key_, sid_, 1, true, loop_.clock)).value());
    sender_ = std::move(wire::NewSender(key_, sid_, 1, true)).value();
  }

  // Sends one record of `kind` with `payload` to the lane, sealed with `sender`.
  void send(wire::Sender& sender, std::uint8_t kind, const std::vector<std::uint8_t>& payload) {
    std::vector<std::uint8_t> sealed(wire::kMaxRecord);
    auto n = sender.SealInto(sealed, kind, payload);
    ASSERT_TRUE(n.ok());
    sealed.resize(*n);
    auto done = loop_.start([&]() -> boost::asio::awaitable<void> {
      Err e = co_await stream_->Write(Context(), sealed);
      EXPECT_FALSE(e);
    });
    ASSERT_TRUE(*done);
  }
  void send(std::uint8_t kind, const std::vector<std::uint8_t>& payload) { send(*sender_, kind, payload); }

  Result<laneRecord> read(packetPool& pool) {
    std::optional<Result<laneRecord>> got;
    auto done = loop_.start([&]() -> boost::asio::awaitable<void> {
      got.emplace(co_await readLaneRecord(Context(), lane_, pool));
    });
    EXPECT_TRUE(*done);
    if (!got) return Err::make(errCanceled);
    return std::move(*got);
  }

  test::TestLoop loop_;
  std::shared_ptr<test::MemoryStream> conn_ = std::make_shared<test::MemoryStream>(/*loopback=*/true);
  std::shared_ptr<transport::Stream> stream_;
  const wire::Key key_{1, 2, 3};
  const wire::SessionId sid_{9};
  clientLane lane_;
  std::unique_ptr<wire::Sender> sender_;
};

const std::vector<std::uint8_t> kPacket(200, 0x45);

TEST_F(LaneRecord, HoldsItsPoolBufferUntilThePacketItIsHandedOnAsIsReleased) {
  packetPool pool(kRecordBufferSize);
  send(wire::kKindData, kPacket);
  auto r = read(pool);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_FALSE(r->unopened());
  EXPECT_EQ(r->kind(), wire::kKindData);
  EXPECT_EQ(std::vector<std::uint8_t>(r->payload().begin(), r->payload().end()), kPacket);
  EXPECT_EQ(pool.idle(), 0u);

  laneRecord moved = std::move(*r);
  outbound packet = moved.takeOutbound(pool);
  EXPECT_NE(packet.owner, nullptr);
  EXPECT_EQ(packet.kind, wire::kKindData);
  EXPECT_EQ(std::vector<std::uint8_t>(packet.payload.begin(), packet.payload.end()), kPacket);
  moved = laneRecord();  // handed on: dropping the record gives nothing back
  EXPECT_EQ(pool.idle(), 0u);
  packet.release();
  EXPECT_EQ(pool.idle(), 1u);

  // A record that goes away without being handed on gives its buffer back.
  send(wire::kKindControlReply, {1, 2, 3});
  { auto dropped = read(pool); }
  EXPECT_EQ(pool.idle(), 1u);
  EXPECT_EQ(pool.violations(), 0u);
}

TEST_F(LaneRecord, ARecordThatDoesNotOpenHoldsNothingAndTheLaneReadsOn) {
  packetPool pool(kRecordBufferSize);
  const wire::Key other{7};
  auto forger = std::move(wire::NewSender(other, sid_, 1, true)).value();
  send(*forger, wire::kKindData, kPacket);
  send(wire::kKindData, kPacket);

  auto forged = read(pool);
  ASSERT_TRUE(forged.ok()) << "a record that does not open is no failure of the frame stream";
  EXPECT_TRUE(forged->unopened());
  EXPECT_TRUE(forged->payload().empty());
  EXPECT_EQ(pool.idle(), 1u);

  auto good = read(pool);
  ASSERT_TRUE(good.ok());
  EXPECT_FALSE(good->unopened());
  EXPECT_EQ(good->payload().size(), kPacket.size());
}

TEST_F(LaneRecord, AFrameLargerThanThePoolsBuffersKeepsItsOwnBytesAcrossMoves) {
  packetPool pool(64);
  send(wire::kKindControl, kPacket);
  auto r = read(pool);
  ASSERT_TRUE(r.ok());
  ASSERT_FALSE(r->unopened());
  EXPECT_EQ(pool.idle(), 1u) << "the pool's buffer went back at once";
  laneRecord moved = std::move(*r);
  EXPECT_EQ(std::vector<std::uint8_t>(moved.payload().begin(), moved.payload().end()), kPacket);
  incoming in = moved.takeIncoming();
  EXPECT_EQ(in.owner, nullptr);
  EXPECT_TRUE(in.clientDecoded);
  EXPECT_EQ(in.clientKind, wire::kKindControl);
  EXPECT_EQ(std::vector<std::uint8_t>(in.record.begin(), in.record.end()), kPacket);
}

TEST_F(LaneRecord, TheFrameStreamsEndIsTheError) {
  packetPool pool(kRecordBufferSize);
  conn_->close();
  auto r = read(pool);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(pool.idle(), 1u);
}

}  // namespace
}  // namespace kv::tunnel
