/*
 * Runs one connection at a time as a spawned task and keeps what the UI sees of it under `mu_`.
 * Connect resets the per-connection fields, takes a new session number, spawns connectionTask and
 * waits on the connection's wake event. connectionTask runs an attempt, at times a second one, and
 * hands the final error to endConnection, which settles status, lease and history before it sets
 * the wake and done events. Disconnect, the timers and the failure watchers leave their reason in
 * the shared fields and cancel the connection's context; the task then unwinds and reads that
 * reason.
 */
#include "host/desktop/manager/connection_manager.h"

#include <map>

#include "host/base/failure.h"
#include "host/base/stage.h"
#include "host/desktop/manager/connection_state.h"
#include "host/tunnel/client/renewal.h"

namespace kv::desktop {

namespace asio = boost::asio;

namespace {

// Beyond this many rows onStartupEvent drops the oldest for each new one.
constexpr std::size_t kKeptStartupEvents = kMaxStartupRows;

// For stamps that are kept or shown; elapsed times come from the monotonic `clock().now()`.
// Fractions are cut, so 1.9996 s gives 1999.
std::int64_t unixMillis(WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// An error that carries no Failure matches no code.
bool failureCode(const Err& err, std::string_view code) {
  const Failure* f = findFailure(err);
  return f != nullptr && f->Code == code;
}

}  // namespace

// The constructor is private, so make_shared cannot reach it. The manager must be owned by a
// shared_ptr, because Connect uses weak_from_this and shared_from_this.
std::shared_ptr<ConnectionManager> ConnectionManager::New(ManagerOptions options) {
  return std::shared_ptr<ConnectionManager>(new ConnectionManager(std::move(options)));
}

// The start-up budgets pass through as given, while a re-authorization budget of zero or less
// becomes the default here.
ConnectionManager::ConnectionManager(ManagerOptions options)
    : client_(std::move(options.client)),
      factory_(std::move(options.factory)),
      run_(std::move(options.run)),
      builtinOrigin_(std::move(options.builtinOrigin)),
      budgets_{options.startupBudget, options.startupIdleBudget, options.startupOfflineBudget},
      reauthorizationBudget_(options.reauthorizationBudget > Duration::zero() ? options.reauthorizationBudget
                                                                              : kDefaultReauthorizationBudget),
      executor_(std::move(options.executor)),
      clock_(options.clock ? options.clock : &systemClock()) {}

ConnectionManager::~ConnectionManager() = default;

// ---- locked helpers ----

void ConnectionManager::lifecycleEventLocked(std::string_view event) {
  // Without a journal, events are dropped.
  if (lifecycle_) lifecycle_->Append(event);
}

// A repeated word changes nothing, so two "connected" reports in a row leave one journal row. The
// other status words are assigned to `status_` directly, next to journal events with names of
// their own.
void ConnectionManager::setStatusLocked(std::string_view status) {
  if (status_ == status) return;
  status_ = std::string(status);
  if (status == kStatusConnected || status == kStatusReconnecting) lifecycleEventLocked(status);
}

// Connect raises `session_` for each connection, so a late timer of connection 3 fails this test
// once connection 4 has started.
bool ConnectionManager::currentLocked(const connection& conn) const { return session_ == conn.number; }

// `started_` is not cleared at a connection's end, so the value keeps growing until the next
// Connect.
Duration ConnectionManager::sinceStartLocked() const {
  return started_ ? clock().now() - *started_ : Duration::zero();
}

// Copies the state as it stands now into the history row, so callers set whatever the row should
// show, such as the timeout reason, before they call. The flag at the end keeps endConnection from
// adding a second row for the same failure.
void ConnectionManager::recordFailureLocked(const Err& err) {
  FailureContext c;
  c.lastStage = lastStage_;
  if (started_) c.sinceStart = clock().now() - *started_;
  c.progressElapsedMs = progress_.ElapsedMS;
  c.progressTimings = progress_.Timings;
  c.startupEvents = startupEvents_;
  c.trustedTime = client_->trustedTime();
  c.startupTimeoutReason = startupTimeoutReason_;
  c.records = records_;
  c.nowUnixMs = unixMillis(clock().wallNow());
  failures_.append(makeConnectionFailure(err, c));
  failureRecorded_ = true;
}

// The reason is set before the failure is recorded, so the row carries it. `lastError_` is set
// before the cancel, because the cancelled attempt takes its error from there.
void ConnectionManager::startupTimeoutLocked(connection& conn, std::string reason) {
  startupTimeoutReason_ = std::move(reason);
  lastError_ = std::string(code::kConnectionFailed);
  status_ = std::string(kStatusDisconnecting);
  recordFailureLocked(Err::make(errDeadlineExceeded));
  lifecycleEventLocked("startup_timeout");
  conn.ctx.cancel();
}

// On true the connection's context is already cancelled and the failure recorded, so callers drop
// the update they were about to make. After the first "wss" the budget no longer applies.
bool ConnectionManager::startupSpentLocked(connection& conn, std::string_view stage) {
  if (conn.connectedOnce) return false;
  auto reason = conn.startup->report(stage);
  if (!reason) return false;
  startupTimeoutLocked(conn, std::move(*reason));
  return true;
}

// ---- timers and watchers ----

void ConnectionManager::startupTimerFired(const std::shared_ptr<connection>& conn, std::string reason) {
  // The timer may have fired just before it was stopped and then waited for `mu_`, so everything
  // is checked again under the lock.
  std::lock_guard lock(mu_);
  if (!currentLocked(*conn) || conn->connectedOnce || conn->ctx.ctx.done()) return;
  startupTimeoutLocked(*conn, std::move(reason));
}

// Adds no history row itself: endConnection does that at the end, unless a tunnel error was
// recorded since the re-authorization began.
void ConnectionManager::reauthorizationTimerFired(const std::shared_ptr<connection>& conn) {
  std::lock_guard lock(mu_);
  if (!currentLocked(*conn) || conn->ctx.ctx.done() || conn->reauthReachedWss) return;
  lastError_ = std::string(code::kConnectionFailed);
  conn->ctx.cancel();
}

// Tests the attempt's context and not just the number, because both attempts of a connection share
// one number and a finished attempt must not stop its successor.
void ConnectionManager::failRouteRefresh(const Context& attemptCtx, std::uint64_t number, const CancelFn& cancel) {
  std::lock_guard lock(mu_);
  if (session_ != number || attemptCtx.done()) return;
  lastError_ = std::string(code::kNetworkConfigurationFailed);
  cancel();
}

// Does not test the context, since clean-up normally runs after it was cancelled; `attemptEnded`
// marks the end instead. The status already reads "disconnected" while `cancel_` stays set, so
// Active() remains true and Connect answers busy until the clean-up really returns. Only the first
// timeout counts, as `cleanupPending_` blocks the rest.
void ConnectionManager::noteCleanupTimeout(std::uint64_t number, const std::shared_ptr<std::atomic<bool>>& attemptEnded,
                                           std::string_view phase, const CancelFn& cancel) {
  std::lock_guard lock(mu_);
  if (session_ != number || attemptEnded->load() || !cancel_ || cleanupPending_) return;
  cleanupPhase_ = std::string(phase);
  cleanupPending_ = true;
  recordFailureLocked(Err::make(tunnel::errCleanupPending));
  lastError_ = std::string(code::kNetworkRecoveryRequired);
  status_ = std::string(kStatusDisconnected);
  lifecycleEventLocked("recovery_cleanup_timeout");
  cancel();
}

// ---- Connect, the connection task, Disconnect ----

asio::awaitable<Err> ConnectionManager::Connect(Context ctx) {
  auto conn = std::make_shared<connection>();
  // Waits without holding `mu_`; if the wait fails, nothing has been changed yet.
  if (Err e = co_await state_.lock(ctx)) co_return e;
  {
    std::lock_guard lock(mu_);
    // A shared_ptr runs its deleter even for a null pointer, so every co_return below releases
    // `state_`. Declared after the guard, it unlocks `state_` just before `mu_`.
    std::shared_ptr<void> unlock(nullptr, [this](void*) { state_.unlock(); });
    // The request may have ended while it waited for the lock.
    if (ctx.done()) co_return ctx.err();
    // `cancel_` stays set until endConnection, so a connection that is still cleaning up also
    // counts as busy.
    if (cancel_) co_return makeFailure(code::kBusy);
    // Taken before any field is reset, so a refusal leaves the last connection's diagnostics as
    // they were.
    auto lease = client_->beginConnectionLease();
    if (!lease) co_return lease.error();
    conn->leaseEnd = std::move(*lease);
    conn->ctx = withCancel(Context());
    conn->done = std::make_shared<Event>();
    cancel_ = conn->ctx.cancel;
    done_ = conn->done;

    status_ = std::string(kStatusConnecting);
    lifecycleEventLocked("connection_start");
    // Must start empty: a non-empty code is read as the reason for a stop by the attempt, by
    // Disconnect and by endConnection. The failure history is kept across connections.
    lastError_.clear();
    cleanupPhase_.clear();
    failureRecorded_ = manualStop_ = cleanupPending_ = false;
    lastStage_ = std::string(stageName(Stage::Access));
    startupTimeoutReason_ = std::string(kStartupReasonNone);
    records_ = {};
    modernSnapshot_ = {};
    modernEvents_.clear();
    startupEvents_.clear();
    progress_ = {std::string(stageName(Stage::Access)), 0, {}};

    // Makes all callbacks of earlier connections stale at once. The first connection is number 1;
    // zero means there has been none.
    conn->number = ++session_;
    started_ = clock().now();
    startedUnixMs_ = unixMillis(clock().wallNow());
    up_ = 0;
    down_ = 0;
    dropped_ = 0;
    // Weak, because the connection owns the timer and a strong capture would make the two keep
    // each other alive.
    std::weak_ptr<ConnectionManager> weakSelf = weak_from_this();
    std::weak_ptr<connection> weakConn = conn;
    conn->startup = std::make_unique<StartupTimer>(clock(), budgets_, [weakSelf, weakConn](std::string reason) {
      auto self = weakSelf.lock();
      auto c = weakConn.lock();
      if (self && c) self->startupTimerFired(c, std::move(reason));
    });
  }
  // The task holds its own reference to the manager, so the manager outlives it.
  spawn(executor_, connectionTask(shared_from_this(), conn));

  // Returns on the first "wss", on the connection's end, or when the request ends.
  co_await conn->wake.wait(ctx);
  std::lock_guard lock(mu_);
  // Readiness is tested before the result, so a connection that came up and ended again before
  // this line still counts as a successful connect.
  if (conn->ready) co_return Err();
  // An end without an error before "wss" is still a failed connect.
  if (conn->result) co_return *conn->result ? *conn->result : makeFailure(code::kConnectionFailed);
  // Reached only when the request ended first. The connection is told to stop, but its end is not
  // awaited here.
  if (currentLocked(*conn) && cancel_) status_ = std::string(kStatusDisconnecting);
  conn->ctx.cancel();
  co_return makeFailure(code::kConnectionFailed);
}

// Loops at most twice, since `reauthorized` is set before the second round. The guard inside the
// loop is released on the break, before the blocks below lock again.
asio::awaitable<void> ConnectionManager::connectionTask(std::shared_ptr<ConnectionManager> self,
                                                        std::shared_ptr<connection> conn) {
  Err err;
  for (;;) {
    err = co_await runAttempt(self, conn);
    std::lock_guard lock(self->mu_);
    // All must hold: the connection was up, this is its first expiry, the attempt had a lease to
    // compare the next one with, nobody stopped it, and the error is the gateway's expiry.
    const bool reauthorize = conn->connectedOnce && !conn->reauthorized && !conn->previousAttemptId.empty() &&
                             !conn->ctx.ctx.done() && is(err, tunnel::errGatewayAuthorizationExpired);
    if (!reauthorize) break;
    // The expiry is a failure of its own; the connection's final error is recorded as well.
    self->recordFailureLocked(err);
    self->failureRecorded_ = false;
    conn->reauthorized = true;
    conn->reauthorizing = true;
    conn->reauthReachedWss = false;
    // With the 45 s default, a restart at 100 s must reach "wss" before 145 s. readyContext and
    // onMode compare this deadline themselves, so a late timer grants no extra time.
    conn->reauthDeadline = self->clock().now() + self->reauthorizationBudget_;
    self->status_ = std::string(kStatusReconnecting);
    self->lastError_.clear();
    self->lastStage_ = std::string(stageName(Stage::Access));
    self->lifecycleEventLocked("reconnecting");
    std::weak_ptr<ConnectionManager> weakSelf = self;
    std::weak_ptr<connection> weakConn = conn;
    conn->reauthTimer = self->clock().schedule(conn->reauthDeadline, [weakSelf, weakConn] {
      auto s = weakSelf.lock();
      auto c = weakConn.lock();
      if (s && c) s->reauthorizationTimerFired(c);
    });
  }
  {
    // In a block of its own, because endConnection locks `mu_` itself and the mutex is not
    // recursive.
    std::lock_guard lock(self->mu_);
    if (conn->reauthTimer) self->clock().cancel(*conn->reauthTimer);
    conn->reauthTimer.reset();
  }
  self->endConnection(*conn, std::move(err));
  conn->startup->stop();
}

// Read before the cancel, `wasEnded` tells a stopped connection from one that ended by itself. The
// cancel makes late timers and callbacks see a finished context.
void ConnectionManager::endConnection(connection& conn, Err err) {
  const bool wasEnded = conn.ctx.ctx.done();
  conn.ctx.cancel();
  {
    std::lock_guard lock(mu_);
    // A clean-up that overran outranks whatever error the attempt returned, even after a manual
    // stop.
    if (lastError_ == code::kNetworkRecoveryRequired) err = makeFailure(code::kNetworkRecoveryRequired);
    cleanupPending_ = false;
    // A stop the user asked for is no failure, so its error becomes "canceled" and is not
    // recorded. Only the need for network recovery survives it.
    if (manualStop_ && !failureCode(err, code::kNetworkRecoveryRequired)) {
      err = Err::make(errCanceled);
      lastError_.clear();
      startupTimeoutReason_ = std::string(kStartupReasonNone);
    }
    if (conn.leaseEnd) conn.leaseEnd();
    // From here Active() follows the status alone and a new Connect may be accepted.
    cancel_.reset();
    const bool cancelled = is(err, errCanceled);
    if (wasEnded || cancelled) lifecycleEventLocked("task_cancelled");
    lifecycleEventLocked("connection_ended");
    status_ = std::string(kStatusDisconnected);
    if (err && !cancelled) {
      // Skipped when the failure already has its row, for example after a start-up timeout.
      if (!failureRecorded_) recordFailureLocked(err);
      if (const Failure* f = findFailure(err)) {
        lastError_ = f->Code;
        // An unknown stage name leaves the last stage reported.
        if (knownConnectionStage(f->Stage)) lastStage_ = f->Stage;
      } else {
        lastError_ = std::string(code::kConnectionFailed);
        lastStage_ = std::string(stageName(Stage::Preparing));
      }
    }
    // Stored before the events are set, so a woken Connect finds it.
    conn.result = err;
  }
  conn.wake.set();
  conn.done->set();
}

asio::awaitable<Err> ConnectionManager::Disconnect(Context ctx) {
  std::shared_ptr<Event> done;
  {
    std::lock_guard lock(mu_);
    if (!cancel_) co_return Err();
    // An own reference, since the next Connect replaces `done_`.
    done = done_;
    lifecycleEventLocked("disconnect_requested");
    // Set only while no failure is named, so a stop pressed after a failure does not hide it.
    if (lastError_.empty()) manualStop_ = true;
    status_ = std::string(kStatusDisconnecting);
    (*cancel_)();
  }
  // Waits without `mu_`, which endConnection needs to finish.
  auto waitEnded = co_await done->wait(ctx);
  if (waitEnded) co_return makeFailure(code::kNetworkRecoveryRequired);
  std::lock_guard lock(mu_);
  if (lastError_ == code::kNetworkRecoveryRequired) co_return makeFailure(code::kNetworkRecoveryRequired);
  co_return Err();
}

// Bounded by a context of its own; if the limit passes, the connection is still unwinding and the
// caller goes on.
asio::awaitable<void> ConnectionManager::Close() {
  WithCancel limit = withTimeout(Context(), clock(), kManagerCloseLimit);
  (void)co_await Disconnect(limit.ctx);
  limit.cancel();
}

// ---- reads ----

bool ConnectionManager::Active() const {
  // `cancel_` counts by itself, because after a clean-up timeout the status reads "disconnected"
  // while the task still runs.
  std::lock_guard lock(mu_);
  return cancel_.has_value() || status_ == kStatusConnecting || status_ == kStatusConnected ||
         status_ == kStatusReconnecting || status_ == kStatusDisconnecting;
}

std::string ConnectionManager::Status() const {
  std::lock_guard lock(mu_);
  return status_;
}

Json ConnectionManager::Traffic() const {
  std::lock_guard lock(mu_);
  if (session_ == 0) return nullptr;
  Json t = Json::object();
  t["session"] = std::to_string(session_);
  // Seconds with a fraction: 1500 ms gives 1.5.
  t["time"] = std::chrono::duration<double>(sinceStartLocked()).count();
  t["uploaded"] = up_.load();
  t["downloaded"] = down_.load();
  t["droppedPackets"] = dropped_.load();
  return t;
}

Json ConnectionManager::Diagnostics() const {
  Json m = Json::object();  // keys in byte order
  // Held to the end, so all values belong to one moment. The client is called under it, which
  // relies on the client not calling back.
  std::lock_guard lock(mu_);
  m["connectionGeneration"] = session_;
  Json trusted = Json::object();
  for (const auto& [k, v] : client_->trustedTime()) trusted[k] = v;
  m["trustedTime"] = std::move(trusted);
  m["platform"] = "windows";
  m["status"] = status_;
  m["errorCode"] = lastError_;
  m["stage"] = shownStage(lastStage_, startupEvents_);
  // Both flags are needed; either one alone still shows as "wss".
  const bool quic = modernSnapshot_.Active[3] && modernSnapshot_.Active[4];
  m["transport"] = quic ? "wss+quic" : "wss";
  m["uploaded"] = up_.load();
  m["downloaded"] = down_.load();
  m["droppedPackets"] = dropped_.load();
  // A copy, so the rows added here do not reach `progress_`.
  StageTimings timings = progress_.Timings;
  addStartupTimings(timings, startupEvents_);
  Json phases = Json::object();
  for (const auto& [k, v] : timings) phases[k] = v;
  m["phaseTimingsMs"] = std::move(phases);
  m["attemptElapsedMs"] = progress_.ElapsedMS;
  m["recordState"] = Json(tunnel::toJson(records_));
  m["startupTimeoutReason"] = startupTimeoutReason_;
  m["recentFailures"] = Json(failures_.toJson());
  m["cleanupPhase"] = cleanupPhase_;
  m["cleanupPendingActualReturn"] = cleanupPending_;
  // Routes of other programs that would have taken traffic past the tunnel, and which the session
  // answers with routes of its own.
  Json overridden = Json::array();
  // Empty once the session is gone or when it does not offer this interface.
  if (auto net = network_.lock()) {
    if (auto* source = dynamic_cast<routeOverrideSource*>(net.get())) {
      for (const auto& r : source->OverriddenRoutes()) {
        overridden.push_back(Json{{"index", r.index}, {"nextHop", r.nextHop}, {"prefix", r.prefix}});
      }
    }
  }
  m["overriddenRoutes"] = std::move(overridden);
  Json events = Json::array();
  for (const auto& e : startupEvents_) events.push_back(Json(startup::toJson(e)));
  m["startupEvents"] = std::move(events);
  m["leaseResponseFailures"] = Json(client_->leaseResponseFailures());
  m["sessionTransport"] = Json(tunnel::toJson(modernSnapshot_));
  Json sessionEvents = Json::array();
  for (const auto& e : modernEvents_) sessionEvents.push_back(Json(tunnel::toJson(e)));
  m["sessionEvents"] = std::move(sessionEvents);
  if (lifecycle_) {
    const Json journal = Json(LifecycleJournal::Diagnostics(lifecycle_.get()));
    // Merged at the top level after everything else, so a journal key of the same name would
    // replace the value above.
    for (const auto& [k, v] : journal.items()) m[k] = v;
  }
  return m;
}

asio::awaitable<Err> ConnectionManager::LockState(const Context& ctx) { co_return co_await state_.lock(ctx); }

void ConnectionManager::UnlockState() { state_.unlock(); }

// Takes `mu_` itself, unlike the other methods with this suffix, so it must not be called with
// `mu_` held.
bool ConnectionManager::SessionExistsLocked() const {
  std::lock_guard lock(mu_);
  return cancel_.has_value();
}

void ConnectionManager::RestoreFailureHistory(std::string_view data) {
  // An oversized file is dropped whole before it is parsed, and the parsing runs outside the lock.
  if (data.size() > kMaxFailureHistoryFile) return;
  const std::int64_t now = unixMillis(clock().wallNow());
  auto rows = restoreFailureRows(data, now);
  if (!rows) return;
  std::lock_guard lock(mu_);
  failures_.adopt(std::move(*rows));
}

void ConnectionManager::SetLifecycleJournal(std::shared_ptr<LifecycleJournal> journal) {
  std::lock_guard lock(mu_);
  lifecycle_ = std::move(journal);
}

// The start-up trace, the multipath reports and the record keys, as the tunnel reports them.
void ConnectionManager::onStartupEvent(const connection& conn, const attempt& a, startup::ClientStartupEvent event) {
  std::lock_guard lock(mu_);
  // Tests the attempt's end and not its context, so rows reported while a cancelled attempt cleans
  // up are still kept.
  if (a.ended->load() || !currentLocked(conn) || !validStartupEvent(event)) return;
  // A new primary handshake starts the trace afresh.
  if (event.Phase == "primary_handshake" && event.State == "begin") startupEvents_.clear();
  // The time the event came with is replaced by microseconds since the connection's start, so 1.5
  // ms becomes 1500 and rows of both attempts share one scale.
  event.AtUS = std::chrono::duration_cast<std::chrono::microseconds>(sinceStartLocked()).count();
  startupEvents_.push_back(std::move(event));
  if (startupEvents_.size() > kKeptStartupEvents) startupEvents_.erase(startupEvents_.begin());
  const auto& row = startupEvents_.back();
  // A failed row can arrive after its failure was recorded, so it is offered to the history as a
  // late addition.
  if (row.State == "failed" && !failures_.empty()) failures_.completeWithLateRow(row, startupEvents_, startedUnixMs_);
}

}  // namespace kv::desktop
