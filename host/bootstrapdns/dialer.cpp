#include "host/bootstrapdns/dialer.h"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <deque>
#include <map>
#include <set>

#include "host/base/sync.h"
#include "host/net/dial.h"

namespace asio = boost::asio;

namespace kv::bootstrapdns {

const ErrTag errTcpUnavailable{"gateway TCP unavailable"};

namespace {

// One report to the race: a resolution (attempt 0) or a connection attempt.
struct Event {
  int attempt = 0;
  std::string family;
  Addresses addresses;
  std::unique_ptr<ByteStream> conn;
  Err err;
};

// Two resolutions and at most four attempts can be outstanding; no task ever waits to report.
constexpr std::size_t kEventRoom = 8;
using Events = Channel<Event>;

struct Candidate {
  IpAddr address;
  std::string family;
};

struct Attempt {
  std::string family;
  CancelFn cancel;
  bool retired = false;  // cancelled to make room for the other family: never wins, error not kept
};

asio::awaitable<void> resolveTask(Context ctx, ResolveFn resolve, std::string host, std::string family,
                                  std::shared_ptr<Events> events) {
  auto r = co_await resolve(ctx, host, family);
  Event ev;
  ev.family = std::move(family);
  if (r) {
    ev.addresses = std::move(*r);
  } else {
    ev.err = r.error();
  }
  events->trySend(std::move(ev));
}

asio::awaitable<void> attemptTask(Context ctx, AddressDialFn dial, IpAddr address, int number,
                                  std::shared_ptr<Events> events) {
  auto r = co_await dial(ctx, address);
  Event ev;
  ev.attempt = number;
  if (r) {
    ev.conn = std::move(*r);
  } else {
    ev.err = r.error();
  }
  events->trySend(std::move(ev));
}

// A family's answer joins the queue: at most four addresses of its own family, none twice, within
// the queue's limit. How many it added.
std::size_t queueAddresses(const Event& ev, std::set<IpAddr>& queued, std::deque<Candidate>& candidates) {
  std::size_t added = 0;
  for (const IpAddr& raw : ev.addresses) {
    if (added == kAddressesPerFamily || queued.size() == kMaxQueuedAddresses) break;
    const IpAddr a = raw.unmap();
    if (!a.valid() || queued.contains(a)) continue;
    if ((ev.family == "ip4" && !a.is4()) || (ev.family == "ip6" && !a.is6())) continue;
    queued.insert(a);
    candidates.push_back({a, ev.family});
    ++added;
  }
  return added;
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<ByteStream>>> DialFamilies(const Context& ctx, Clock& clock, std::string host,
                                                                  std::string family, ResolveFn resolve,
                                                                  AddressDialFn dial) {
  WithCancel race = withTimeout(ctx, clock, kDialRaceLimit);
  std::vector<std::string> families;
  if (family == "ip4" || family == "ip6") {
    families.push_back(family);
  } else {
    families = {"ip4", "ip6"};
  }
  auto ex = co_await asio::this_coro::executor;
  auto events = std::make_shared<Events>(kEventRoom);
  for (const auto& f : families) spawn(ex, resolveTask(race.ctx, resolve, host, f, events));

  std::deque<Candidate> candidates;
  std::set<IpAddr> queued;
  std::map<int, Attempt> running;
  int lastNumber = 0;
  std::size_t outstanding = families.size();
  std::unique_ptr<ByteStream> winner;
  bool done = false;
  Err last;
  const Context background;

  auto familyRunning = [&](const std::string& f) {
    return std::any_of(running.begin(), running.end(), [&](const auto& r) { return r.second.family == f; });
  };

  while (outstanding > 0 || !running.empty() || (!done && !candidates.empty())) {
    if (!done && race.ctx.done()) {
      race.cancel();
      done = true;
    }
    while (!done && running.size() < kMaxRunningAttempts && !candidates.empty()) {
      auto pick = std::find_if(candidates.begin(), candidates.end(),
                               [&](const Candidate& c) { return !familyRunning(c.family); });
      if (pick == candidates.end()) pick = candidates.begin();
      Candidate c = std::move(*pick);
      candidates.erase(pick);
      WithCancel attemptCtx = withCancel(race.ctx);
      const int number = ++lastNumber;
      running[number] = Attempt{c.family, attemptCtx.cancel, false};
      spawn(ex, attemptTask(attemptCtx.ctx, dial, c.address, number, events));
    }
    if (outstanding == 0 && running.empty()) break;

    // Once done, every task has been told to end: wait for their reports unconditionally.
    const Context waitCtx = done ? background : race.ctx;
    auto ev = co_await events->receive(waitCtx);
    if (!ev) {
      race.cancel();
      done = true;
      continue;
    }
    if (ev->attempt > 0) {
      auto it = running.find(ev->attempt);
      const Attempt a = it->second;
      running.erase(it);
      a.cancel();
      if (ev->conn && !ev->err && !done && !a.retired && !race.ctx.done()) {
        winner = std::move(ev->conn);
        race.cancel();
        done = true;
        continue;
      }
      if (ev->conn) ev->conn->close();
      if (!a.retired && ev->err) last = ev->err;
      continue;
    }

    if (!done) {
      const std::size_t added = queueAddresses(*ev, queued, candidates);
      // Both slots held by the other family: the newest gives way, so this family is tried at
      // once instead of after the other's attempts have run their course.
      if (added > 0 && running.size() == kMaxRunningAttempts && !familyRunning(ev->family)) {
        Attempt& newest = running.rbegin()->second;
        newest.retired = true;
        newest.cancel();
      }
    }
    --outstanding;
    if (ev->err) last = ev->err;
  }

  // The race context is cancelled here only after a win; otherwise it ended by its deadline.
  const bool raceEnded = race.ctx.done();
  race.cancel();
  if (ctx.done()) {
    if (winner) winner->close();
    co_return ctx.err();
  }
  if (winner) co_return std::move(winner);
  if (raceEnded) co_return race.ctx.err();
  if (last) co_return last;
  co_return Err::make(errTcpUnavailable);
}

asio::awaitable<Result<std::unique_ptr<ByteStream>>> Resolver::DialContext(const Context& ctx, std::string network,
                                                                           std::string address) {
  auto impl = impl_;
  auto hp = splitHostPort(address);
  if (!hp) co_return hp.error();
  // A service name or an empty port gets its number as the platform's dial would give it; one
  // that has none can never connect, so the race is not run for it.
  auto portNumber = net::lookupPort(hp->port);
  if (!portNumber) co_return portNumber.error();
  std::string family = network == "tcp4" ? "ip4" : network == "tcp6" ? "ip6" : "ip";
  WithCancel outer = withTimeout(ctx, clock(), kDialRaceLimit);
  Resolver* self = this;
  ResolveFn resolve = [self](const Context& c, std::string host, std::string hostNetwork) {
    return self->Resolve(c, std::move(host), std::move(hostNetwork));
  };
  const std::uint16_t port = *portNumber;
  AddressDialFn dial = [port](const Context& c, IpAddr a) { return net::dialTcp(c, a.toString(), port); };
  auto r = co_await DialFamilies(outer.ctx, clock(), hp->host, family, resolve, dial);
  outer.cancel();
  if (!r && ctx.done()) co_return ctx.err();
  co_return r;
}

net::DialFn Resolver::dialer() {
  Resolver* self = this;
  return [self](const Context& ctx, std::string host, std::uint16_t port) {
    return self->DialContext(ctx, "tcp", net::joinHostPort(host, port));
  };
}

}  // namespace kv::bootstrapdns
