/*
 * Drives a Selector through its proposal cycle with times passed in by hand, so no test sleeps or
 * reads a clock. A proposal is opened by Propose or Tick, stays pending under one number, and ends
 * either in a matching acknowledgement, which commits the mode, or in a drop, after which the next
 * proposal takes a new number. Acknowledgements are built as raw bytes, so malformed ones take the
 * same path as good ones.
 */
#include "host/path/selector.h"

#include <gtest/gtest.h>

namespace kv::path {
namespace {

using namespace std::chrono_literals;

const MonoTime kT0 = MonoTime(std::chrono::hours(10));

// A well-formed message is 9 bytes with the mode in the last, so size 8 cuts the mode off and size
// 10 appends a zero byte.
std::vector<std::uint8_t> ack(std::uint64_t number, std::uint8_t mode, std::size_t size = 9) {
  auto m = encodeSwitch(number, mode);
  std::vector<std::uint8_t> v(m.begin(), m.end());
  v.resize(size, 0);
  return v;
}

TEST(Selector, ProposesWssOnceUntilAcknowledged) {
  Selector s;
  EXPECT_EQ(s.current(), Mode::None);
  auto p = s.Propose(kT0, false, true);
  EXPECT_EQ(p.mode, Mode::Wss);
  EXPECT_EQ(p.number, 1u);
  p = s.Propose(kT0 + 1s, false, true);
  EXPECT_EQ(p.mode, Mode::Wss) << "pending proposals are returned unchanged";
  EXPECT_EQ(p.number, 1u);
  s.Drop();
  p = s.Propose(kT0 + 2s, false, true);
  EXPECT_EQ(p.number, 2u) << "after a drop the next number";
  ASSERT_TRUE(s.Acknowledge(ack(2, kModeByteWss), kT0 + 3s));
  EXPECT_EQ(s.current(), Mode::Wss);
  EXPECT_FALSE(s.pending());
  EXPECT_EQ(s.committedNumber(), 2u);
  EXPECT_EQ(s.lastSwitch(), kT0 + 3s);
  // With the mode committed, repeated calls use up no numbers: each reports None and the committed
  // number 2.
  for (int i = 0; i < 3; ++i) {
    p = s.Propose(kT0 + 4s, false, true);
    EXPECT_EQ(p.mode, Mode::None);
    EXPECT_EQ(p.number, 2u);
  }
}

TEST(Selector, IgnoresAcknowledgementsThatDoNotMatch) {
  struct Case {
    std::vector<std::uint8_t> payload;
    const char* why;
  };
  const Case kCases[] = {
      {ack(2, kModeByteWss), "another number"},
      {ack(1, kModeByteUdp), "the UDP path"},
      {ack(1, 3), "mode byte 3"},
      {ack(0, kModeByteWss), "number 0"},
      {ack(1, kModeByteWss, 8), "8 bytes"},
      {ack(1, kModeByteWss, 10), "10 bytes"},
      {{}, "empty"},
  };
  // One selector serves all the cases, so a refused payload must leave proposal 1 pending or the
  // final acknowledgement would fail.
  Selector s;
  s.Propose(kT0, false, true);
  for (const auto& c : kCases) {
    EXPECT_FALSE(s.Acknowledge(c.payload, kT0)) << c.why;
    EXPECT_EQ(s.current(), Mode::None) << c.why;
    EXPECT_EQ(s.pending(), Mode::Wss) << c.why;
  }
  EXPECT_TRUE(s.Acknowledge(ack(1, kModeByteWss), kT0));
  EXPECT_FALSE(s.Acknowledge(ack(1, kModeByteWss), kT0)) << "nothing pending any more";
}

TEST(Selector, AcknowledgementWithoutProposalChangesNothing) {
  Selector s;
  EXPECT_FALSE(s.Acknowledge(ack(1, kModeByteWss), kT0));
  EXPECT_EQ(s.current(), Mode::None);
}

TEST(Selector, StopsAtTheLargestProposalNumber) {
  Selector s;
  // The number is already 2^64 - 1, so one more increment would wrap to 0; the selector proposes
  // nothing instead.
  s.setProposalNumberForTesting(~std::uint64_t{0});
  auto p = s.Propose(kT0, false, true);
  EXPECT_EQ(p.mode, Mode::None);
  EXPECT_EQ(p.number, ~std::uint64_t{0});
  EXPECT_FALSE(s.Tick(kT0));
}

TEST(Selector, TickPacing) {
  // A gateway that never answers gets five sends of number 1 a second apart, then number 2.
  Selector s;
  std::vector<std::pair<Duration, std::uint64_t>> sent;
  for (auto t = 0ms; t <= 13s; t += 200ms) {
    if (auto m = s.Tick(kT0 + t)) sent.emplace_back(t, parseSwitch(*m)->number);
  }
  const std::vector<std::pair<Duration, std::uint64_t>> want = {
      {0s, 1}, {1s, 1}, {2s, 1}, {3s, 1}, {4s, 1},          // five sends
      {5200ms, 2}, {6200ms, 2}, {7200ms, 2}, {8200ms, 2}, {9200ms, 2},  // dropped at 5 s, renewed a tick later
      {10400ms, 3}, {11400ms, 3}, {12400ms, 3},
  };
  EXPECT_EQ(sent, want);
  // Number 3 was last sent at 12.4 s, so its fourth send falls due here, and echoing those bytes
  // commits it.
  auto m = s.Tick(kT0 + 13400ms);
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)[8], kModeByteWss);
  ASSERT_TRUE(s.Acknowledge(std::vector<std::uint8_t>(m->begin(), m->end()), kT0 + 13500ms));
  EXPECT_FALSE(s.Tick(kT0 + 20s)) << "nothing further after the commit";
}

TEST(Selector, ModeTexts) {
  EXPECT_EQ(modeText(Mode::Wss), "wss");
  EXPECT_EQ(modeText(Mode::None), "none");
  EXPECT_EQ(parseMode("wss"), Mode::Wss);
  EXPECT_EQ(parseMode("none"), Mode::None);
  // Matching is case-sensitive, and "udp" is refused although a mode byte for it exists.
  EXPECT_FALSE(parseMode("WSS"));
  EXPECT_FALSE(parseMode("udp"));
}

}  // namespace
}  // namespace kv::path
