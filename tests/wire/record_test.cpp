/*
 * Tests sealing and opening of encrypted records, checking the sender's output against records
 * built by hand from a header and a one-shot AES-GCM call. A typical test seals through a sender
 * and hands the bytes to a receiver made with the same key, session and starting epoch. Both sides
 * carry state: the sender counts records and moves on to later epochs, and the receiver remembers
 * which numbers it has opened, so the order of calls inside a test matters. High sequence numbers
 * are reached by setting the sender's count directly, and the grace period is measured on a manual
 * clock.
 */
#include "host/wire/record.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <random>
#include <type_traits>

#include <gtest/gtest.h>

#include "host/base/crypto.h"

namespace kv::wire {
namespace {

using namespace std::chrono_literals;

// Byte i is seed + i cut to eight bits, so testKey(1) runs 1, 2, 3 and onwards, while testKey(2)
// differs from it in every byte. Equal seeds give equal keys, which is how a sender, a receiver
// and craft agree on one.
Key testKey(std::uint8_t seed) {
  Key k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed + i);
  return k;
}

const SessionId kSession = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                            0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};

// The bytes start 3, 10, 17. Because 7 is odd, the sequence repeats only after 256 bytes, so
// neighbouring cipher blocks differ and a misplaced block shows up in a comparison.
std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return v;
}

// Lays out 32 bytes: magic at 0, version at 2, kind at 3, session at 4, epoch at 20 and sequence
// number at 24. Nothing is validated, so tests can also build headers that Parse must refuse.
std::vector<std::uint8_t> headerBytes(std::uint8_t version, std::uint8_t kind, const SessionId& s, std::uint32_t epoch,
                                      std::uint64_t seq) {
  std::vector<std::uint8_t> h = {'V', 'T', version, kind};
  h.insert(h.end(), s.begin(), s.end());
  // Integers go out most significant byte first: epoch 2 becomes 00 00 00 02.
  for (int i = 3; i >= 0; --i) h.push_back(static_cast<std::uint8_t>(epoch >> (8 * i)));
  for (int i = 7; i >= 0; --i) h.push_back(static_cast<std::uint8_t>(seq >> (8 * i)));
  return h;
}

// Builds a record from its description with the one-shot AES-GCM helper, independently of Sender.
std::vector<std::uint8_t> craft(const Key& aesKey, std::uint8_t kind, std::uint32_t epoch, std::uint64_t seq,
                                std::span<const std::uint8_t> payload, const SessionId& s = kSession) {
  auto rec = headerBytes(1, kind, s, epoch, seq);
  // The 12 bytes from offset 20 are the epoch and sequence number, which serve as the nonce. The
  // whole header is the authenticated data, so rec must still hold just those 32 bytes here; the
  // ciphertext and tag are appended afterwards.
  auto sealed = crypto::aesGcmSeal(aesKey, std::span(rec).subspan(20, 12), payload, rec);
  EXPECT_TRUE(sealed.ok());
  rec.insert(rec.end(), sealed->begin(), sealed->end());
  return rec;
}

// The defaults match those of receiver(), so a pair made without further arguments shares key,
// session and epoch. Changing a default on one side only would break the tests that rely on this.
std::unique_ptr<Sender> sender(bool rekey, std::uint32_t epoch = 1, const Key& key = testKey(1)) {
  auto s = NewSender(key, kSession, epoch, rekey);
  EXPECT_TRUE(s.ok()) << s.error().message();
  return std::move(s).value();
}

std::unique_ptr<Receiver> receiver(bool rekey, Clock& clock, std::uint32_t epoch = 1, const Key& key = testKey(1)) {
  auto r = NewReceiver(key, kSession, epoch, rekey, clock);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return std::move(r).value();
}

// The output starts empty, so the result is exactly one record. Each successful call takes the
// sender's next sequence number, and tests count these calls to know which number to expect.
std::vector<std::uint8_t> seal(Sender& s, std::uint8_t kind, std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out;
  Err e = s.SealAppend(out, kind, payload);
  EXPECT_FALSE(e) << e.message();
  return out;
}

