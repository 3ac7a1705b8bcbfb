#pragma once
// Output: the only writer of the host's standard output. Replies queue in order and are never
// dropped silently; events are keyed, a newer one replacing the one still waiting.

#include <atomic>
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

// Where lines go. write() may block the calling task; interrupt() (from any thread) makes a
// write in progress fail promptly.
class OutputSink {
 public:
  virtual ~OutputSink() = default;
  virtual boost::asio::awaitable<Err> write(std::string_view line) = 0;
  virtual void interrupt() = 0;
  virtual void close() = 0;
};

inline constexpr std::size_t kReplyQueue = 32;  // replies waiting to be written
inline constexpr std::size_t kEventKeys = 16;   // distinct event keys waiting
inline constexpr auto kWriteLimit = std::chrono::seconds(5);
inline constexpr std::string_view kOutputCloseTimeout = "helper output close timed out";

class Output : public std::enable_shared_from_this<Output> {
 public:
  // Starts the writer task. `fail` runs once, after the output has aborted.
  static std::shared_ptr<Output> newOutput(const Context& parent, std::shared_ptr<OutputSink> sink,
                                           std::function<void()> fail, Duration writeLimit, Clock& clock,
                                           const boost::asio::any_io_executor& ex);

  // Never blocks. An empty key sends a reply, any other key an event.
  void Send(std::int64_t id, OrderedJson result, Err error, std::string_view key);
  // Ends the output (without the failure action) and waits for the writer task.
  boost::asio::awaitable<Err> Close(const Context& ctx);

  Output(const Context& parent, std::shared_ptr<OutputSink> sink, std::function<void()> fail, Duration writeLimit,
         Clock& clock);

 private:
  boost::asio::awaitable<void> writer();
  std::optional<std::string> nextLine();
  void abort();

  WithCancel ctx_;
  std::shared_ptr<OutputSink> sink_;
  std::function<void()> fail_;
  std::once_flag once_;
  Channel<std::string> replies_{kReplyQueue};
  std::mutex mu_;
  std::map<std::string, std::string, std::less<>> events_;
  Signal ready_;
  Event done_;
  Duration writeLimit_;
  Clock& clock_;
  std::atomic<std::uint64_t> writing_{0};  // number of the write in progress; 0 when none
  std::uint64_t writes_ = 0;
};

}  // namespace kv::hostipc
