#include "host/hostipc/host_entry.h"

#include <algorithm>
#include <future>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "host/base/runtime.h"
#include "host/hostipc/dispatcher.h"
#include "host/hostipc/line_reader.h"
#include "host/hostipc/output.h"
#include "host/hostipc/request_handler.h"
#include "host/platform/stdio.h"

namespace kv::hostipc {
namespace {

constexpr auto kDispatcherCloseLimit = std::chrono::seconds(2);
constexpr auto kOutputCloseLimit = std::chrono::seconds(2);
constexpr std::string_view kInvalidRequest = "Invalid helper request";

// Standard output as the output writer's sink; the blocking write runs off the I/O threads.
class PipeSink final : public OutputSink {
 public:
  explicit PipeSink(std::unique_ptr<platform::OutputPipe> pipe) : pipe_(std::move(pipe)) {}
  boost::asio::awaitable<Err> write(std::string_view line) override {
    co_return co_await runBlocking([&] { return pipe_->write(std::span<const char>(line.data(), line.size())); });
  }
  void interrupt() override { pipe_->interrupt(); }
  void close() override { pipe_->close(); }

 private:
  std::unique_ptr<platform::OutputPipe> pipe_;
};

template <class T>
T blockOn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(ex, std::move(task), boost::asio::use_future).get();
}

unsigned ioThreads() { return std::clamp(std::thread::hardware_concurrency(), 2u, 4u); }

// Feeds request lines to the dispatcher until the input ends, a line is invalid or too long, or
// the root context ends.
void readLoop(platform::InputPipe& in, Dispatcher& dispatcher, const Context& root) {
  LineReader reader([&in](std::span<char> buf) { return in.read(buf); });
  for (;;) {
    std::string_view line;
    if (reader.next(line) != LineReader::Status::Line) return;
    auto req = decodeRequest(line);
    if (!req) {
      platform::writeStandardErrorLine(kInvalidRequest);
      return;
    }
    if (root.done()) return;
    dispatcher.Submit(std::move(*req));
  }
}

}  // namespace

int RunHost(int argc, char** argv) {
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (!args.empty()) return 1;

  Clock& clock = systemClock();
  Runtime runtime(ioThreads());
  const auto ex = runtime.executor();

  // Every task of the host derives from the root; ending it ends them all.
  WithCancel root = withCancel(Context());

  auto output = Output::newOutput(root.ctx, std::make_shared<PipeSink>(platform::openStandardOutput()),
                                  [cancel = root.cancel] { cancel(); }, kWriteLimit, clock, ex);

  // A blocked read must return when the root ends (an output failure ends it).
  std::unique_ptr<platform::InputPipe> in = platform::openStandardInput();
  Context::HookId inputHook = root.ctx.onEnd([pipe = in.get()] { pipe->close(); });

  ReplySender sendReply = [output](Response r) { output->Send(r.id, std::move(r.result), std::move(r.error), {}); };

  Handler handler = makeRequestHandler(Err(), [](Context ctx, std::string, Json) -> boost::asio::awaitable<Outcome> {
    co_return unsupportedMethod(ctx);
  });
  auto dispatcher = Dispatcher::NewDispatcher(root.ctx, handler, sendReply, clock, ex);

  readLoop(*in, *dispatcher, root.ctx);

  root.cancel();
  blockOn(ex, dispatcher->Close(withTimeout(Context(), clock, kDispatcherCloseLimit).ctx));
  root.ctx.removeOnEnd(inputHook);
  blockOn(ex, output->Close(withTimeout(Context(), clock, kOutputCloseLimit).ctx));
  return 0;
}

}  // namespace kv::hostipc