TEST(Record, ErrorsAreDistinctIdentitiesWithTheirTexts) {
  EXPECT_EQ(Err::make(errInvalidRecord).message(), "invalid or unauthenticated record");
  EXPECT_EQ(Err::make(errDuplicateRecord).message(), "duplicate record");
  EXPECT_EQ(Err::make(errKeyBudgetExhausted).message(), "record key budget exhausted");
  // Wrapping adds context but keeps the identity, so errors are matched with is() and not by
  // comparing message texts.
  Err wrapped = Err::make(errDuplicateRecord).wrap("lane 2");
  EXPECT_TRUE(is(wrapped, errDuplicateRecord));
  EXPECT_FALSE(is(wrapped, errInvalidRecord));
  EXPECT_FALSE(is(wrapped, errKeyBudgetExhausted));
}

TEST(Record, SealsTheDescribedFormat) {
  // The sealed bytes equal an independent construction: header as AAD, epoch and sequence as nonce.
  ManualClock clock;
  auto s = sender(false);
  const auto payload = pattern(100);
  auto rec = seal(*s, kKindControl, payload);
  EXPECT_EQ(rec, craft(testKey(1), kKindControl, 1, 1, payload));
  // The same payload now has sequence number 2 and another kind, so both the nonce and the
  // authenticated header differ from the first record.
  auto second = seal(*s, kKindData, payload);
  EXPECT_EQ(second, craft(testKey(1), kKindData, 1, 2, payload));
}

TEST(Record, SealsAndOpensEverySizeInPlaceAndApart) {
  // The cipher's kernels take a bulk path from some length on and whole blocks before a tail: sizes
  // on both sides of those steps, sealed from a payload apart and from one already at its place,
  // must each give the independent construction's bytes and open back in place.
  ManualClock clock;
  auto s = sender(false);
  auto r = receiver(false, clock);
  std::uint64_t seq = 0;
  for (std::size_t n : {0, 1, 15, 16, 17, 95, 96, 97, 191, 192, 255, 256, 1279, 1280}) {
    const auto payload = pattern(n);
    for (bool inPlace : {false, true}) {
      // The 0xee fill makes any byte that SealInto fails to write visible in the comparison with
      // craft.
      std::vector<std::uint8_t> out(kMinRecord + n, 0xee);
      if (inPlace) std::copy(payload.begin(), payload.end(), out.begin() + kHeaderSize);
      // In place, the input span is the very region that receives the ciphertext, starting right
      // after the header.
      const Bytes from = inPlace ? Bytes(out).subspan(kHeaderSize, n) : Bytes(payload);
      auto len = s->SealInto(out, kKindData, from);
      ASSERT_TRUE(len.ok()) << n;
      ASSERT_EQ(*len, kMinRecord + n);
      // The local counter follows the sender's own, rising once per seal. The comparison has to
      // come before OpenInPlace, which replaces the ciphertext in out with plaintext.
      EXPECT_EQ(out, craft(testKey(1), kKindData, 1, ++seq, payload)) << n << (inPlace ? " in place" : " apart");
      auto opened = r->OpenInPlace(out);
      ASSERT_TRUE(opened.ok()) << n;
      EXPECT_TRUE(std::equal(opened->payload.begin(), opened->payload.end(), payload.begin(), payload.end())) << n;
    }
  }
}

TEST(Record, PayloadSizes) {
  struct Case {
    std::size_t payload;
    bool ok;
    std::size_t recordSize;
  };
  // A record is its payload plus a 32-byte header and a 16-byte tag, so 1280 bytes become 1328.
  // That is the largest payload allowed, and 1281 must be refused with nothing appended.
  constexpr Case kCases[] = {{0, true, 48}, {1, true, 49}, {1280, true, 1328}, {1281, false, 0}};
  ManualClock clock;
  auto s = sender(false);
  auto r = receiver(false, clock);
  for (const auto& c : kCases) {
    const auto payload = pattern(c.payload);
    std::vector<std::uint8_t> out;
    Err e = s->SealAppend(out, kKindData, payload);
    if (!c.ok) {
      EXPECT_TRUE(is(e, errInvalidRecord)) << c.payload;
      EXPECT_TRUE(out.empty());
      continue;
    }
    ASSERT_FALSE(e) << e.message();
    ASSERT_EQ(out.size(), c.recordSize);
    auto copy = r->Open(out);
    ASSERT_TRUE(copy.ok()) << copy.error().message();
    EXPECT_TRUE(std::equal(copy->payload.begin(), copy->payload.end(), payload.begin(), payload.end()));
    // Open decrypts into storage of its own, sized to the payload without header or tag.
    EXPECT_EQ(copy->owned.size(), c.payload);
  }
  // The refused 1281-byte payload did not use up a sequence number: the next record is number 4.
  auto next = seal(*s, kKindData, pattern(5));
  EXPECT_EQ(Parse(next)->Sequence, 4u);
}

