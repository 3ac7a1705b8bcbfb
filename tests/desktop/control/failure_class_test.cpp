// How failed control and probe requests are classified: the category word, the retry flag and the
// Failure a control transport error becomes.

#include "host/desktop/control/failure_class.h"

#include <gtest/gtest.h>

#include "host/base/failure.h"
#include "host/net/errors.h"
#include "host/trustedtime/time_routes.h"

namespace kv::desktop {
namespace {

using Reason = net::CertificateError::Reason;

Err certificate(Reason r) { return net::makeCertificateError(r, "bad").wrap("tls: failed to verify certificate"); }

Err failure(std::string code, int status, std::string category = "", bool retryable = false) {
  Failure f;
  f.Code = std::move(code);
  f.Status = status;
  f.probeCategory = std::move(category);
  f.probeRetryable = retryable;
  return makeFailure(std::move(f));
}

Err reset() {
  return net::makeNetOpError("read", "198.51.100.1:443", std::make_error_code(std::errc::connection_reset));
}

TEST(FailureClassTest, CategoryAndRetryFlag) {
  struct Case {
    const char* name;
    Err err;
    const char* category;
    bool transient;
  } cases[] = {
      {"cancelled", Err::make(errCanceled).wrap("dial"), "cancelled", false},
      {"expired certificate", certificate(Reason::Expired), "certificate_date_invalid", false},
      {"not yet valid", certificate(Reason::NotYetValid), "certificate_date_invalid", false},
      {"bad signature", certificate(Reason::Invalid), "certificate_invalid", false},
      {"unknown authority", certificate(Reason::UnknownAuthority), "certificate_authority_mismatch", false},
      {"name mismatch", certificate(Reason::HostnameMismatch), "certificate_name_mismatch", false},
      {"not TLS", Err::make(net::errTlsRecordHeader), "network_or_tls_failed", false},
      {"401", failure("service", 401), "authentication_failed", false},
      {"403", failure("service", 403), "authentication_failed", false},
      {"503", failure("service", 503), "service_unavailable", true},
      {"502 wrapped", failure("service", 502).wrap("nodes"), "service_unavailable", true},
      {"invalid response", failure("invalid_response", 0), "invalid_response", false},
      {"other failure", failure("busy", 0), "request_failed", false},
      {"carried category", failure("request_failed", 0, "timeout", false), "timeout", false},
      {"carried retryable", failure("request_failed", 0, "dns_failed", true), "dns_failed", true},
      {"no such host", net::makeDnsError("a.example.net", true, false, "no such host"), "dns_failed", false},
      {"dns timeout", net::makeDnsError("a.example.net", false, true, "timeout"), "dns_failed", true},
      {"deadline", Err::make(errDeadlineExceeded), "timeout", true},
      {"handshake limit", net::makeTimeoutError("tls handshake", "a:443", "handshake timeout"), "timeout", true},
      {"reset", reset(), "network_or_tls_failed", true},
      {"eof", Err::make(errEOF).wrap("read"), "network_or_tls_failed", true},
      {"unexpected eof", Err::make(errUnexpectedEOF), "network_or_tls_failed", true},
      {"plain", Err::make("something broke"), "network_or_tls_failed", false},
      {"network changed", Err::make(errControlNetworkChanged), "network_or_tls_failed", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(probeErrorCategory(c.err), c.category) << c.name;
    EXPECT_EQ(transientProbeError(c.err), c.transient) << c.name;
  }
}

TEST(FailureClassTest, SecurityErrorsAreNeverRetried) {
  for (Reason r : {Reason::Expired, Reason::UnknownAuthority, Reason::HostnameMismatch, Reason::Invalid}) {
    EXPECT_TRUE(controlSecurityError(certificate(r)));
  }
  EXPECT_TRUE(controlSecurityError(Err::make(net::errTlsRecordHeader).wrap("proxy")));
  EXPECT_FALSE(controlSecurityError(reset()));
  // A network change outranks everything: the request may go again on the new network.
  // Judged before a retry flag some layer attached, and after a network change.
  EXPECT_FALSE(transientProbeError(makeFailure(
      [] {
        Failure f;
        f.Code = "request_failed";
        f.probeCategory = "timeout";
        f.probeRetryable = true;
        return f;
      }(),
      certificate(Reason::Invalid))));
  EXPECT_TRUE(transientProbeError(Err::make("attempt", Err::make(errControlNetworkChanged)).wrap("x")));
  EXPECT_TRUE(transientProbeError(Err::make(errControlNetworkChanged, certificate(Reason::Invalid).message())));
}

TEST(FailureClassTest, ControlRequestFailure) {
  struct Case {
    const char* name;
    Err err;
    const char* code;
    const char* stage;
    const char* category;
    bool retryable;
  } cases[] = {
      {"time unavailable", Err::make(trustedtime::errUnavailable).wrap("dial"), "trusted_time_unavailable",
       "trusted_time", "", false},
      {"invalid proof", Err::make("trusted_time_invalid_proof: stale", Err::make(trustedtime::errInvalidProof)),
       "trusted_time_invalid_proof", "trusted_time", "", false},
      {"server certificate not yet valid", certificate(Reason::NotYetValid), "certificate_date_invalid",
       "control_tls", "certificate_date_invalid", false},
      {"unknown authority", certificate(Reason::UnknownAuthority), "request_failed", "",
       "certificate_authority_mismatch", false},
      {"reset", reset(), "request_failed", "", "network_or_tls_failed", true},
      {"cancelled", Err::make(errCanceled), "request_failed", "", "cancelled", false},
  };
  for (const auto& c : cases) {
    Err out = controlRequestFailure(c.err);
    const Failure* f = findFailure(out);
    ASSERT_NE(f, nullptr) << c.name;
    EXPECT_EQ(f->Code, c.code) << c.name;
    EXPECT_EQ(f->Stage, c.stage) << c.name;
    EXPECT_EQ(f->probeCategory, c.category) << c.name;
    EXPECT_EQ(f->probeRetryable, c.retryable) << c.name;
    EXPECT_EQ(f->Status, 0) << c.name;
    EXPECT_EQ(f->RetryAfter, 0) << c.name;
    EXPECT_EQ(out.cause(), c.err) << c.name;  // the reason stays in the chain
  }
}

}  // namespace
}  // namespace kv::desktop
