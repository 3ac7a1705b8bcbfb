#include "host/desktop/control/node_probe.h"

#include <algorithm>
#include <array>

#include <boost/asio/this_coro.hpp>

#include "host/base/crypto.h"
#include "host/base/encoding.h"
#include "host/base/failure.h"
#include "host/bootstrapdns/dialer.h"
#include "host/desktop/control/client.h"
#include "host/desktop/control/control_http.h"
#include "host/desktop/control/control_replies.h"
#include "host/desktop/control/failure_class.h"
#include "host/net/url.h"
#include "host/trustedtime/tls_dial.h"

namespace kv::desktop {

namespace asio = boost::asio;

namespace {

constexpr std::array<const char*, 12> kHistoryKeys = {
    "nodeId",        "measuredAt", "probeElapsedMs", "reachable", "incomplete", "failureStage",
    "failureCategory", "retryable", "dnsMs",        "setupMs",   "warmupMs",   "coldStartMs"};

std::int64_t millis(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

std::int64_t unixMillis(WallTime t) { return millis(t.time_since_epoch()); }

// A measurement that stopped: why, where, and whether trying again may help.
void markFailed(Json& record, const char* type, const std::string& stage, const std::string& category,
                bool retryable) {
  record["incomplete"] = true;
  record["sampleStage"] = "incomplete";
  if (type) record["failureType"] = type;
  record["failureStage"] = stage;
  record["failureCategory"] = category;
  record["retryable"] = retryable;
}

void markFailed(Json& record, const char* type, const std::string& stage, const Err& err) {
  markFailed(record, type, stage, probeErrorCategory(err), transientProbeError(err));
}

Json memberOr(const OrderedJson& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? Json(nullptr) : Json(*it);
}

// 16 random bytes as 32 hexadecimal digits, new for every readiness request.
Result<std::string> probeToken() {
  std::array<std::uint8_t, 16> bytes{};
  if (Err e = crypto::randomBytes(bytes)) return e.wrap("probe token");
  return hexEncode(bytes);
}

// The probe's dialer: both address families raced over the probe's own name resolution, with the
// time that resolution took kept for the record.
class ProbeDialer : public std::enable_shared_from_this<ProbeDialer> {
 public:
  ProbeDialer(Clock& clock, bootstrapdns::ResolveFn resolve, ProbeTrace& trace)
      : clock_(clock), resolve_(std::move(resolve)), trace_(trace) {}

  // The name-resolution time of the dials so far.
  std::int64_t milliseconds() const {
    std::lock_guard lock(mu_);
    return dnsMs_;
  }

  net::DialFn dialFn() {
    return [self = shared_from_this()](const Context& ctx, std::string host, std::uint16_t port) {
      return dial(self, ctx, std::move(host), port);
    };
  }

 private:
  static asio::awaitable<Result<std::unique_ptr<ByteStream>>> dial(std::shared_ptr<ProbeDialer> self,
                                                                  const Context& ctx, std::string host,
                                                                  std::uint16_t port) {
    WithCancel limited = withTimeout(ctx, self->clock_, kProbeDialLimit);
    auto stamps = std::make_shared<std::map<IpAddr, Duration>>();
    auto longest = std::make_shared<Duration>(Duration::zero());
    auto dialled = std::make_shared<std::map<const ByteStream*, Duration>>();
    auto mu = std::make_shared<std::mutex>();
    bootstrapdns::ResolveFn resolve = [self, stamps, longest, mu](const Context& c, std::string h,
                                                                  std::string network)
        -> asio::awaitable<Result<bootstrapdns::Addresses>> {
      self->trace_.set("dns");
      const MonoTime t = self->clock_.now();
      Result<bootstrapdns::Addresses> r = Err::make("no lookup");
      if (self->resolve_) {
        r = co_await self->resolve_(c, std::move(h), std::move(network));
      } else {
        r = co_await net::lookupIp(c, std::move(h), network);
      }
      const Duration took = self->clock_.now() - t;
      std::lock_guard lock(*mu);
      *longest = std::max(*longest, took);
      if (r) {
        for (const auto& a : *r) (*stamps)[a] = took;
      }
      co_return r;
    };
    bootstrapdns::AddressDialFn connect = [self, port, stamps, dialled, mu](const Context& c, IpAddr address)
        -> asio::awaitable<Result<std::unique_ptr<ByteStream>>> {
      self->trace_.set("tcp");
      auto conn = co_await net::dialTcp(c, address.toString(), port);
      if (conn) {
        std::lock_guard lock(*mu);
        (*dialled)[conn->get()] = (*stamps)[address];
      }
      co_return conn;
    };
    auto conn = co_await bootstrapdns::DialFamilies(limited.ctx, self->clock_, host, "", resolve, connect);
    limited.cancel();
    Duration spent = *longest;
    if (conn) {
      std::lock_guard lock(*mu);
      if (auto it = dialled->find(conn->get()); it != dialled->end()) spent = it->second;
    }
    {
      std::lock_guard lock(self->mu_);
      self->dnsMs_ += millis(spent);
    }
    co_return conn;
  }

  Clock& clock_;
  bootstrapdns::ResolveFn resolve_;
  ProbeTrace& trace_;
  mutable std::mutex mu_;
  std::int64_t dnsMs_ = 0;
};

}  // namespace

asio::awaitable<Result<ProbeSlot>> ProbePriority::start(const Context& ctx, bool wait) {
  std::optional<ProbeSlot> slot;
  Err refused;
  bool counted = false;  // among the waiting; guarded by mu_
  auto done = [&] {
    if (counted) --waiting_;
    counted = false;
    return true;
  };
  Err e = co_await detail::waitUntil(ctx, mu_, waiters_, [&] {
    if (ctx.done()) {
      refused = ctx.err();
      return done();
    }
    if (connecting_ || (!wait && running_.size() >= kProbeSlots)) {
      refused = makeFailure(code::kBusy);
      return done();
    }
    if (running_.size() >= kProbeSlots) {
      if (!counted) ++waiting_;
      counted = true;
      return false;
    }
    done();
    const std::uint64_t generation = ++next_;
    WithCancel child = withCancel(ctx);
    running_[generation] = child.cancel;
    slot.emplace(child.ctx, [this, generation, cancel = child.cancel] {
      cancel();
      std::lock_guard lock(mu_);
      running_.erase(generation);
      waiters_.wakeAll();
    });
    return true;
  });
  if (e) {
    std::lock_guard lock(mu_);
    done();
    co_return e;
  }
  if (refused) co_return refused;
  co_return std::move(*slot);
}

Result<std::function<void()>> ProbePriority::beginConnectionLease() {
  std::vector<CancelFn> cancels;
  std::uint64_t mark = 0;
  {
    std::lock_guard lock(mu_);
    if (connecting_) return makeFailure(code::kBusy);
    connecting_ = true;
    mark = ++next_;
    for (const auto& [generation, cancel] : running_) cancels.push_back(cancel);
    // Preparation workers waiting for a slot learn that none will come.
    waiters_.wakeAll();
  }
  for (const auto& cancel : cancels) cancel();
  auto once = std::make_shared<std::once_flag>();
  return std::function<void()>([this, mark, once] {
    std::call_once(*once, [&] {
      std::lock_guard lock(mu_);
      if (next_ == mark) connecting_ = false;
      waiters_.wakeAll();
    });
  });
}

std::size_t ProbePriority::running() const {
  std::lock_guard lock(mu_);
  return running_.size();
}

std::size_t ProbePriority::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

void ProbeTrace::set(std::string stage) {
  if (observer_) observer_(stage);
  std::lock_guard lock(mu_);
  stage_ = std::move(stage);
}

void ProbeTrace::acquired(MonoTime at) {
  if (observer_) observer_("http");
  std::lock_guard lock(mu_);
  stage_ = "http";
  acquired_ = at;
}

std::string ProbeTrace::get() const {
  std::lock_guard lock(mu_);
  return stage_;
}

std::pair<std::int64_t, std::int64_t> ProbeTrace::timings(MonoTime t0, MonoTime t1, std::int64_t dnsMs) const {
  std::lock_guard lock(mu_);
  if (!acquired_ || *acquired_ < t0 || *acquired_ > t1) return {0, millis(t1 - t0)};
  std::int64_t setup = millis(*acquired_ - t0) - dnsMs;
  if (setup < 1) setup = 0;
  return {setup, millis(t1 - *acquired_)};
}

void ProbeHistory::remember(const Json& record) {
  Json kept = Json::object();
  for (const char* key : kHistoryKeys) {
    if (auto it = record.find(key); it != record.end()) kept[key] = *it;
  }
  std::lock_guard lock(mu_);
  records_.push_back(std::move(kept));
  while (records_.size() > kProbeHistory) records_.pop_front();
}

Json ProbeHistory::list() const {
  std::lock_guard lock(mu_);
  Json out = Json::array();
  for (const auto& r : records_) out.push_back(r);
  return out;
}

asio::awaitable<Result<Json>> Client::probe(Context ctx, std::string id, ProbeProgress progress, bool waitForSlot) {
  if (connectionActive()) co_return makeFailure(code::kBusy);
  auto slot = co_await probes_.start(ctx, waitForSlot);
  if (!slot) co_return slot.error();
  // The 8 s run from the slot: a preparation worker's wait for one is not the probe's time.
  WithCancel limited = withTimeout(slot->ctx(), *clock_, kProbeLimit);
  const Context& pctx = limited.ctx;
  const MonoTime start = clock_->now();
  ProbeTrace trace(OnProbeStage);
  Json record = Json::object();
  record["nodeId"] = id;
  record["reachable"] = false;
  record["incomplete"] = true;
  record["sampleStage"] = "incomplete";
  record["measuredAt"] = unixMillis(clock_->wallNow());

  Result<Json> result = co_await measure(pctx, std::move(id), progress, record, trace);
  if (pctx.done() && is(pctx.err(), errDeadlineExceeded)) {
    // Whatever was measured until the deadline is the answer, marked as cut short.
    Json late = record;
    markFailed(late, "probe_timeout", trace.get(), pctx.err());
    result = std::move(late);
  } else if (pctx.done()) {
    result = pctx.err();
  }
  if (result) {
    (*result)["probeElapsedMs"] = millis(clock_->now() - start);
    history_.remember(*result);
  }
  limited.cancel();
  co_return result;
}

namespace {

// The HTTP client of one probe: TLS 1.2 or later to the gateway's roots, through the probe's own
// dialer, with the hooks that move the trace on; its idle connections go with it.
struct probeClient {
  std::shared_ptr<net::Transport> transport;
  net::Client http;
  std::shared_ptr<net::ClientTrace> hooks = std::make_shared<net::ClientTrace>();