TEST(Record, OpenInPlaceReusesTheRecordBytes) {
  ManualClock clock;
  auto s = sender(true);
  auto r = receiver(true, clock);
  const auto payload = pattern(1280);
  auto rec = seal(*s, kKindData, payload);
  auto opened = r->OpenInPlace(rec);
  ASSERT_TRUE(opened.ok());
  // The payload is a view into rec just past the header, so it is usable only as long as rec lives
  // and is not reallocated.
  EXPECT_EQ(opened->payload.data(), rec.data() + 32);
  EXPECT_EQ(opened->header.Kind, kKindData);
  EXPECT_EQ(opened->header.Epoch, 1u);
  EXPECT_EQ(opened->header.Sequence, 1u);
  EXPECT_EQ(opened->header.Session, kSession);
  EXPECT_TRUE(std::equal(opened->payload.begin(), opened->payload.end(), payload.begin(), payload.end()));
}

TEST(Record, SealIntoAFixedArenaAppendsWithoutGrowing) {
  auto s = sender(false);
  std::vector<std::uint8_t> arena;
  arena.reserve(16384);
  const auto* base = arena.data();
  // Ten full records take 13,280 of the 16,384 reserved bytes, so the vector has no need to
  // reallocate, and the unchanged base pointer confirms it.
  for (int i = 0; i < 10; ++i) ASSERT_FALSE(s->SealAppend(arena, kKindData, pattern(1280)));
  EXPECT_EQ(arena.data(), base);
  EXPECT_EQ(arena.size(), 10u * 1328);
  // One byte less than the 48 that even an empty payload needs.
  std::array<std::uint8_t, 47> tooSmall{};
  EXPECT_TRUE(is(s->SealInto(tooSmall, kKindData, {}).error(), errInvalidRecord));
}

TEST(Record, SealAppendGrowsAroundAPayloadInsideTheBuffer) {
  ManualClock clock;
  auto s = sender(false);
  auto r = receiver(false, clock);
  const auto payload = pattern(600);
  std::vector<std::uint8_t> buffer(payload);
  // The test means something only if appending forces a reallocation. The record needs 648 bytes,
  // so the spare capacity has to be smaller than that.
  ASSERT_LT(buffer.capacity() - buffer.size(), kMinRecord + payload.size()) << "the record must not fit";
  // A refused record leaves the buffer as it was, storage included.
  const auto* before = buffer.data();
  EXPECT_TRUE(is(s->SealAppend(buffer, 0, buffer), errInvalidRecord));
  EXPECT_EQ(buffer.data(), before);
  EXPECT_EQ(buffer, payload);
  // The payload is the buffer's own first 600 bytes. Growing moves the storage, so the old bytes
  // must stay readable until they have been sealed or copied.
  ASSERT_FALSE(s->SealAppend(buffer, kKindData, buffer));
  ASSERT_EQ(buffer.size(), payload.size() + kMinRecord + payload.size());
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), buffer.begin())) << "the bytes before the record stay";
  auto opened = r->Open(std::span(buffer).subspan(payload.size()));
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_TRUE(std::equal(opened->payload.begin(), opened->payload.end(), payload.begin(), payload.end()));
}

TEST(Record, OpenedPayloadFollowsItsBytesThroughMoves) {
  static_assert(!std::is_copy_constructible_v<Opened> && !std::is_copy_assignable_v<Opened>,
                "a copy's payload would point into the original's bytes");
  ManualClock clock;
  auto s = sender(false);
  auto r = receiver(false, clock);
  const auto payload = pattern(700);
  // The sealed record is a temporary that is gone after this statement, so the result must not
  // refer to it.
  auto opened = r->Open(seal(*s, kKindData, payload));
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  // The payload view has to point into the new object's bytes after a move. Move construction and
  // move assignment are checked separately because each could leave the view behind.
  Opened moved = std::move(*opened);
  EXPECT_EQ(moved.payload.data(), moved.owned.data());
  Opened assigned;
  assigned = std::move(moved);
  EXPECT_EQ(assigned.payload.data(), assigned.owned.data());
  EXPECT_TRUE(std::equal(assigned.payload.begin(), assigned.payload.end(), payload.begin(), payload.end()));
}

