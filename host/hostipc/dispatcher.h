#pragma once
// Dispatcher: runs the UI's requests concurrently in three lanes and answers each one once.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "host/base/clock.h"
#include "host/base/context.h"
#include "host/base/json.h"
#include "host/base/sync.h"
#include "host/hostipc/protocol.h"

namespace kv::hostipc {

// What an operation returns: a value, an error, or both (a value read beside a failure).
struct Outcome {
  OrderedJson value;
  Err error;
};

// (request context, method name, arguments) -> outcome. Arguments are an object or null.
using Handler = std::function<boost::asio::awaitable<Outcome>(Context, std::string, Json)>;
using ReplySender = std::function<void(Response)>;

inline constexpr std::size_t kMaxInFlight = 32;
inline constexpr std::size_t kJobsQueue = 16;
inline constexpr std::size_t kReadsQueue = 4;
inline constexpr std::size_t kUrgentQueue = 1;
inline constexpr int kJobWorkers = 8;
inline constexpr std::chrono::milliseconds kConnectDeadline = std::chrono::seconds(90);
inline constexpr std::chrono::milliseconds kRequestDeadline = std::chrono::seconds(35);

// Status reads and "disconnect" have workers of their own, so that they never wait behind slow
// operations. The lane of each method comes from the UI method table, which the host entry reads
// for the dispatcher; a method it does not know (or, without a lane function, every method) runs
// with the jobs.
enum class Lane { Jobs, Reads, Urgent };
using LaneOf = std::function<Lane(std::string_view method)>;

class Dispatcher : public std::enable_shared_from_this<Dispatcher> {
 public:
  static std::shared_ptr<Dispatcher> NewDispatcher(const Context& root, Handler handle, ReplySender reply,
                                                   Clock& clock, const boost::asio::any_io_executor& ex,
                                                   LaneOf laneOf);

  // Takes one request line; never waits; answers refusals itself.
  void Submit(Request req);
  // Cancels the request with this id when it is in flight; never answers.
  void Cancel(std::int64_t id);
  // Stops taking calls, cancels those in flight and waits for the workers.
  boost::asio::awaitable<Err> Close(const Context& ctx);

  Dispatcher(const Context& root, Handler handle, ReplySender reply, Clock& clock, LaneOf laneOf);

 private:
  struct Call {
    Request req;
    WithCancel ctx;
  };
  using CallPtr = std::shared_ptr<Call>;

  boost::asio::awaitable<void> worker(Channel<CallPtr>& lane);
  boost::asio::awaitable<void> execute(CallPtr call);

  WithCancel ctx_;
  Handler handle_;
  ReplySender reply_;
  Clock& clock_;
  LaneOf laneOf_;
  Channel<CallPtr> jobs_{kJobsQueue};
  Channel<CallPtr> reads_{kReadsQueue};
  Channel<CallPtr> urgent_{kUrgentQueue};
  std::mutex mu_;
  std::map<std::int64_t, CallPtr> calls_;
  bool disconnecting_ = false;
  WaitGroup workers_;
};

}  // namespace kv::hostipc
