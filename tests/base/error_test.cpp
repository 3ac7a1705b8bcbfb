#include "host/base/error.h"

#include <gtest/gtest.h>

#include "host/base/failure.h"

namespace kv {
namespace {

const ErrTag errTest{"test identity"};

TEST(Err, EmptyIsNoError) {
  Err e;
  EXPECT_FALSE(e);
  EXPECT_EQ(e.message(), "");
  EXPECT_FALSE(e.wrap("outer"));
  EXPECT_FALSE(is(e, errCanceled));
}

TEST(Err, WrappingKeepsIdentityCodeAndDetail) {
  Err inner = Err::make(errTest);
  Err outer = inner.wrap("dial").wrap("gateway");
  EXPECT_EQ(outer.message(), "gateway: dial: test identity");
  EXPECT_TRUE(is(outer, errTest));
  EXPECT_FALSE(is(outer, errCanceled));
  EXPECT_EQ(outer.cause().cause(), inner);

  Err sys = Err::fromCode(std::make_error_code(std::errc::connection_reset), "read").wrap("lane");
  EXPECT_TRUE(hasCode(sys, std::make_error_code(std::errc::connection_reset)));
  EXPECT_FALSE(hasCode(sys, std::make_error_code(std::errc::timed_out)));

  Err fail = makeFailure("busy").wrap("probe");
  ASSERT_NE(findFailure(fail), nullptr);
  EXPECT_EQ(findFailure(fail)->Code, "busy");
  EXPECT_EQ(findFailure(Err::make("plain")), nullptr);
}

TEST(Err, NewTextWithCauseKeepsTheChain) {
  Err e = Err::make("TUN device error", Err::make(errEOF));
  EXPECT_EQ(e.message(), "TUN device error");
  EXPECT_TRUE(is(e, errEOF));
}

}  // namespace
}  // namespace kv