TEST(Record, ParseRefusesMalformedHeaders) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* why;
  };
  auto good = headerBytes(1, 1, kSession, 1, 1);
  auto badMagic = good;
  badMagic[1] = 'X';
  // Apart from the empty input, each row departs from good in one place, so a failing row names
  // the check that is missing.
  const Case kCases[] = {
      {headerBytes(2, 1, kSession, 1, 1), "version 2"},
      {headerBytes(1, 0, kSession, 1, 1), "kind 0"},
      {headerBytes(1, 6, kSession, 1, 1), "kind 6"},
      {headerBytes(1, 1, kSession, 0, 1), "epoch 0"},
      {headerBytes(1, 1, kSession, 1, 0), "sequence 0"},
      {headerBytes(1, 1, kSession, 1, std::uint64_t{1} << 63), "sequence 2^63"},
      {headerBytes(1, 1, kSession, 1, ~std::uint64_t{0}), "sequence 2^64-1"},
      {badMagic, "magic"},
      {std::vector<std::uint8_t>(good.begin(), good.end() - 1), "31 bytes"},
      {{}, "empty"},
  };
  for (const auto& c : kCases) EXPECT_TRUE(is(Parse(c.bytes).error(), errInvalidRecord)) << c.why;
  // The upper limits themselves are accepted: kind 5, the largest 32-bit epoch and kMaxSequence.
  auto top = Parse(headerBytes(1, 5, kSession, 0xffffffff, kMaxSequence));
  ASSERT_TRUE(top.ok());
  EXPECT_EQ(top->Kind, 5);
  EXPECT_EQ(top->Epoch, 0xffffffffu);
  EXPECT_EQ(top->Sequence, kMaxSequence);
}

TEST(Record, OpenRefusesWhatItCannotTrust) {
  ManualClock clock;
  auto s = sender(false);
  auto r = receiver(false, clock);
  auto good = seal(*s, kKindData, pattern(64));
  auto flipTag = good;
  flipTag.back() ^= 0x01;
  auto flipHeader = good;
  flipHeader[3] = kKindControl;  // the header is authenticated data
  auto flipBody = good;
  // Offset 40 lies in the ciphertext, which covers offsets 32 to 95 for a 64-byte payload.
  flipBody[40] ^= 0x80;
  SessionId other = kSession;
  other[15] ^= 1;
  // craft has no payload limit, so this record carries a valid tag and has to be refused for its
  // size.
  auto tooLong = craft(testKey(1), kKindData, 1, 7, pattern(1281));
  struct Case {
    std::vector<std::uint8_t> rec;
    const char* why;
  };
  // The crafted rows are correctly sealed for their own key, session and epoch, and use numbers
  // not opened before. Their refusal therefore comes from the mismatch or limit named in the row,
  // not from a broken tag or a duplicate.
  const Case kCases[] = {
      {flipTag, "tag bit"},
      {flipHeader, "header changed"},
      {flipBody, "ciphertext bit"},
      {craft(testKey(1), kKindData, 1, 2, pattern(8), other), "other session"},
      {craft(testKey(1), kKindData, 2, 2, pattern(8)), "other epoch"},
      {craft(testKey(2), kKindData, 1, 2, pattern(8)), "other key"},
      {craft(testKey(1), kKindData, 1, 16'777'217, pattern(8)), "sequence beyond the budget"},
      {std::vector<std::uint8_t>(good.begin(), good.begin() + 47), "47 bytes"},
      {tooLong, "1329 bytes"},
  };
  for (const auto& c : kCases) {
    // OpenInPlace may overwrite its input, so each row works on a copy and Open gets the bytes
    // first.
    auto copy = c.rec;
    EXPECT_TRUE(is(r->Open(copy).error(), errInvalidRecord)) << c.why;
    auto inPlace = r->OpenInPlace(copy);
    EXPECT_TRUE(is(inPlace.error(), errInvalidRecord)) << c.why;
  }
  // None of the forgeries marked sequence number 1: the genuine record still opens, once.
  EXPECT_TRUE(r->Open(good).ok());
  EXPECT_TRUE(is(r->Open(good).error(), errDuplicateRecord));
}

