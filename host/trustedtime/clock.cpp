/*
 * Keeps the time of the last accepted signed proof and carries it forward on the continuous clock.
 * syncRound does the fetching: it takes the gate's token, asks the routes for a proof bound to a
 * new nonce, and stores the accepted time with the clock readings taken around its arrival. Now,
 * bounds and fresh test those readings again at each call, so trust lapses without a timer.
 * PrepareValidation and PrepareStartup build on syncRound and hand its temporary failures to
 * localFallback, which opens a short window on the device clock. `mu_` guards the changing state
 * and is not held across a co_await.
 */
#include "host/trustedtime/clock.h"

#include <array>
#include <charconv>

#include "host/base/crypto.h"
#include "host/base/encoding.h"
#include "host/net/errors.h"

namespace asio = boost::asio;

namespace kv::trustedtime {

namespace {

// A wrapped invalid-proof error ("trusted_time_invalid_proof: <what>") that stays recognisable.
Err invalidProof(const char* what) {
  // The cause is wrapped as well as named in the text, because temporary and PrepareStartup
  // recognise it with is(), not by its words.
  return Err::make(std::string(errInvalidProof.text) + ": " + what, Err::make(errInvalidProof));
}

bool networkError(const Err& err) { return net::isNetOpError(err) || as<net::DnsError>(err) != nullptr; }

// Truncates toward zero: 1.9 ms becomes 1.
std::int64_t wholeMillis(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// Returns the gate's token when the round ends, whatever its outcome.
class GateToken {
 public:
  // Takes nothing from the gate itself: build it only after receive has delivered the token.
  explicit GateToken(Channel<bool>& gate) : gate_(gate) {}
  // A destructor cannot suspend, hence the send that does not wait. This round's receive left the
  // one slot empty, so there is room.
  ~GateToken() { gate_.trySend(true); }
  GateToken(const GateToken&) = delete;
  GateToken& operator=(const GateToken&) = delete;

 private:
  Channel<bool>& gate_;
};

std::mutex processMu;
std::shared_ptr<Clock> processClock;

}  // namespace

// The exclusions go first because one error chain can match both groups: a network error that
// wraps a cancellation must not count as temporary.
bool temporary(const Err& err) {
  if (is(err, errInvalidProof) || is(err, errCanceled) || is(err, errHttpRejected)) return false;
  return is(err, errUnavailable) || is(err, errDeadlineExceeded) || networkError(err);
}

// The key is parsed before anything is built, so a bad key yields an error and no clock.
Result<std::shared_ptr<Clock>> Clock::New(ClockOptions options) {
  auto key = ProofKey::parse(options.publicKey);
  if (!key) return key.error();
  return std::make_shared<Clock>(std::move(options), std::move(*key));
}

// The initialisers read `options_`, not the moved-from parameter; this relies on `options_` being
// declared before `proof_` and `clock_`. A clock passed in the options is held by reference and
// must outlive this object.
Clock::Clock(ClockOptions options, ProofKey key)
    : options_(std::move(options)),
      proof_{std::move(key), options_.label, options_.controlOrigin},
      clock_(options_.clock ? *options_.clock : systemClock()) {
  // Puts the single token in the gate. Without it the first round would wait until its context
  // ended.
  gate_.trySend(true);
}

// Call with `mu_` held. Both limits are exclusive: a proof stamped at 100 s is fresh at 999 s and
// no longer at 1000 s.
bool Clock::freshLocked(Duration continuous, WallTime wall) const {
  if (!valid_ || !stamp_) return false;
  const Duration elapsed = continuous - *stamp_;
  if (elapsed < Duration::zero() || elapsed >= kFreshFor) return false;
  // How much further the wall clock moved than the continuous one since the proof. If the wall
  // gained 116 s while 100 s elapsed, the drift is 16 s and trust ends; a wall clock set back by
  // as much fails the same way.
  const Duration drift = std::chrono::duration_cast<Duration>(wall - wallStamp_) - elapsed;
  return drift > -kMaxDrift && drift < kMaxDrift;
}

bool Clock::windowOpenLocked(Duration continuous) const { return fallbackUntil_ && continuous < *fallbackUntil_; }

// Adds the uncertainty because the server may have made the proof at the very start of the round.
// With a proof time of 1,000,000 ms, 5 s elapsed and a 200 ms round, the result is 1,005,200 ms.
WallTime Clock::Now() const {
  std::lock_guard lock(mu_);
  const Duration m = clock_.continuousNow();
  const WallTime wall = clock_.wallNow();
  if (freshLocked(m, wall)) {
    return WallTime(std::chrono::milliseconds(serverMillis_)) + (m - *stamp_) + uncertainty_;
  }
  // Lapsed: every certificate then lies outside its validity, so checks fail rather than trust
  // the device clock.
  if (ever_ && !windowOpenLocked(m)) return WallTime{};
  return wall;
}

// When not fresh, both ends keep their default value, so check `fresh` before using them.
Clock::Bounds Clock::bounds() const {
  std::lock_guard lock(mu_);
  const Duration m = clock_.continuousNow();
  Bounds b;
  if (!freshLocked(m, clock_.wallNow())) return b;
  b.fresh = true;
  b.earliest = WallTime(std::chrono::milliseconds(serverMillis_)) + (m - *stamp_);
  b.latest = b.earliest + uncertainty_;
  return b;
}

bool Clock::fresh() const {
  std::lock_guard lock(mu_);
  return freshLocked(clock_.continuousNow(), clock_.wallNow());
}

// Runs from the fetch's report callback. If a route gives 503 and then 200 in a round that keeps
// the records, Status is 200, FirstStatus stays 503 and Attempts is 2.
void Clock::record(std::uint64_t round, int index, int status, Duration took, const Err& err) {
  std::lock_guard lock(mu_);
  // Late reports of an earlier round would overwrite what the current one found.
  if (round != round_ || index < 0 || index >= static_cast<int>(routes_.size())) return;
  routeDiagnostic& r = routes_[static_cast<std::size_t>(index)];
  ++r.Attempts;
  r.Status = status;
  r.MS = wholeMillis(took);
  r.Category = std::string(category(err));
  if (r.Attempts == 1) {
    r.FirstStatus = status;
    r.FirstCategory = r.Category;
  }
}

asio::awaitable<Err> Clock::syncRound(const Context& ctx, bool force, bool keep) {
  // Declared first and so destroyed last: the gate's token goes back while the clock is still
  // alive.
  auto self = shared_from_this();
  // Read before waiting at the gate, so a forced caller can tell whether another round succeeded
  // meanwhile. If the stamp moved from 100 s to 130 s, that newer proof serves it too.
  std::optional<Duration> stampBefore;
  {
    std::lock_guard lock(mu_);
    stampBefore = stamp_;
  }
  auto token = co_await gate_.receive(ctx);
  if (!token) co_return token.error();
  GateToken release(gate_);
  // The context may have ended during the wait even though the token arrived.
  if (ctx.done()) co_return ctx.err();

  Duration t0;
  std::uint64_t round;
  {
    std::lock_guard lock(mu_);
    t0 = clock_.continuousNow();
    // A round that waited at the gate shares the result of the one before it.
    if (freshLocked(t0, clock_.wallNow()) && (!force || stamp_ != stampBefore)) co_return Err();
    // Within the retry wait, callers get the stored failure without network traffic.
    if (!force && !keep && retry_ && t0 < *retry_) co_return lastFailure_ ? lastFailure_ : Err::make(errUnavailable);
    // Numbered only after the early exits, so a call that does not fetch leaves the running count,
    // and reports tied to it, alone.
    round = ++round_;
    if (!keep) routes_ = {};
  }

  WithCancel roundCtx = withTimeout(ctx, clock_, kRoundLimit);
  std::array<std::uint8_t, 32> raw{};
  if (Err e = crypto::randomBytes(raw)) {
    roundCtx.cancel();
    co_return e;
  }
  const std::string nonce = base64Encode(raw, Base64::UrlRaw);
  // A copy, so the check owns what it reads and does not depend on this clock's lifetime.
  ProofContext proofContext = proof_;
  AuthenticCheck authentic = [proofContext, nonce](std::string_view body) {
    return authenticProof(proofContext, nonce, body);
  };
  // Weak, so a late route report neither keeps the clock alive nor touches one that is gone.
  std::weak_ptr<Clock> weak = self;
  RouteReport report = [weak, round](int index, int status, Duration took, const Err& err) {
    if (auto c = weak.lock()) c->record(round, index, status, took, err);
  };
  FetchSettings settings{&clock_, options_.dial, options_.transport};
  auto body = co_await fetchTimeRoutes(roundCtx.ctx, settings, nonce, options_.routes, authentic, report);
  // Read before the proof is checked, so the time spent verifying does not widen the uncertainty.
  const Duration t1 = clock_.continuousNow();

  Err err;
  Proof proof;
  if (!body) {
    err = body.error();
  } else if (roundCtx.ctx.done()) {
    err = roundCtx.ctx.err();
  } else {
    switch (checkProof(proof_, nonce, *body, &proof)) {
      case ProofCheck::Invalid:
        err = invalidProof("invalid time proof");
        break;
      case ProofCheck::BadSignature:
        err = invalidProof("invalid time signature");
        break;
      case ProofCheck::Authentic:
        // Measured on the continuous clock, which counts sleep: a machine that slept in mid-round
        // is caught here even if the round's timer did not fire. Exactly 6 s still passes.
        if (t1 - t0 < Duration::zero() || t1 - t0 > kRoundLimit) err = invalidProof("stale time proof");
        break;
    }
  }
  // Must be read before cancel(), which would itself end the context and make a normal round look
  // timed out.
  const bool roundEnded = roundCtx.ctx.done();
  const Err roundErr = roundCtx.ctx.err();
  roundCtx.cancel();

  std::lock_guard lock(mu_);
  // A round that ran out of time says nothing about the service: no retry wait starts.
  if (roundEnded) co_return roundErr;
  if (err) {
    // A failure at 200 s holds unforced rounds back until 230 s, unless they keep the records. The
    // device-local window closes too; localFallback may open it again for a temporary error.
    retry_ = t1 + kRetryWait;
    lastFailure_ = err;
    fallbackUntil_.reset();
    co_return err;
  }
  // A new proof may not fall more than 6 s behind the extrapolated time. With 1,000,000 ms
  // accepted at 100 s, a proof arriving at 160 s is expected to say 1,060,000 and is refused below
  // 1,054,000. If the continuous clock went backwards, the elapsed part counts as zero.
  if (ever_) {
    const Duration since = stamp_ && t1 > *stamp_ ? t1 - *stamp_ : Duration::zero();
    const std::int64_t expected = serverMillis_ + wholeMillis(since);
    // Not recorded: a replayed old proof must not start the retry wait or replace the last failure.
    if (proof.unixMillis < expected - kRollbackToleranceMs) co_return invalidProof("trusted time rollback");
  }
  // The whole round trip counts, since the proof's time can belong to any moment between `t0` and
  // `t1`.
  uncertainty_ = t1 - t0;
  valid_ = true;
  serverMillis_ = proof.unixMillis;
  stamp_ = t1;
  wallStamp_ = clock_.wallNow();
  ever_ = true;
  retry_.reset();
  lastFailure_ = Err();
  fallbackUntil_.reset();
  co_return Err();
}

// Returns no error once the window is open, so the caller may go on; otherwise returns the reason
// for refusing.
asio::awaitable<Err> Clock::localFallback(const Context& ctx, Err err) {
  if (ctx.done()) co_return ctx.err();
  if (!temporary(err)) co_return err;
  std::lock_guard lock(mu_);
  // A round that timed out is not recorded, so an earlier invalid proof can still be the last
  // failure. A later timeout must not turn that into permission to use the device clock.
  if (lastFailure_ && !temporary(lastFailure_)) co_return lastFailure_;
  fallbackUntil_ = clock_.continuousNow() + kDeviceLocalWindow;
  co_return Err();
}

asio::awaitable<Err> Clock::PrepareValidation(const Context& ctx) {
  auto self = shared_from_this();
  if (ctx.done()) co_return ctx.err();
  {
    std::lock_guard lock(mu_);
    const Duration m = clock_.continuousNow();
    if (freshLocked(m, clock_.wallNow()) || windowOpenLocked(m)) co_return Err();
  }
  Err e = co_await syncRound(ctx, false, false);
  if (!e) co_return Err();
  co_return co_await localFallback(ctx, e);
}

// The origin is taken by value so its slashes can be stripped. Beyond that the match is exact, and
// another origin succeeds without a round.
asio::awaitable<Err> Clock::Prepare(const Context& ctx, std::string origin) {
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  if (origin != options_.controlOrigin) co_return Err();
  co_return co_await PrepareValidation(ctx);
}

void Clock::writeStartup(std::uint64_t id, Duration start, const char* state, int attempt) {
  std::lock_guard lock(mu_);
  // An older preparation never overwrites a newer one's states.
  if (id != startupID_) return;
  startup_ = {{"trustedTimeStartupState", state},
              {"trustedTimeStartupAttempt", std::to_string(attempt)},
              {"trustedTimeStartupMs", std::to_string(wholeMillis(clock_.continuousNow() - start))}};
}

// Each call takes a new id, which stops an older call still running from writing its states over
// this one's.
asio::awaitable<Err> Clock::PrepareStartup(const Context& ctx) {
  auto self = shared_from_this();
  std::uint64_t id;
  Duration start;
  {
    std::lock_guard lock(mu_);
    id = ++startupID_;
    start = clock_.continuousNow();
  }
  for (int attempt = 1; attempt <= 2; ++attempt) {
    if (ctx.done()) {
      writeStartup(id, start, "cancelled", attempt);
      co_return ctx.err();
    }
    writeStartup(id, start, "synchronizing", attempt);
    const bool second = attempt == 2;
    // The second attempt keeps the records, which also skips the 30 s retry wait the first failure
    // just started; otherwise it would only get that failure back after 250 ms.
    Err e = co_await syncRound(ctx, false, second);
    if (!e) {
      writeStartup(id, start, "verified", attempt);
      co_return Err();
    }
    // Tested before the error's kind, because an ended context can surface as a deadline error and
    // would then look like an unreachable service worth retrying.
    if (ctx.done() || is(e, errCanceled)) {
      writeStartup(id, start, "cancelled", attempt);
      co_return ctx.done() ? ctx.err() : e;
    }
    // Ends start-up with neither a second attempt nor the device-local window.
    if (is(e, errInvalidProof)) {
      writeStartup(id, start, "invalid_proof", attempt);
      co_return e;
    }
    if (!(is(e, errUnavailable) || is(e, errDeadlineExceeded) || networkError(e))) {
      writeStartup(id, start, "unavailable", attempt);
      co_return e;
    }
    if (second) {
      // The service stayed out of reach: connect on the device clock for the short window.
      if (Err refused = co_await localFallback(ctx, e)) co_return refused;
      writeStartup(id, start, "device_local", attempt);
      co_return Err();
    }
    writeStartup(id, start, "retry_wait", attempt);
    if (Err w = co_await sleepFor(ctx, clock_, kStartupRetryWait)) {
      writeStartup(id, start, "cancelled", attempt);
      co_return ctx.err();
    }
  }
  co_return Err();
}

TextMap Clock::Diagnostics() const {
  std::lock_guard lock(mu_);
  // One reading serves both the freshness and the window test, so the two entries describe the
  // same instant.
  const Duration m = clock_.continuousNow();
  const bool isFresh = freshLocked(m, clock_.wallNow());
  TextMap out = startup_;
  out["trustedTimeFresh"] = isFresh ? "true" : "false";
  out["trustedTimeValidationSource"] = isFresh ? "signed" : windowOpenLocked(m) ? "device_local" : "unavailable";
  for (std::size_t i = 0; i < routes_.size(); ++i) {
    const routeDiagnostic& r = routes_[i];
    const std::string key = "trustedTimeRoute" + std::to_string(i);
    out[key + "HTTP"] = std::to_string(r.Status);
    out[key + "Ms"] = std::to_string(r.MS);
    out[key + "Attempts"] = std::to_string(r.Attempts);
    out[key + "Error"] = r.Attempts == 0 ? "not_attempted" : r.Category;
    out[key + "FirstHTTP"] = std::to_string(r.FirstStatus);
    out[key + "FirstError"] = r.FirstCategory;
  }
  return out;
}

void SetProcessClock(std::shared_ptr<Clock> clock) {
  std::lock_guard lock(processMu);
  processClock = std::move(clock);
}

// Returns a shared owner, so a caller can go on using the clock after another is installed.
std::shared_ptr<Clock> ProcessClock() {
  std::lock_guard lock(processMu);
  return processClock;
}

WallTime Now() {
  auto c = ProcessClock();
  return c ? c->Now() : systemClock().wallNow();
}

namespace {

// A decimal integer as peers' decoders write and read it: an optional sign and digits.
std::optional<std::int64_t> parseDecimal(std::string_view s) {
  // std::from_chars takes a leading "-" but not "+", so the plus is removed here. "+5" gives 5,
  // while "+-5" and "++5" are refused.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  if (s.empty() || s.front() == '+') return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be used and fit 64 bits: "12a" and overflowing numbers fail.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Both ends are inclusive; text that is not a number is outside every range.
bool within(std::string_view value, std::int64_t lo, std::int64_t hi) {
  auto v = parseDecimal(value);
  return v && *v >= lo && *v <= hi;
}

bool oneOf(std::string_view value, std::initializer_list<std::string_view> allowed) {
  for (auto a : allowed) {
    if (value == a) return true;
  }
  return false;
}

constexpr std::size_t kMaxSanitizedValue = 64;  // bytes

// Accepts by exact key and value, so an entry that Diagnostics newly writes is dropped until it is
// added here.
bool validEntry(std::string_view key, std::string_view value) {
  if (value.size() > kMaxSanitizedValue) return false;
  if (key == "trustedTimeValidationSource") return oneOf(value, {"signed", "device_local", "unavailable"});
  if (key == "trustedTimeFresh") return oneOf(value, {"true", "false"});
  if (key == "trustedTimeStartupState") {
    return oneOf(value, {"cached", "verified", "cancelled", "retry_wait", "unavailable", "device_local",
                         "invalid_proof", "synchronizing"});
  }
  if (key == "trustedTimeStartupAttempt") return within(value, 0, 2);
  if (key == "trustedTimeStartupMs") return within(value, 0, 25'000);
  constexpr std::string_view kRoute = "trustedTimeRoute";
  // The length test comes first so that a digit's place exists to be read. "trustedTimeRoute2Ms"
  // gives the field "Ms"; "trustedTimeRoute12Ms" gives "2Ms", which matches no field.
  if (key.size() > kRoute.size() && key.substr(0, kRoute.size()) == kRoute && key[kRoute.size()] >= '0' &&
      key[kRoute.size()] <= '3') {
    const std::string_view field = key.substr(kRoute.size() + 1);
    if (field == "Error" || field == "FirstError") {
      return oneOf(value, {"none", "timeout", "cancelled", "invalid_proof", "not_attempted", "network_or_tls_error"});
    }
    if (field == "HTTP" || field == "FirstHTTP") return within(value, 0, 599);
    if (field == "Ms") return within(value, 0, 6'000);
    if (field == "Attempts") return within(value, 0, 100);
  }
  return false;
}

}  // namespace

// A bad entry is dropped alone and the rest survive.
std::optional<TextMap> SanitizeDiagnostics(const TextMap& in) {
  TextMap out;
  for (const auto& [key, value] : in) {
    if (validEntry(key, value)) out.emplace(key, value);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace kv::trustedtime