  probeClient(Clock& clock, const std::shared_ptr<ProbeDialer>& dialer, std::shared_ptr<const net::CertPool> roots,
              const std::shared_ptr<trustedtime::Clock>& trustedClock, ProbeTrace& trace)
      : transport(makeTransport(clock, dialer, std::move(roots), trustedClock)), http(transport, options(clock)) {
    hooks->tlsHandshakeStart = [&trace] { trace.set("tls"); };
    hooks->gotConn = [&trace, &clock](bool, Duration) { trace.acquired(clock.now()); };
    // The answer has begun: what is left to go wrong, or to stall, is its body.
    hooks->gotResponseHead = [&trace](int) { trace.set("http_body"); };
  }
  ~probeClient() { transport->closeIdleConnections(); }
  probeClient(const probeClient&) = delete;
  probeClient& operator=(const probeClient&) = delete;

  static std::shared_ptr<net::Transport> makeTransport(Clock& clock, const std::shared_ptr<ProbeDialer>& dialer,
                                                       std::shared_ptr<const net::CertPool> roots,
                                                       const std::shared_ptr<trustedtime::Clock>& trustedClock) {
    net::TransportSettings settings;
    settings.clock = &clock;
    settings.dial = dialer->dialFn();
    settings.tls.minVersion = net::TlsVersion::Tls12;
    settings.tls.roots = std::move(roots);
    settings.tlsHandshakeTimeout = kProbeTlsLimit;
    settings.maxBodyBytes = kMaxReadinessAnswer;
    if (trustedClock) trustedtime::ConfigureTransport(settings, trustedClock);
    return std::make_shared<net::Transport>(std::move(settings));
  }
  static net::ClientOptions options(Clock& clock) {
    net::ClientOptions o;
    o.clock = &clock;
    o.redirect = net::refuseRedirects(errRedirectRejected);
    return o;
  }
};

// Whether a readiness request was answered as the gateway answers it; otherwise the record now
// says how it failed: no answer at all, or an answer whose body did not arrive or is not the echo.
bool readinessAnswered(Json& record, const Result<net::Response>& answer, const std::string& token, ProbeTrace& trace) {
  const bool answered = answer || as<net::BodyReadFailed>(answer.error()) || as<net::BodyTooLarge>(answer.error());
  if (!answered) {
    markFailed(record, "https_probe_failed", trace.get(), answer.error());
    return false;
  }
  trace.set("http_body");
  if (!answer && as<net::BodyReadFailed>(answer.error())) {
    markFailed(record, "invalid_health_response", "http_body", answer.error());
    return false;
  }
  if (!answer || answer->status != 200 || !readinessAnswerValid(answer->body, token)) {
    markFailed(record, "invalid_health_response", "http_body", "invalid_health_response", false);
    return false;
  }
  return true;
}

// Every warm sample is in: the minimum is the latency, beside the median and the spread.
void recordStable(Json& record, std::vector<std::int64_t> samples, Clock& clock) {
  record["sampleStage"] = "stable";
  record["incomplete"] = false;
  const auto [lo, hi] = std::minmax_element(samples.begin(), samples.end());
  record["jitterMs"] = *hi - *lo;
  record["samplesMs"] = samples;
  std::sort(samples.begin(), samples.end());
  record["reachable"] = true;
  record["latencyMs"] = samples.front();
  record["medianLatencyMs"] = samples[samples.size() / 2];
  record["latencyStatistic"] = "minimum";
  record["measurement"] = "warm-https-v1";
  record["measuredAt"] = unixMillis(clock.wallNow());
}

}  // namespace

asio::awaitable<Result<Json>> Client::measure(const Context& ctx, std::string id, const ProbeProgress& progress,
                                              Json& record, ProbeTrace& trace) {
  if (id.empty()) {
    const OrderedJson s = summary();
    if (auto it = s.find("nodeId"); it != s.end() && it->is_string()) id = it->get<std::string>();
  }
  if (!validNodeId(id)) co_return makeFailure(code::kNodeUnavailable);
  record["nodeId"] = id;

  auto nodes = co_await Nodes(ctx);
  if (!nodes) {
    markFailed(record, nullptr, "catalog", nodes.error());
    co_return record;
  }
  auto row = std::find_if(nodes->begin(), nodes->end(), [&](const OrderedJson& r) {
    auto it = r.find("id");
    return it != r.end() && it->is_string() && it->get<std::string>() == id;
  });
  if (row == nodes->end()) co_return makeFailure(code::kNodeUnavailable);

  trace.set("node_status");
  OrderedJson status;
  Decode readStatus = [&status](OrderedJson v) {
    if (!v.is_object()) return Err::make("control reply: node status is not an object");
    status = std::move(v);
    return Err();
  };
  if (Err e = co_await authenticated(ctx, "GET", "/v1/node-status?id=" + queryEscape(id), std::nullopt, readStatus)) {
    markFailed(record, nullptr, "node_status", e);
    co_return record;
  }

  record = Json::object();
  record["nodeId"] = id;
  for (const char* key : {"name", "region", "nameI18n", "regionI18n", "enabled"}) record[key] = memberOr(status, key);
  record["reachable"] = false;
  record["measuredAt"] = unixMillis(clock_->wallNow());
  if (!(record["enabled"].is_boolean() && record["enabled"].get<bool>())) co_return record;

  // The gateway's address comes from the catalog, its trust from the node's connection mode.
  const std::string urlText = row->contains("url") && (*row)["url"].is_string() ? (*row)["url"].get<std::string>() : "";
  auto url = net::parseUrl(urlText);
  if (!url || url->scheme != "wss" || url->host.empty() || urlText.find('#') != std::string::npos) {
    co_return makeFailure(code::kInvalidResponse);
  }
  std::shared_ptr<const net::CertPool> roots = systemRoots_;
  const OrderedJson* mode = status.contains("connectionMode") ? &status["connectionMode"] : nullptr;
  const std::string modeText = mode && mode->is_string() ? mode->get<std::string>() : "";
  if (modeText == "direct") {
    auto r = registration();
    auto pool = r ? innerRootPool(*r) : Result<std::shared_ptr<const net::CertPool>>(Err::make("no registration"));
    if (!pool) co_return makeFailure(code::kInvalidResponse);
    roots = *pool;
  } else if (!modeText.empty() && modeText != "cdn") {
    co_return makeFailure(code::kInvalidResponse);
  }

  auto dialer = std::make_shared<ProbeDialer>(*clock_, resolve_, trace);
  probeClient client(*clock_, dialer, roots, trustedClock_, trace);

  std::vector<std::int64_t> samples;
  for (int i = 0; i < kProbeRequests; ++i) {
    auto token = probeToken();
    if (!token) co_return token.error();
    net::Request req;
    req.url = "https://" + url->authority() + "/ready?probe=" + *token;
    req.headers.add("Cache-Control", "no-cache, no-store");
    req.trace = client.hooks;
    req.maxResponseBodyBytes = kMaxReadinessAnswer;
    trace.set("http");
    const MonoTime t0 = clock_->now();
    auto answer = co_await client.http.send(ctx, std::move(req));
    record["dnsMs"] = dialer->milliseconds();
    if (!readinessAnswered(record, answer, *token, trace)) co_return record;
    const MonoTime t1 = clock_->now();
    const auto [setup, warm] = trace.timings(t0, t1, record["dnsMs"].get<std::int64_t>());
    if (i == 0) {
      record["coldStartMs"] = millis(t1 - t0);
      record["setupMs"] = setup;
      record["warmupMs"] = warm;
      continue;
    }
    samples.push_back(warm);
    record["reachable"] = true;
    record["measurement"] = "warm-https-v1";
    record["sampleCount"] = samples.size();
    record["sampleStage"] = "preliminary";
    record["latencyMs"] = warm;
    record["measuredAt"] = unixMillis(clock_->wallNow());
    if (i == 1 && progress && !ctx.done()) progress(record);
  }
  recordStable(record, std::move(samples), *clock_);
  co_return record;
}

}  // namespace kv::desktop