TEST(Record, FailedOpenInPlaceLeavesNoPlaintext) {
  ManualClock clock;
  auto s = sender(false);
  auto r = receiver(false, clock);
  auto rec = seal(*s, kKindData, pattern(200));
  // The copy must be taken before the first open, which turns rec into plaintext.
  auto dup = rec;
  ASSERT_TRUE(r->OpenInPlace(rec).ok());
  ASSERT_TRUE(is(r->OpenInPlace(dup).error(), errDuplicateRecord));
  // The duplicate has a valid tag, so its payload could be decrypted. Everything after the header,
  // 200 payload bytes and 16 tag bytes, must be zero once the call has failed.
  EXPECT_TRUE(std::all_of(dup.begin() + 32, dup.end(), [](std::uint8_t b) { return b == 0; }));
}

TEST(Record, AnyOrderWithinAnEpochOpensEachRecordOnce) {
  ManualClock clock;
  auto s = sender(true);
  auto r = receiver(true, clock);
  std::vector<std::vector<std::uint8_t>> recs;
  // Record i has sequence number i + 1 and a payload of i bytes. The fixed shuffle seed below
  // keeps a failure repeatable.
  for (int i = 0; i < 300; ++i) recs.push_back(seal(*s, kKindData, pattern(static_cast<std::size_t>(i))));
  std::vector<std::size_t> order(recs.size());
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  for (auto i : order) ASSERT_TRUE(r->Open(recs[i]).ok()) << i;
  for (auto i : order) ASSERT_TRUE(is(r->Open(recs[i]).error(), errDuplicateRecord)) << i;
}

TEST(Record, RekeyStartsTheNextEpochAfter1048576Records) {
  ManualClock clock;
  auto s = sender(true);
  auto r = receiver(true, clock);
  EXPECT_EQ(s->Remaining(), 1'048'576u);
  // Pretends that all but one of the epoch's records are sealed, so the next one gets number
  // 1,048,576, the last of epoch 1.
  s->setSealedForTesting(1'048'575);
  EXPECT_EQ(s->Remaining(), 1u);
  auto last = seal(*s, kKindData, pattern(10));
  EXPECT_EQ(Parse(last)->Epoch, 1u);
  EXPECT_EQ(Parse(last)->Sequence, 1'048'576u);
  EXPECT_EQ(s->Remaining(), 0u);
  EXPECT_EQ(s->Epoch(), 1u);
  // The switch happens on this seal, not when the budget reached zero: until now the sender still
  // reported epoch 1 with nothing remaining. Sequence numbers restart at 1, leaving 1,048,575.
  auto first = seal(*s, kKindData, pattern(10));
  EXPECT_EQ(Parse(first)->Epoch, 2u);
  EXPECT_EQ(Parse(first)->Sequence, 1u);
  EXPECT_EQ(s->Epoch(), 2u);
  EXPECT_EQ(s->Remaining(), 1'048'575u);
  // The second epoch's key is the derived one.
  auto k2 = epochKey(testKey(1), 2, kSession);
  ASSERT_TRUE(k2.ok());
  EXPECT_EQ(first, craft(*k2, kKindData, 2, 1, pattern(10)));

  ASSERT_TRUE(r->Open(last).ok());
  EXPECT_EQ(r->Epoch(), 1u);
  // The receiver follows the sender by itself, moving to epoch 2 when a genuine record of that
  // epoch opens.
  ASSERT_TRUE(r->Open(first).ok());
  EXPECT_EQ(r->Epoch(), 2u);
}

TEST(Record, WithoutRekeyTheBudgetEndsAt16777216Records) {
  ManualClock clock;
  auto s = sender(false);
  auto r = receiver(false, clock);
  EXPECT_EQ(s->Remaining(), 16'777'216u);
  s->setSealedForTesting(16'777'215);
  auto last = seal(*s, kKindData, pattern(3));
  EXPECT_EQ(Parse(last)->Sequence, 16'777'216u);
  EXPECT_EQ(s->Remaining(), 0u);
  std::vector<std::uint8_t> out;
  // With rekey off there is no next epoch to move to, so sealing fails for good, output and epoch
  // stay unchanged, and records already sealed can still be opened.
  EXPECT_TRUE(is(s->SealAppend(out, kKindData, pattern(3)), errKeyBudgetExhausted));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(s->Epoch(), 1u);
  EXPECT_TRUE(r->Open(last).ok());
}

