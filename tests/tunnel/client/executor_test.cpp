// Where a lane's tasks run: on the lane's thread, with the network thread kept from running out of
// work until the task's frame is gone, since that frame may hold the last reference to a session
// whose primary connection belongs to the network thread's io_context.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "host/tunnel/client/executor.h"

namespace kv::tunnel {
namespace {

// The lane's thread gets to the end of the task only when the test lets it: a lane thread that is
// late to let go of the session.
TEST(LaneTasks, KeepTheNetworkThreadsWorkUntilTheirFrameIsGone) {
  boost::asio::io_context network;  // run by the test itself, to see when it runs out of work
  laneThread lane;
  std::atomic<bool> released{false};
  std::atomic<bool> onLane{false};
  std::promise<void> entered;
  std::promise<void> letGo;
  // What the frame holds last: a session, as far as the network thread is concerned.
  std::shared_ptr<int> session(new int(1), [&released](int* p) {
    delete p;
    released = true;
  });
  auto task = [](std::shared_ptr<int> /*held to the end*/, std::atomic<bool>* where, std::thread::id laneId, std::promise<void>* in,
                 std::shared_future<void> go) -> boost::asio::awaitable<void> {
    *where = std::this_thread::get_id() == laneId;
    in->set_value();
    go.wait();
    co_return;
  };
  std::promise<std::thread::id> laneId;
  boost::asio::post(lane.executor(), [&laneId] { laneId.set_value(std::this_thread::get_id()); });
  spawnOnLane(lane.executor(), network.get_executor(),
              task(std::move(session), &onLane, laneId.get_future().get(), &entered, letGo.get_future().share()));
  entered.get_future().wait();
  EXPECT_TRUE(onLane) << "the task runs on the lane's thread";

  network.poll();
  EXPECT_FALSE(network.stopped()) << "the network thread ran out of work while the lane's task held the session";

  letGo.set_value();
  network.restart();
  network.run();  // returns once nothing holds its work any more
  EXPECT_TRUE(released) << "the network thread ran out of work before the task's frame let go of the session";
}

}  // namespace
}  // namespace kv::tunnel
