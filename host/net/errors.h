#pragma once
// Error values of the network client layer. Callers classify failures by walking the chain:
// certificate problems, DNS answers, timeouts, network operation errors, size limits.

#include <cstddef>
#include <string>
#include <system_error>

#include "host/base/error.h"
#include "host/net/headers.h"

namespace kv::net {

// A certificate that failed verification, during a handshake or in a caller's own chain check.
struct CertificateError final : ErrDetail {
  enum class Reason {
    Expired,           // a certificate's notAfter lies before the time judged by
    NotYetValid,       // a certificate's notBefore lies after it
    UnknownAuthority,  // the chain does not end at a trusted root
    HostnameMismatch,  // the leaf does not name the server
    Invalid,           // any other verification failure (signature, usage, constraints, ...)
  };
  Reason reason = Reason::Invalid;
  std::string text;  // the verifier's own words

  CertificateError(Reason r, std::string t) : reason(r), text(std::move(t)) {}
  bool dateInvalid() const { return reason == Reason::Expired || reason == Reason::NotYetValid; }
};

// "x509: ..." texts with the detail attached.
Err makeCertificateError(CertificateError::Reason reason, std::string text);
const CertificateError* findCertificateError(const Err& err) noexcept;
// True for an expired or not-yet-valid certificate anywhere in the chain.
bool isCertificateDateError(const Err& err) noexcept;

// A failed name lookup.
struct DnsError final : ErrDetail {
  std::string name;
  bool notFound = false;  // the name does not exist (no point in retrying)
  bool timeout = false;   // the resolver gave up or asked to try again
  DnsError(std::string n, bool nf, bool to) : name(std::move(n)), notFound(nf), timeout(to) {}
};
// "lookup <name>: <text>".
Err makeDnsError(std::string name, bool notFound, bool timeout, std::string text);

// A failed socket operation ("dial", "read", "write", "tls handshake"): the kind of error that
// retrying on another route may cure.
struct NetOpError final : ErrDetail {
  std::string op;
  std::string address;   // "host:port" where known
  bool timeout = false;  // the operation ran out of time (a handshake or header limit)
  NetOpError(std::string o, std::string a, bool t) : op(std::move(o)), address(std::move(a)), timeout(t) {}
};
Err makeNetOpError(std::string op, std::string address, std::error_code ec);
// A limit of this layer (handshake, response header) that ran out; reports itself as a timeout.
Err makeTimeoutError(std::string op, std::string address, std::string text);

// True when the chain holds a deadline error or a network error that reports a timeout.
bool isTimeout(const Err& err) noexcept;
// True when the chain holds a network operation error.
bool isNetOpError(const Err& err) noexcept;

// Operations on a stream that was closed locally.
extern const ErrTag errClosed;  // "use of closed network connection"
// The peer answered something that is not TLS (a plain HTTP server, garbage).
extern const ErrTag errTlsRecordHeader;  // "tls: first record does not look like a TLS handshake"
// Response limits of the HTTP client, checked while the bytes arrive.
extern const ErrTag errHeaderTooLarge;  // "http: response header too large"
extern const ErrTag errBodyTooLarge;    // "http: response body too large"
// A WebSocket message over the per-message read limit.
extern const ErrTag errMessageTooLarge;  // "websocket: read limit exceeded"
// A WebSocket frame the peer may not send (RFC 6455): the stream ends, each text says which rule.
extern const ErrTag errWebSocketProtocol;  // "websocket: protocol error"
// A TLS peer that asked to renegotiate: no TLS the host dials renegotiates, the session ends.
extern const ErrTag errTlsRenegotiation;  // "tls: the server asked to renegotiate, which is refused"

// The HTTP status and headers of a response whose body broke the limit, for callers that still
// judge the status (a non-200 answer with a long body is the status's failure, not the size's, and
// a 429 still says how long to wait).
struct BodyTooLarge final : ErrDetail {
  int status = 0;
  std::size_t limit = 0;
  Headers headers;
  BodyTooLarge(int s, std::size_t l, Headers h = {}) : status(s), limit(l), headers(std::move(h)) {}
};

// The HTTP status and headers of a response whose body broke off before its end (a reset
// mid-body, or the request's context ending once the answer had begun), for callers that judge
// the status and may send a repeatable request once more. The error keeps its cause's text.
struct BodyReadFailed final : ErrDetail {
  int status = 0;
  Headers headers;
  explicit BodyReadFailed(int s, Headers h = {}) : status(s), headers(std::move(h)) {}
};

}  // namespace kv::net