TEST(Record, RekeyAtTheLastEpochExhaustsTheBudget) {
  auto s = sender(true, kMaxEpoch);
  // The epoch's budget is used up, so the next seal would need an epoch after kMaxEpoch.
  s->setSealedForTesting(1'048'576);
  std::vector<std::uint8_t> out;
  EXPECT_TRUE(is(s->SealAppend(out, kKindData, pattern(3)), errKeyBudgetExhausted));
  // The failure leaves the sender as it was.
  EXPECT_EQ(s->Epoch(), kMaxEpoch);
  EXPECT_EQ(s->Remaining(), 0u);
  EXPECT_TRUE(is(s->SealAppend(out, kKindData, pattern(3)), errKeyBudgetExhausted));
}

TEST(Record, ReceiverSequenceLimits) {
  ManualClock clock;
  // With rekey on even the current epoch refuses numbers above 1,048,576 (the epoch-1 key is the
  // root, so a sender without rekey can make such a record).
  auto rekeyed = receiver(true, clock);
  auto plain = sender(false);
  plain->setSealedForTesting(1'048'576);
  // The record is authentic and one past the rekey limit of 1,048,576. The receiver with rekey
  // refuses it, while the one without opens it, as its limit is 16,777,216.
  auto beyond = seal(*plain, kKindData, pattern(4));
  EXPECT_EQ(Parse(beyond)->Sequence, 1'048'577u);
  EXPECT_TRUE(is(rekeyed->Open(beyond).error(), errInvalidRecord));
  auto unlimited = receiver(false, clock);
  EXPECT_TRUE(unlimited->Open(beyond).ok());
}

TEST(Record, PreviousEpochOpensFor10Seconds) {
  struct Case {
    Duration after;
    bool wallJump;
    bool accepted;
    const char* why;
  };
  const Case kCases[] = {
      {9999ms, false, true, "just inside the grace"},
      {10s, false, false, "at the retire time"},
      {0s, true, false, "wall clock moved past the retire time"},
  };
  // Every row gets a fresh clock, sender and receiver, because opening records and switching
  // epochs change the receiver.
  for (const auto& c : kCases) {
    ManualClock clock;
    auto s = sender(true);
    auto r = receiver(true, clock);
    auto old1 = seal(*s, kKindData, pattern(1));
    // old2 stays unopened until the final check, so a refusal there is due to the retired epoch
    // and not to a duplicate.
    auto old2 = seal(*s, kKindData, pattern(2));
    s->setSealedForTesting(1'048'576);
    auto new1 = seal(*s, kKindData, pattern(3));
    ASSERT_TRUE(r->Open(old1).ok());
    ASSERT_TRUE(r->Open(new1).ok()) << c.why;
    ASSERT_EQ(r->Epoch(), 2u);
    clock.advance(c.after);
    // The wall clock alone can retire the old epoch: in this row the clock advances by 0s, yet an
    // 11-second jump past the 10-second grace is enough.
    if (c.wallJump) clock.setWall(clock.wallNow() + 11s);
    EXPECT_EQ(r->Open(old2).ok(), c.accepted) << c.why;
  }
}

TEST(Record, EpochSetRefusesEpochsTooFarAheadOrBehind) {
  ManualClock clock;
  auto s = sender(true);
  auto r = receiver(true, clock);
  auto e1 = seal(*s, kKindData, pattern(1));
  // Marking the epoch as full makes the next seal start a new one, so e1, e2 and e3 belong to
  // epochs 1, 2 and 3, each with sequence number 1.
  s->setSealedForTesting(1'048'576);
  auto e2 = seal(*s, kKindData, pattern(2));
  s->setSealedForTesting(1'048'576);
  auto e3 = seal(*s, kKindData, pattern(3));
  ASSERT_EQ(Parse(e3)->Epoch, 3u);
  EXPECT_TRUE(is(r->Open(e3).error(), errInvalidRecord)) << "two epochs ahead";
  ASSERT_TRUE(r->Open(e1).ok());
  // A forged claim to epoch 2 fails without switching, and the genuine epoch-2 record still does.
  auto forged = e2;
  forged[40] ^= 1;
  EXPECT_TRUE(is(r->Open(forged).error(), errInvalidRecord));
  EXPECT_EQ(r->Epoch(), 1u);
  ASSERT_TRUE(r->Open(e2).ok());
  // The same record was refused while the receiver was at epoch 1. It opens now because epoch 3 is
  // next after 2, and the earlier refusal left no mark.
  ASSERT_TRUE(r->Open(e3).ok());
  EXPECT_EQ(r->Epoch(), 3u);
  // Epoch 1 is now older than the previous epoch.
  auto late1 = craft(testKey(1), kKindData, 1, 9, pattern(1));
  EXPECT_TRUE(is(r->Open(late1).error(), errInvalidRecord));
}

