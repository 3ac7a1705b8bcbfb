#include "host/net/errors.h"

#include <cerrno>
#include <memory>

namespace kv::net {

const ErrTag errClosed{"use of closed network connection"};
const ErrTag errTlsRecordHeader{"tls: first record does not look like a TLS handshake"};
const ErrTag errHeaderTooLarge{"http: response header too large"};
const ErrTag errBodyTooLarge{"http: response body too large"};
const ErrTag errMessageTooLarge{"websocket: read limit exceeded"};
const ErrTag errWebSocketProtocol{"websocket: protocol error"};
const ErrTag errTlsRenegotiation{"tls: the server asked to renegotiate, which is refused"};

Err makeCertificateError(CertificateError::Reason reason, std::string text) {
  std::string message = "x509: " + text;
  return Err::withDetail(std::make_shared<CertificateError>(reason, std::move(text)), std::move(message));
}

const CertificateError* findCertificateError(const Err& err) noexcept { return as<CertificateError>(err); }

bool isCertificateDateError(const Err& err) noexcept {
  const auto* c = findCertificateError(err);
  return c && c->dateInvalid();
}

Err makeDnsError(std::string name, bool notFound, bool timeout, std::string text) {
  std::string message = "lookup " + name + ": " + text;
  return Err::withDetail(std::make_shared<DnsError>(std::move(name), notFound, timeout), std::move(message));
}

Err makeNetOpError(std::string op, std::string address, std::error_code ec) {
  const bool timeout = ec == std::errc::timed_out;
  std::string message = op;
  if (!address.empty()) message += " " + address;
  message += ": " + ec.message();
  return Err::withDetail(std::make_shared<NetOpError>(std::move(op), std::move(address), timeout), std::move(message),
                         Err::fromCode(ec));
}

Err makeTimeoutError(std::string op, std::string address, std::string text) {
  return Err::withDetail(std::make_shared<NetOpError>(std::move(op), std::move(address), true), std::move(text));
}

bool isTimeout(const Err& err) noexcept {
  if (is(err, errDeadlineExceeded)) return true;
  for (Err e = err; e; e = e.cause()) {
    if (const auto* n = dynamic_cast<const NetOpError*>(e.detail()); n && n->timeout) return true;
    if (const auto* d = dynamic_cast<const DnsError*>(e.detail()); d && d->timeout) return true;
  }
  return false;
}

bool isNetOpError(const Err& err) noexcept { return as<NetOpError>(err) != nullptr; }

}  // namespace kv::net
