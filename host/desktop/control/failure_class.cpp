#include "host/desktop/control/failure_class.h"

#include "host/base/failure.h"
#include "host/base/stage.h"
#include "host/net/errors.h"
#include "host/trustedtime/time_routes.h"

namespace kv::desktop {

const ErrTag errControlNetworkChanged{"control network changed"};

namespace {

using Reason = net::CertificateError::Reason;

bool dnsNotFound(const Err& err) {
  const auto* d = as<net::DnsError>(err);
  return d && d->notFound;
}

}  // namespace

bool controlSecurityError(const Err& err) {
  if (is(err, net::errTlsRecordHeader)) return true;
  // Every verification failure counts, the date ones included: a clock that disagrees with the
  // certificate is not cured by asking again or elsewhere.
  return net::findCertificateError(err) != nullptr;
}

std::string probeErrorCategory(const Err& err) {
  if (is(err, errCanceled)) return "cancelled";
  if (const auto* c = net::findCertificateError(err)) {
    switch (c->reason) {
      case Reason::Expired:
      case Reason::NotYetValid:
        return "certificate_date_invalid";
      case Reason::UnknownAuthority:
        return "certificate_authority_mismatch";
      case Reason::HostnameMismatch:
        return "certificate_name_mismatch";
      case Reason::Invalid:
        return "certificate_invalid";
    }
  }
  if (const Failure* f = findFailure(err)) {
    if (!f->probeCategory.empty()) return f->probeCategory;
    if (f->Status == 401 || f->Status == 403) return "authentication_failed";
    if (f->Status == 502 || f->Status == 503 || f->Status == 504) return "service_unavailable";
    if (f->Code == code::kInvalidResponse) return "invalid_response";
    return "request_failed";
  }
  if (as<net::DnsError>(err)) return "dns_failed";
  if (net::isTimeout(err)) return "timeout";
  return "network_or_tls_failed";
}

bool transientProbeError(const Err& err) {
  if (is(err, errControlNetworkChanged)) return true;
  if (controlSecurityError(err)) return false;
  if (const Failure* f = findFailure(err); f && !f->probeCategory.empty()) return f->probeRetryable;
  const std::string category = probeErrorCategory(err);
  if (category == "timeout" || category == "service_unavailable") return true;
  if (category == "dns_failed") return !dnsNotFound(err);
  if (category == "network_or_tls_failed") {
    return net::isNetOpError(err) || is(err, errEOF) || is(err, errUnexpectedEOF);
  }
  return false;
}

Err controlRequestFailure(const Err& err) {
  Failure f;
  if (is(err, trustedtime::errUnavailable)) {
    f.Code = code::kTrustedTimeUnavailable;
    f.Stage = stageName(Stage::TrustedTime);
  } else if (is(err, trustedtime::errInvalidProof)) {
    f.Code = code::kTrustedTimeInvalidProof;
    f.Stage = stageName(Stage::TrustedTime);
  } else if (net::isCertificateDateError(err)) {
    f.Code = code::kCertificateDateInvalid;
    f.Stage = "control_tls";
    f.probeCategory = "certificate_date_invalid";
  } else {
    f.Code = code::kRequestFailed;
    f.probeCategory = probeErrorCategory(err);
    f.probeRetryable = transientProbeError(err);
  }
  return makeFailure(std::move(f), err);
}

Err failureCausedBy(std::string_view code, Err cause, std::string_view stage) {
  Failure f;
  f.Code = code;
  f.Stage = stage;
  return makeFailure(std::move(f), std::move(cause));
}

}  // namespace kv::desktop