TEST(Record, SequenceNumbersRepeatAcrossEpochs) {
  ManualClock clock;
  auto s = sender(true);
  auto r = receiver(true, clock);
  auto a = seal(*s, kKindData, pattern(1));
  s->setSealedForTesting(1'048'576);
  auto b = seal(*s, kKindData, pattern(1));
  // Both records have number 1 but differ in epoch. A single bitmap for all epochs would reject b
  // as a duplicate.
  ASSERT_EQ(Parse(a)->Sequence, Parse(b)->Sequence);
  EXPECT_TRUE(r->Open(a).ok());
  EXPECT_TRUE(r->Open(b).ok());
  EXPECT_TRUE(is(r->Open(a).error(), errDuplicateRecord)) << "the previous epoch keeps its bitmap";
}

TEST(Record, EpochKey) {
  const Key root = testKey(0x40);
  auto k1 = epochKey(root, 1, kSession);
  ASSERT_TRUE(k1.ok());
  // Epoch 1 uses the root key as it is; derivation starts with epoch 2.
  EXPECT_EQ(*k1, root);
  // HKDF with one output block, spelled out: PRK = HMAC(salt, root); key = HMAC(PRK, info || 0x01).
  auto prk = crypto::hmacSha256(kSession, root);
  std::vector<std::uint8_t> info(std::begin("Veltrand-rekey-v1"), std::end("Veltrand-rekey-v1"));
  ASSERT_EQ(info.size(), 18u);  // the label and its 0x00
  // The epoch as four big-endian bytes, here 2, then HKDF's block counter 1. One SHA-256 block is
  // 32 bytes, enough for the whole key.
  info.insert(info.end(), {0, 0, 0, 2, 1});
  auto expected = crypto::hmacSha256(prk, info);
  auto k2 = epochKey(root, 2, kSession);
  ASSERT_TRUE(k2.ok());
  EXPECT_TRUE(std::equal(k2->begin(), k2->end(), expected.begin(), expected.end()));
  EXPECT_NE(*epochKey(root, 3, kSession), *k2);
}

TEST(Record, ConstructionChecksKeyAndEpoch) {
  ManualClock clock;
  // Lengths one below and one above the required 32 bytes, and the valid length for the epoch
  // checks.
  const std::vector<std::uint8_t> shortKey(31), longKey(33), key(32);
  for (bool rekey : {false, true}) {
    EXPECT_TRUE(is(NewSender(shortKey, kSession, 1, rekey).error(), errInvalidRecord));
    EXPECT_TRUE(is(NewSender(longKey, kSession, 1, rekey).error(), errInvalidRecord));
    EXPECT_TRUE(is(NewSender(key, kSession, 0, rekey).error(), errInvalidRecord));
    EXPECT_TRUE(is(NewReceiver(shortKey, kSession, 1, rekey, clock).error(), errInvalidRecord));
    EXPECT_TRUE(is(NewReceiver(key, kSession, 0, rekey, clock).error(), errInvalidRecord));
    EXPECT_TRUE(NewReceiver(key, kSession, 1, rekey, clock).ok());
  }
}

TEST(Record, SealRefusesBadKinds) {
  auto s = sender(false);
  std::vector<std::uint8_t> out;
  EXPECT_TRUE(is(s->SealAppend(out, 0, pattern(1)), errInvalidRecord));
  EXPECT_TRUE(is(s->SealAppend(out, 6, pattern(1)), errInvalidRecord));
  // The full budget is still there, so refused kinds take no sequence number.
  EXPECT_EQ(s->Remaining(), 16'777'216u);
}

TEST(Record, StartsAtTheGivenEpoch) {
  ManualClock clock;
  auto s = sender(true, 7);
  auto r = receiver(true, clock, 7);
  auto rec = seal(*s, kKindData, pattern(9));
  EXPECT_EQ(Parse(rec)->Epoch, 7u);
  // Numbering begins at 1 whatever the starting epoch.
  EXPECT_EQ(Parse(rec)->Sequence, 1u);
  EXPECT_TRUE(r->Open(rec).ok());
  EXPECT_EQ(r->Epoch(), 7u);
}

}  // namespace
}  // namespace kv::wire
