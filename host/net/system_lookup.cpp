#include "host/net/system_lookup.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "host/base/sync.h"
#include "host/net/dial.h"
#include "host/net/errors.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace kv::net::detail {
namespace {

struct Job {
  Job(std::string h, std::string s, std::optional<tcp> p)
      : host(std::move(h)), service(std::move(s)), protocol(p) {}
  const std::string host;
  const std::string service;
  const std::optional<tcp> protocol;

  std::mutex mu;
  bool done = false;
  bool abandoned = false;  // its caller stopped waiting: a queued job is skipped
  error_code ec;
  std::vector<tcp::endpoint> endpoints;
  std::shared_ptr<kv::detail::Waker> waker;  // cleared by a caller that stops waiting
};

class Pool {
 public:
  // Never destroyed: a thread may still be blocked in the resolver when the process exits.
  static Pool& instance() {
    static Pool* pool = new Pool;
    return *pool;
  }

  void submit(std::shared_ptr<Job> job) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(job));
    if (queue_.size() <= idle_) {
      cv_.notify_one();
      return;
    }
    if (threads_ == kMaxSystemLookups) return;  // waits for a thread whose call returns
    try {
      std::thread([this] { work(); }).detach();
      ++threads_;
    } catch (const std::system_error&) {
      // No thread to be had now: the job waits for a running one, within its caller's context.
    }
  }

  void withdraw(const std::shared_ptr<Job>& job) {
    std::lock_guard lock(mu_);
    auto it = std::find(queue_.begin(), queue_.end(), job);
    if (it != queue_.end()) queue_.erase(it);
  }

 private:
  Pool() = default;

  void work() {
    // Synchronous resolution on the calling thread; the context is never run.
    tcp::resolver resolver(io_);
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lock, [this] { return !queue_.empty(); });
      --idle_;
      std::shared_ptr<Job> job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      run(*job, resolver);
      job.reset();
      lock.lock();
    }
  }

  static void run(Job& job, tcp::resolver& resolver) {
    {
      std::lock_guard lock(job.mu);
      if (job.abandoned) return;
    }
    error_code ec;
    auto results = job.protocol ? resolver.resolve(*job.protocol, job.host, job.service, ec)
                                : resolver.resolve(job.host, job.service, ec);
    std::shared_ptr<kv::detail::Waker> waker;
    {
      std::lock_guard lock(job.mu);
      job.done = true;
      job.ec = ec;
      for (const auto& e : results) job.endpoints.push_back(e.endpoint());
      waker = std::move(job.waker);
    }
    if (waker) waker->wake();
  }

  asio::io_context io_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Job>> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;  // threads waiting for a job
};

}  // namespace

asio::awaitable<Result<std::vector<tcp::endpoint>>> systemLookup(const Context& ctx, std::string host,
                                                                 std::string service, std::optional<tcp> protocol) {
  if (ctx.done()) co_return ctx.err();
  auto job = std::make_shared<Job>(host, std::move(service), protocol);
  Pool& pool = Pool::instance();
  Context::HookId hook = 0;
  co_await kv::detail::suspend([&](std::shared_ptr<kv::detail::Waker> w) {
    {
      std::lock_guard lock(job->mu);
      job->waker = w;
    }
    pool.submit(job);
    hook = ctx.onEnd([w] { w->wake(); });
  });
  ctx.removeOnEnd(hook);
  {
    std::unique_lock lock(job->mu);
    if (!job->done || ctx.done()) {
      job->abandoned = true;
      job->waker.reset();
      lock.unlock();
      pool.withdraw(job);
      co_return ctx.err();
    }
  }
  if (job->ec) {
    const bool notFound = job->ec == asio::error::host_not_found || job->ec == asio::error::no_data;
    const bool again = job->ec == asio::error::host_not_found_try_again;
    co_return makeDnsError(host, notFound, again, notFound ? "no such host" : job->ec.message());
  }
  if (job->endpoints.empty()) co_return makeDnsError(host, true, false, "no such host");
  co_return std::move(job->endpoints);
}

}  // namespace kv::net::detail
