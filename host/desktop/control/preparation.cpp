// Device preparation: a valid issued identity, and without a chosen node the first enabled node
// of the catalog that answers a complete probe, found by four probing workers at once.

#include <boost/asio/this_coro.hpp>

#include "host/base/failure.h"
#include "host/desktop/control/client.h"
#include "host/desktop/control/control_replies.h"

namespace kv::desktop {
namespace {

namespace asio = boost::asio;

bool completeAnswer(const Json& record) {
  auto reachable = record.find("reachable");
  auto incomplete = record.find("incomplete");
  return reachable != record.end() && reachable->is_boolean() && reachable->get<bool>() &&
         !(incomplete != record.end() && incomplete->is_boolean() && incomplete->get<bool>());
}

}  // namespace

asio::awaitable<Result<OrderedJson>> Client::Prepare(Context ctx) {
  if (connectionActive()) co_return summary();
  if (Err e = co_await ensure(ctx)) co_return e;
  OrderedJson current = summary();
  if (auto it = current.find("nodeId"); it == current.end() || !it->is_string() || !it->get<std::string>().empty()) {
    co_return co_await prepareMigration(ctx, std::move(current));
  }

  auto nodes = co_await Nodes(ctx);
  if (!nodes) co_return nodes.error();
  // Ends when Prepare returns: the probes still running are of no use then.
  WithCancel choice = withCancel(ctx);
  struct End {
    CancelFn cancel;
    ~End() { cancel(); }
  } end{choice.cancel};

  auto ids = std::make_shared<Channel<std::string>>(1);
  auto results = std::make_shared<Channel<std::string>>(kPreparationWorkers);
  auto workers = std::make_shared<WaitGroup>();
  auto self = shared_from_this();
  const auto ex = co_await asio::this_coro::executor;

  spawn(ex, [](Context c, std::vector<OrderedJson> rows,
               std::shared_ptr<Channel<std::string>> out) -> asio::awaitable<void> {
    for (const auto& row : rows) {
      if (!nodeEnabled(row)) continue;
      Err sent = co_await out->send(c, row.at("id").get<std::string>());
      if (sent) break;
    }
    out->close();
  }(choice.ctx, std::move(*nodes), ids));

  for (int i = 0; i < kPreparationWorkers; ++i) {
    workers->add();
    spawn(ex, [](Context c, std::shared_ptr<Client> client, std::shared_ptr<Channel<std::string>> in,
                 std::shared_ptr<Channel<std::string>> found, std::shared_ptr<WaitGroup> group)
              -> asio::awaitable<void> {
      for (;;) {
        auto id = co_await in->receive(c);
        if (!id) break;
        // A worker shares the four slots with the UI's probes: it waits for one rather than
        // count a node it never reached as unreachable. A refusal for a beginning connection, or
        // any failure, is no answer for this node only.
        auto record = co_await client->probe(c, *id, nullptr, true);
        if (record && completeAnswer(*record)) {
          if (!c.done()) (void)found->trySend(*id);
          break;
        }
      }
      group->done();
    }(choice.ctx, self, ids, results, workers));
  }

  spawn(ex, [](std::shared_ptr<WaitGroup> group, std::shared_ptr<Channel<std::string>> found) -> asio::awaitable<void> {
    (void)co_await group->wait(Context());
    found->close();
  }(workers, results));

  auto winner = co_await results->receive(choice.ctx);
  if (winner) {
    auto selected = co_await Select(choice.ctx, *winner);
    if (!selected) co_return selected.error();
    co_return co_await prepareMigration(choice.ctx, std::move(*selected));
  }
  if (ctx.done()) co_return makeFailure(code::kRequestFailed);
  // No enabled node answered completely: no choice, and no error; the UI decides what to show.
  co_return summary();
}

}  // namespace kv::desktop
