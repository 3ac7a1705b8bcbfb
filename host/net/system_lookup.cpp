#include "host/net/system_lookup.h"

#include <memory>
#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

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
  bool abandoned = false;  // its caller stopped waiting: a job not yet started is skipped
  error_code ec;
  std::vector<tcp::endpoint> endpoints;
  std::shared_ptr<kv::detail::Waker> waker;  // cleared by a caller that stops waiting
};

// Never destroyed: a thread may still be blocked in the resolver when the process exits, and
// joining it there would hold the exit up for as long as the resolver's retries last.
asio::thread_pool& pool() {
  static asio::thread_pool* threads = new asio::thread_pool(kMaxSystemLookups);
  return *threads;
}

void run(Job& job) {
  {
    std::lock_guard lock(job.mu);
    if (job.abandoned) return;
  }
  // Synchronous resolution on this thread: the resolver's own background thread is not used.
  tcp::resolver resolver(pool().get_executor());
  error_code ec;
  auto results = job.protocol ? resolver.resolve(*job.protocol, job.host, job.service, ec)
                              : resolver.resolve(job.host, job.service, ec);
  std::lock_guard lock(job.mu);
  job.done = true;
  job.ec = ec;
  for (const auto& e : results) job.endpoints.push_back(e.endpoint());
  // Woken under the job's lock: a post from this thread goes on touching the caller's io_context
  // after the resumption can run there (it wakes a thread, it releases the work it counted), and
  // the caller may end and its owner destroy that io_context meanwhile. The caller takes this lock
  // before it goes on, so by then this thread is done with it.
  if (job.waker) {
    job.waker->wake();
    job.waker.reset();
  }
}

}  // namespace

asio::awaitable<Result<std::vector<tcp::endpoint>>> systemLookup(const Context& ctx, std::string host,
                                                                 std::string service, std::optional<tcp> protocol) {
  if (ctx.done()) co_return ctx.err();
  auto job = std::make_shared<Job>(host, std::move(service), protocol);
  Context::HookId hook = 0;
  co_await kv::detail::suspend([&](std::shared_ptr<kv::detail::Waker> w) {
    {
      std::lock_guard lock(job->mu);
      job->waker = w;
    }
    asio::post(pool(), [job] { run(*job); });
    hook = ctx.onEnd([w] { w->wake(); });
  });
  ctx.removeOnEnd(hook);
  {
    // Also waits out a wake-up still under way on the lookup's thread (see run()).
    std::lock_guard lock(job->mu);
    if (!job->done || ctx.done()) {
      job->abandoned = true;
      job->waker.reset();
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
