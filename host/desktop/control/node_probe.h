#pragma once
// Node probes: how well this device reaches a node's gateway before it connects, measured with
// one cold and three warm HTTPS readiness requests. A probe must never compete with a
// connection: the four probe slots are refused while one is being set up, and a beginning
// connection cancels the probes that run.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "host/base/clock.h"
#include "host/base/context.h"
#include "host/base/json.h"
#include "host/base/result.h"
#include "host/base/sync.h"

namespace kv::desktop {

inline constexpr std::size_t kProbeSlots = 4;
inline constexpr Duration kProbeLimit = std::chrono::seconds(8);
inline constexpr Duration kProbeDialLimit = std::chrono::seconds(6);
inline constexpr Duration kProbeTlsLimit = std::chrono::seconds(6);
inline constexpr int kProbeRequests = 4;  // one cold, then three warm samples
inline constexpr std::size_t kProbeHistory = 20;

// One of the four probe slots, released when it goes out of scope.
class ProbeSlot {
 public:
  ProbeSlot(Context ctx, std::function<void()> release) : ctx_(std::move(ctx)), release_(std::move(release)) {}
  ProbeSlot(ProbeSlot&& other) noexcept : ctx_(other.ctx_), release_(std::exchange(other.release_, nullptr)) {}
  ProbeSlot& operator=(ProbeSlot&&) = delete;
  ~ProbeSlot() {
    if (release_) release_();
  }
  // Ends with the caller's context, and when a connection begins.
  const Context& ctx() const { return ctx_; }

 private:
  Context ctx_;
  std::function<void()> release_;
};

// The probe slots and the mark of a connection being set up.
class ProbePriority {
 public:
  // A slot; "busy" while a connection is being set up, or when four probes run and `wait` is
  // false. With `wait` a full set of slots is waited out within `ctx` (a connection beginning
  // meanwhile still refuses).
  boost::asio::awaitable<Result<ProbeSlot>> start(const Context& ctx, bool wait);
  // Marks a connection as being set up and cancels every running probe; "busy" when one already
  // is. The returned function ends the mark, once; a later mark is not ended by it.
  Result<std::function<void()>> beginConnectionLease();

  std::size_t running() const;
  // Probes waiting for a slot (preparation workers).
  std::size_t waiting() const;

 private:
  mutable std::mutex mu_;
  bool connecting_ = false;
  std::size_t waiting_ = 0;
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, CancelFn> running_;
  detail::WaiterList waiters_;
};

// Where a probe stands ("catalog", "node_status", "http", "dns", "tcp", "tls", "http_body") and
// when it last obtained a connection. Shared by the probe's request and dial tasks.
class ProbeTrace {
 public:
  using Observer = std::function<void(const std::string& stage)>;
  ProbeTrace() = default;
  // `observer` hears every stage set, outside the trace's lock.
  explicit ProbeTrace(Observer observer) : observer_(std::move(observer)) {}
  void set(std::string stage);
  void acquired(MonoTime at);
  std::string get() const;
  // The cold request's split: (set-up without name resolution, time from connection to answer),
  // or (0, whole time) when no connection was obtained between t0 and t1.
  std::pair<std::int64_t, std::int64_t> timings(MonoTime t0, MonoTime t1, std::int64_t dnsMs) const;

 private:
  Observer observer_;
  mutable std::mutex mu_;
  std::string stage_ = "catalog";
  std::optional<MonoTime> acquired_;
};

// The last 20 measurements, reduced to the keys support needs.
class ProbeHistory {
 public:
  void remember(const Json& record);
  Json list() const;  // oldest first

 private:
  mutable std::mutex mu_;
  std::deque<Json> records_;
};

}  // namespace kv::desktop
