#include "host/desktop/manager/startup_retry.h"

#include <initializer_list>
#include <system_error>

#include "host/base/failure.h"
#include "host/net/errors.h"
#include "host/transport/stream.h"

namespace kv::desktop {
namespace {

// The system codes Windows gives its socket errors; on Linux no errno comes near them.
bool windowsSocketNumber(std::error_code ec) {
  return ec.category() == std::system_category() && ec.value() >= 10'000 && ec.value() < 12'000;
}

bool holdsWindowsSocketError(const Err& err, std::initializer_list<int> numbers) {
  for (Err e = err; e; e = e.cause()) {
    const std::error_code ec = e.code();
    if (!ec || !windowsSocketNumber(ec)) continue;
    for (int n : numbers) {
      if (ec.value() == n) return true;
    }
  }
  return false;
}

bool holdsPortableCondition(const Err& err, std::initializer_list<std::errc> conditions) {
  for (Err e = err; e; e = e.cause()) {
    const std::error_code ec = e.code();
    if (!ec || windowsSocketNumber(ec)) continue;
    const std::error_condition cond = ec.default_error_condition();
    for (std::errc c : conditions) {
      if (cond == std::make_error_condition(c)) return true;
    }
  }
  return false;
}

// A peer that refused our certificate checks, or did not speak TLS at all, will not change its
// mind on the next attempt.
bool permanentTlsError(const Err& err) {
  return net::findCertificateError(err) != nullptr || is(err, net::errTlsRecordHeader);
}

}  // namespace

bool retryConnectionError(const Err& err, bool allowReset) {
  if (!err) return false;
  if (is(err, errCanceled)) return false;
  // A failure is the service's own verdict; it wins over any timeout it wraps.
  if (findFailure(err) != nullptr || permanentTlsError(err)) return false;
  // The network layer turns its libraries' end-of-stream codes into these two identities.
  if (is(err, errDeadlineExceeded) || is(err, errEOF)) return true;
  if (is(err, errUnexpectedEOF)) return true;
  if (net::isTimeout(err) || is(err, transport::errTimeout)) return true;
  if (allowReset && holdsWindowsSocketError(err, {kWsaConnReset})) return true;
  return holdsPortableCondition(err, {std::errc::connection_reset, std::errc::connection_refused,
                                      std::errc::connection_aborted, std::errc::network_down,
                                      std::errc::network_unreachable, std::errc::host_unreachable,
                                      std::errc::timed_out});
}

bool explicitOffline(const Err& err) {
  return holdsPortableCondition(err, {std::errc::network_down, std::errc::network_unreachable,
                                      std::errc::host_unreachable}) ||
         holdsWindowsSocketError(err, {kWsaNetDown, kWsaNetUnreach, kWsaHostUnreach});
}

}  // namespace kv::desktop
