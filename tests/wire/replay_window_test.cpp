/*
 * Tests the bitmap that lets each sequence number through once, in any order, up to 16,777,216.
 * Checking a number both looks it up and marks it, whereas contains and insert do these steps
 * separately, and storage is added in pages only where numbers are marked.
 */
#include "host/wire/replay_window.h"

#include <gtest/gtest.h>

namespace kv::wire {
namespace {

TEST(ReplayWindow, AcceptsEachNumberOnce) {
  struct Case {
    std::uint64_t seq;
    bool accepted;
    const char* why;
  };
  constexpr Case kCases[] = {
      {1, true, "first"},
      {1, false, "duplicate"},
      {3, true, "gap"},
      {2, true, "late, filling the gap"},
      {64, true, "last bit of the first word"},
      {65, true, "first bit of the second word"},
      {32'768, true, "last bit of the first page"},
      {32'769, true, "first bit of the second page"},
      {32'769, false, "duplicate across the page edge"},
      {16'777'216, true, "the last number there is"},
      {16'777'216, false, "its duplicate"},
      {16'777'217, false, "beyond the bitmap"},
      {0, false, "zero is never a sequence number"},
      {1'000'000, true, "far back after a far number"},
  };
  // One window serves all rows, so their order matters: a duplicate is refused only because an
  // earlier row marked it.
  ReplayWindow w;
  for (const auto& c : kCases) EXPECT_EQ(w.check(c.seq), c.accepted) << c.why << " (" << c.seq << ")";
  // Pages appear only where records fell: pages 0, 1, 30 and 511.
  EXPECT_EQ(w.pagesInUse(), 4u);
}

TEST(ReplayWindow, ContainsDoesNotMark) {
  ReplayWindow w;
  EXPECT_FALSE(w.contains(5));
  EXPECT_FALSE(w.contains(5));
  // Lookups alone must not allocate a page.
  EXPECT_EQ(w.pagesInUse(), 0u);
  w.insert(5);
  EXPECT_TRUE(w.contains(5));
  EXPECT_FALSE(w.contains(4));
  EXPECT_FALSE(w.contains(6));
}

}  // namespace
}  // namespace kv::wire
