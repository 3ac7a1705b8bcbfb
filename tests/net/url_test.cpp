#include "host/net/url.h"

#include <gtest/gtest.h>

#include "host/net/dial.h"
#include "host/net/errors.h"
#include "host/net/http.h"
#include "host/net/tls.h"
#include "pki.h"

namespace kv::net {
namespace {

TEST(Url, ParsesWhatTheClientDials) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    std::uint16_t port;
    const char* target;
    const char* hostPort;
  };
  const Case kCases[] = {
      {"https://Control.Example.COM/v1/nodes?lang=en", true, "control.example.com", 443, "/v1/nodes?lang=en",
       "control.example.com:443"},
      {"wss://10.0.0.1:8443/v1/tunnel#frag", true, "10.0.0.1", 8443, "/v1/tunnel", "10.0.0.1:8443"},
      {"http://[fd00::1]", true, "fd00::1", 80, "/", "[fd00::1]:80"},
      {"https://127.0.0.1:3128", true, "127.0.0.1", 3128, "/", "127.0.0.1:3128"},
      {"ftp://example.com/", false, "", 0, "", ""},
      {"https://user:pw@example.com/", false, "", 0, "", ""},
      {"https:///path", false, "", 0, "", ""},
      {"not a url", false, "", 0, "", ""},
      {"https://example.com:0/", false, "", 0, "", ""},
  };
  for (const auto& c : kCases) {
    auto u = parseUrl(c.text);
    EXPECT_EQ(static_cast<bool>(u), c.ok) << c.text;
    if (!u || !c.ok) continue;
    EXPECT_EQ(u->host, c.host) << c.text;
    EXPECT_EQ(u->port, c.port) << c.text;
    EXPECT_EQ(u->target, c.target) << c.text;
    EXPECT_EQ(u->hostPort(), c.hostPort) << c.text;
  }
}

TEST(Url, ResolvesRedirectTargets) {
  auto base = parseUrl("https://a.example/v1/x?q=1");
  ASSERT_TRUE(base);
  EXPECT_EQ(resolveUrl(*base, "/v2/y")->text(), "https://a.example/v2/y");
  EXPECT_EQ(resolveUrl(*base, "z")->text(), "https://a.example/v1/z");
  EXPECT_EQ(resolveUrl(*base, "https://b.example:8443/")->text(), "https://b.example:8443/");
}

TEST(Headers, CaseInsensitiveAndOrdered) {
  Headers h{{"Accept", "a"}, {"X-One", "1"}, {"accept", "b"}};
  EXPECT_EQ(h.get("ACCEPT"), "a");
  EXPECT_EQ(h.values("Accept"), (std::vector<std::string>{"a", "b"}));
  h.set("x-one", "2");
  EXPECT_EQ(h.get("X-One"), "2");
  h.remove("accept");
  EXPECT_FALSE(h.has("Accept"));
  EXPECT_EQ(h.fields().size(), 1u);
}

TEST(Headers, FieldsThatWouldSplitAMessageAreRefused) {
  struct Case {
    const char* name;
    std::string value;
    bool ok;
  };
  const Case kCases[] = {
      {"Authorization", "Bearer abc.def", true},
      {"Proxy-Authorization", "Basic x\r\nX-Evil: 1", false},
      {"X-Token", std::string("a\0b", 3), false},
      {"X-Token", "line\nfeed", false},
      {"Bad Name", "v", false},
      {"", "v", false},
      {"X-Ok_1~", "tab\tand spaces", true},
  };
  for (const auto& c : kCases) EXPECT_EQ(validHeaderField(c.name, c.value), c.ok) << c.name << " " << c.value;
}

