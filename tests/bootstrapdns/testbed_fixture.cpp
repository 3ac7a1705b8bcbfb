#include "testbed_fixture.h"

#include <gtest/gtest.h>

namespace kv::bootstrapdns::test {

TestbedFixture::TestbedFixture() {
  auto cfg = testbed::builtinServiceConfig();
  if (!cfg) {
    ADD_FAILURE() << cfg.error().message();
    std::abort();
  }
  testbed::Options opts;
  opts.config = *cfg;
  auto started = testbed::Testbed::start(runtime_.executor(), std::move(opts));
  if (!started) {
    ADD_FAILURE() << started.error().message();
    std::abort();
  }
  tb_ = std::move(*started);
}

TestbedFixture::~TestbedFixture() {
  tb_->faults().clear();
  tb_->stop();
}

std::string TestbedFixture::url(const std::string& target) const {
  auto e = tb_->endpoint(target);
  return e ? e->url : "https://127.0.0.1:1";
}

std::uint16_t TestbedFixture::port(const std::string& target) const {
  auto e = tb_->endpoint(target);
  return e ? e->port : 1;
}

std::vector<Source> TestbedFixture::sources(Duration wireDelay) const {
  std::vector<Source> out;
  for (int i = 1; i <= 4; ++i) {
    const auto& c = tb_->config().doh[static_cast<std::size_t>(i - 1)];
    out.push_back({c.provider, url("doh-" + std::to_string(i)) + "/dns-query", c.wire,
                   c.wire ? wireDelay : Duration::zero()});
  }
  return out;
}

std::shared_ptr<const net::CertPool> TestbedFixture::serviceRoots() const {
  auto pool = net::CertPool::fromPem(tb_->pki().serviceRoot().certPem);
  EXPECT_TRUE(pool) << pool.error().message();
  return pool ? *pool : nullptr;
}

std::uint64_t TestbedFixture::fault(const std::string& json) {
  auto f = testbed::parseFault(Json::parse(json));
  EXPECT_TRUE(f) << json << ": " << (f ? "" : f.error().message());
  return f ? tb_->faults().add(*f) : 0;
}

}  // namespace kv::bootstrapdns::test
