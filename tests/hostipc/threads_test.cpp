// The dispatcher and the output writer driven from several threads at once while their tasks run
// on a pool of threads, as in the host: nothing is lost, nothing answered twice. These are the
// programs' cases for the ThreadSanitizer build.

#include <array>
#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "host/base/runtime.h"
#include "host/hostipc/dispatcher.h"
#include "host/hostipc/output.h"

namespace kv::hostipc {
namespace {

using namespace std::chrono_literals;

constexpr auto kBound = std::chrono::seconds(60);  // only keeps a broken test from hanging

bool ready(std::future<void>& f) { return f.wait_for(kBound) == std::future_status::ready; }

// Runs `task` on `ex` and tells when it has finished.
std::future<void> run(const boost::asio::any_io_executor& ex, std::function<boost::asio::awaitable<void>()> task) {
  auto done = std::make_shared<std::promise<void>>();
  auto f = done->get_future();
  spawn(ex, [](std::function<boost::asio::awaitable<void>()> t, std::shared_ptr<std::promise<void>> d)
                -> boost::asio::awaitable<void> {
    co_await t();
    d->set_value();
  }(std::move(task), done));
  return f;
}

// Keeps every line; tells once `enough(lines)` holds.
class RecordingSink final : public OutputSink {
 public:
  explicit RecordingSink(std::function<bool(const std::vector<std::string>&)> enough) : enough_(std::move(enough)) {}
  boost::asio::awaitable<Err> write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    if (!told_ && enough_(lines_)) {
      told_ = true;
      enough.set_value();
    }
    co_return Err();
  }
  void interrupt() override {}
  void close() override {}
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::promise<void> enough;

 private:
  std::function<bool(const std::vector<std::string>&)> enough_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  bool told_ = false;
};

// Four threads send 8 replies each (32 at most waiting, the queue's size) and 50 events each under
// a key of their own. Every reply is written once; each key's events are written in the order they
// were sent, newer ones replacing waiting ones, the last one among them.
TEST(OutputThreads, SendersOnThreadsLoseNoReplyAndEndWithTheLatestEvent) {
  constexpr int kSenders = 4;
  constexpr int kReplies = 8;
  constexpr int kEvents = 50;
  auto last = [](int t) {
    return "{\"id\":0,\"result\":{\"event\":\"k" + std::to_string(t) + "\",\"n\":" + std::to_string(kEvents - 1) +
           "}}\n";
  };
  auto sink = std::make_shared<RecordingSink>([&](const std::vector<std::string>& lines) {
    int replies = 0, lasts = 0;
    for (const auto& l : lines) {
      replies += l.find("\"id\":0,") == std::string::npos;
      for (int t = 0; t < kSenders; ++t) lasts += l == last(t);
    }
    return replies == kSenders * kReplies && lasts == kSenders;
  });
  auto enough = sink->enough.get_future();
  Runtime rt(4);
  WithCancel root = withCancel(Context());
  std::atomic<int> failures{0};
  auto out = Output::newOutput(root.ctx, sink, [&] { ++failures; }, kWriteLimit, systemClock(), rt.executor());
  std::vector<std::thread> senders;
  for (int t = 0; t < kSenders; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEvents; ++i) {
        if (i < kReplies) out->Send(t * kReplies + i + 1, i, {}, "");
        Json e;
        e["event"] = "k" + std::to_string(t);
        e["n"] = i;
        out->Send(0, e, {}, "k" + std::to_string(t));
      }
    });
  }
  for (auto& s : senders) s.join();
  ASSERT_TRUE(ready(enough));
  auto closed = run(rt.executor(), [&]() -> boost::asio::awaitable<void> { (void)co_await out->Close(Context()); });
  ASSERT_TRUE(ready(closed));

  std::map<std::int64_t, int> replies;
  std::array<int, kSenders> lastEvent;
  lastEvent.fill(-1);
  for (const auto& l : sink->lines()) {
    Json j = Json::parse(l);
    if (j["id"] != 0) {
      ++replies[j["id"].get<std::int64_t>()];
      continue;
    }
    auto t = static_cast<std::size_t>(std::stoi(j["result"]["event"].get<std::string>().substr(1)));
    int n = j["result"]["n"];
    EXPECT_GT(n, lastEvent[t]) << "key k" << t << " went back";
    lastEvent[t] = n;
  }
  EXPECT_EQ(replies.size(), static_cast<std::size_t>(kSenders * kReplies));
  for (const auto& [id, times] : replies) EXPECT_EQ(times, 1) << "reply " << id;
  for (int n : lastEvent) EXPECT_EQ(n, kEvents - 1);
  EXPECT_EQ(failures.load(), 0);
}

// Two threads submit 100 requests each while a third cancels some of them, the workers on four
// threads: every request is answered exactly once (with its value, "busy" or a cancellation).
TEST(DispatcherThreads, RequestsFromThreadsAreAnsweredOnce) {
  constexpr int kPerThread = 100;
  std::mutex mu;
  std::map<std::int64_t, int> answered;
  std::promise<void> all;
  auto reply = [&](Response r) {
    std::lock_guard lock(mu);
    ++answered[r.id];
    if (answered.size() == 2 * kPerThread && r.id != 0) {
      int total = 0;
      for (const auto& [id, n] : answered) total += n;
      if (total == 2 * kPerThread) all.set_value();
    }
  };
  auto handle = [](Context ctx, std::string method, Json) -> boost::asio::awaitable<Outcome> {
    // Passes the task on once, so that calls overlap on the pool.
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    if (ctx.done()) co_return Outcome{nullptr, ctx.err()};
    co_return Outcome{method, {}};
  };
  Runtime rt(4);
  WithCancel root = withCancel(Context());
  // "status" in the reads lane, as the host's method table has it.
  auto lanes = [](std::string_view method) { return method == "status" ? Lane::Reads : Lane::Jobs; };
  auto d = Dispatcher::NewDispatcher(root.ctx, handle, reply, systemClock(), rt.executor(), lanes);
  auto finished = all.get_future();
  std::vector<std::thread> clients;
  for (int t = 0; t < 2; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        Request r;
        r.id = t * kPerThread + i + 1;
        r.method = i % 10 == 0 ? "status" : "probeNode";
        d->Submit(std::move(r));
      }
    });
  }
  clients.emplace_back([&] {
    for (int i = 1; i <= 2 * kPerThread; i += 7) d->Cancel(i);
  });
  for (auto& c : clients) c.join();
  ASSERT_TRUE(ready(finished));
  auto closed = run(rt.executor(), [&]() -> boost::asio::awaitable<void> { (void)co_await d->Close(Context()); });
  ASSERT_TRUE(ready(closed));
  std::lock_guard lock(mu);
  EXPECT_EQ(answered.size(), static_cast<std::size_t>(2 * kPerThread));
  for (const auto& [id, n] : answered) EXPECT_EQ(n, 1) << "request " << id;
}

}  // namespace
}  // namespace kv::hostipc