TEST(Certificates, ValidityPeriodReadFromDer) {
  using namespace std::chrono;
  const auto nb = system_clock::from_time_t(1700000000);
  const auto na = system_clock::from_time_t(1800000000);
  test::CertSpec want;
  want.notBefore = nb;
  want.notAfter = na;
  auto cert = test::makeCert(want);
  auto v = certificateValidity(Bytes(reinterpret_cast<const std::uint8_t*>(cert.der.data()), cert.der.size()));
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->notBefore, nb);
  EXPECT_EQ(v->notAfter, na);
  const std::uint8_t junk[] = {0x30, 0x03, 0x02, 0x01, 0x01};
  EXPECT_FALSE(certificateValidity(junk));

  // Dates past the nanosecond clock's end (2262-04-11) stay later than any time it can give;
  // 9999-12-31 is how certificates without an expiry are written.
  struct Far {
    std::int64_t notAfter;
    const char* why;
  };
  constexpr Far kFar[] = {{9'246'182'400, "2263-01-01"}, {253'402'300'799, "9999-12-31T23:59:59Z"}};
  for (const auto& f : kFar) {
    test::CertSpec far;
    far.notBefore = nb;
    far.notAfterUnix = f.notAfter;
    auto c = test::makeCert(far);
    auto fv = certificateValidity(Bytes(reinterpret_cast<const std::uint8_t*>(c.der.data()), c.der.size()));
    ASSERT_TRUE(fv) << f.why << ": " << fv.error().message();
    EXPECT_EQ(fv->notBefore, nb) << f.why;
    EXPECT_EQ(fv->notAfter, WallTime::max()) << f.why;
  }
  test::CertSpec late;
  late.notBeforeUnix = 9'246'182'400;
  late.notAfterUnix = 253'402'300'799;
  auto c = test::makeCert(late);
  auto lv = certificateValidity(Bytes(reinterpret_cast<const std::uint8_t*>(c.der.data()), c.der.size()));
  ASSERT_TRUE(lv);
  EXPECT_EQ(lv->notBefore, WallTime::max()) << "not yet valid at any time a clock can give";
}

TEST(LookupPort, NumbersServiceNamesAndNothing) {
  struct Case {
    const char* port;
    int want;  // -1: the error text
    const char* error = nullptr;
  };
  const Case kCases[] = {
      {"443", 443},
      {"0", 0},
      {"65535", 65535},
      {"", 0},
      {"https", 443},
      {"ssh", 22},
      {"65536", -1, "address 65536: invalid port"},
      {"99999999999999999999", -1, "address 99999999999999999999: invalid port"},
      {"no-such-service", -1, "lookup tcp/no-such-service: unknown port"},
  };
  for (const auto& c : kCases) {
    auto r = lookupPort(c.port);
    if (c.want < 0) {
      ASSERT_FALSE(r) << c.port;
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << c.port << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.port;
  }
}

TEST(NetErrors, ClassifiedThroughWrapping) {
  Err cert = makeCertificateError(CertificateError::Reason::NotYetValid, "certificate is not yet valid").wrap("tls");
  EXPECT_TRUE(isCertificateDateError(cert.wrap("dial")));
  EXPECT_FALSE(isCertificateDateError(makeCertificateError(CertificateError::Reason::UnknownAuthority, "x")));
  Err dns = makeDnsError("gw.example", true, false, "no such host").wrap("dial");
  ASSERT_NE(as<DnsError>(dns), nullptr);
  EXPECT_TRUE(as<DnsError>(dns)->notFound);
  EXPECT_TRUE(isTimeout(makeTimeoutError("tls handshake", "a:1", "net/http: TLS handshake timeout").wrap("x")));
  EXPECT_TRUE(isTimeout(Err::make(errDeadlineExceeded).wrap("x")));
  Err reset = makeNetOpError("read", "1.2.3.4:443", std::make_error_code(std::errc::connection_reset));
  EXPECT_TRUE(isNetOpError(reset.wrap("y")));
  EXPECT_FALSE(isTimeout(reset));
  EXPECT_TRUE(isTimeout(makeNetOpError("dial", "a:1", std::make_error_code(std::errc::timed_out))));
}

}  // namespace
}  // namespace kv::net
