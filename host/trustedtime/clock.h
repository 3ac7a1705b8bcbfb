#pragma once
// The trusted clock: the service time last verified from a signed proof, advanced by the
// continuous clock (which keeps counting while the machine sleeps). Certificate checks and the
// expiry of registrations and leases read it instead of the device clock. It refuses to
// extrapolate for long, notices when the device's wall clock and the continuous clock disagree,
// rejects stale and rolled-back proofs, and says plainly when it has no trusted time.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/base/clock.h"
#include "host/base/context.h"
#include "host/base/result.h"
#include "host/base/sync.h"
#include "host/net/dial.h"
#include "host/trustedtime/time_routes.h"

namespace kv::trustedtime {

inline constexpr Duration kFreshFor = std::chrono::seconds(900);
inline constexpr Duration kMaxDrift = std::chrono::seconds(15);  // wall against continuous clock
inline constexpr Duration kRetryWait = std::chrono::seconds(30);
inline constexpr Duration kDeviceLocalWindow = std::chrono::seconds(30);
inline constexpr Duration kRoundLimit = std::chrono::seconds(6);
inline constexpr std::int64_t kRollbackToleranceMs = 6'000;
inline constexpr Duration kStartupRetryWait = std::chrono::milliseconds(250);

using TextMap = std::map<std::string, std::string>;

struct ClockOptions {
  std::vector<std::uint8_t> publicKey;  // PKIX DER of the P-256 time-proof key
  std::string label;                    // the time-proof context label
  std::string controlOrigin;            // the built-in control server origin, "https://" + host
  std::vector<std::string> routes;      // time-route URLs in route order (TimeRoutes)
  // Monotonic timers, the device's wall clock and the continuous clock; null: systemClock().
  kv::Clock* clock = nullptr;
  // Plain TCP dialing of the time routes, and of DialTLS when its caller gives none: the
  // bootstrap dialer in the host. Null: net::tcpDialer().
  net::DialFn dial;
  // Carries the time requests instead of a fetch's own transport (tests); null in the host.
  std::shared_ptr<net::RoundTripper> transport;
};

// One route's latest and first outcome since the records were last cleared.
struct routeDiagnostic {
  int Status = 0;
  int Attempts = 0;
  std::int64_t MS = 0;
  std::string Category;
  std::string FirstCategory;
  int FirstStatus = 0;
};

class Clock : public std::enable_shared_from_this<Clock> {
 public:
  // Fails with "invalid trusted time anchor" or "invalid trusted time key" for a bad key.
  static Result<std::shared_ptr<Clock>> New(ClockOptions options);

  // The upper end of the trusted interval when fresh; 1970-01-01T00:00:00Z once trusted time has
  // lapsed outside a device-local window; the device clock before any proof and inside the window.
  WallTime Now() const;

  struct Bounds {
    WallTime earliest;
    WallTime latest;
    bool fresh = false;
  };
  Bounds bounds() const;
  bool fresh() const;

  // One fetch-and-verify round. `force` fetches even when fresh and skips the retry wait; `keep`
  // keeps the route records and also skips the retry wait.
  boost::asio::awaitable<Err> syncRound(const Context& ctx, bool force, bool keep);
  // Fresh, or the device-local window open, or an error.
  boost::asio::awaitable<Err> PrepareValidation(const Context& ctx);
  // PrepareValidation for the built-in control server origin (trailing "/" ignored); any other
  // origin needs no trusted time.
  boost::asio::awaitable<Err> Prepare(const Context& ctx, std::string origin);
  // At connection start: up to two rounds 250 ms apart, then the device clock for 30 s when the
  // service could not be reached. Every step shows in Diagnostics.
  boost::asio::awaitable<Err> PrepareStartup(const Context& ctx);
  // A flat map of texts: freshness, validation source, start-up state and the route records.
  TextMap Diagnostics() const;

  const std::string& controlOrigin() const { return options_.controlOrigin; }
  const net::DialFn& dial() const { return options_.dial; }
  kv::Clock& deviceClock() const { return clock_; }

  explicit Clock(ClockOptions options, ProofKey key);  // use New

 private:
  bool freshLocked(Duration continuous, WallTime wall) const;
  bool windowOpenLocked(Duration continuous) const;
  boost::asio::awaitable<Err> localFallback(const Context& ctx, Err err);
  void record(std::uint64_t round, int index, int status, Duration took, const Err& err);
  void writeStartup(std::uint64_t id, Duration start, const char* state, int attempt);

  const ClockOptions options_;
  const ProofContext proof_;
  kv::Clock& clock_;
  Channel<bool> gate_{1};  // one fetching round at a time; taken before mu_, never while holding it

  mutable std::mutex mu_;
  std::optional<Duration> fallbackUntil_;  // continuous clock; the device-local window
  Err lastFailure_;
  bool valid_ = false;
  Duration uncertainty_{0};
  std::optional<Duration> stamp_;  // continuous clock when the accepted proof arrived
  WallTime wallStamp_{};
  std::int64_t serverMillis_ = 0;  // the accepted proof's time
  bool ever_ = false;
  std::optional<Duration> retry_;  // continuous clock; unforced rounds before it do not fetch
  TextMap startup_;
  std::array<routeDiagnostic, kMaxRoutes> routes_{};
  std::uint64_t round_ = 0;
  std::uint64_t startupID_ = 0;
};

// Whether trying again may help: a timeout, a network failure or an unavailable service, but not
// an invalid proof, a rejection or a cancellation.
bool temporary(const Err& err);

// The process's clock, made once at start by the program's entry; Now reads it (the device clock
// until one is installed).
void SetProcessClock(std::shared_ptr<Clock> clock);
std::shared_ptr<Clock> ProcessClock();
WallTime Now();

// The trusted-time entries of a diagnostics map read back from disk: known keys with known values
// and bounded numbers only; none when nothing is left.
std::optional<TextMap> SanitizeDiagnostics(const TextMap& in);

}  // namespace kv::trustedtime
