/*
 * Passes each batch from the reader to the attached consumer, or to the queue when there is none.
 * deliver() and attach() share turn_, so the consumer sees one batch at a time. detach() waits on
 * inUse_ for the deliver() calls already under way.
 */
#include "host/tunnel/dataplane/uplink_port.h"

#include <array>

namespace kv::tunnel {

namespace asio = boost::asio;

asio::awaitable<Err> uplinkPort::deliver(const Context& done, std::span<packetPayload> batch) {
  while (!batch.empty()) {
    uplinkConsumer* consumer = nullptr;
    // Queued only while no consumer is attached, both checked under the queue's lock, so attach()
    // finds in the queue everything queued before it.
    auto queued = co_await queue_.sendAllUnless(done, batch, [&] {
      std::lock_guard lock(mu_);
      if (!consumer_) return false;
      consumer = consumer_;
      // Counted under the lock that detach() clears consumer_ under, so detach() either waits for
      // this call or the call finds no consumer.
      inUse_.add();
      return true;
    });
    if (!queued) co_return queued.error();
    batch = batch.subspan(*queued);
    if (!consumer) continue;
    if (Err e = co_await turn_.lock(Context())) co_return e;
    co_await consumer->forwardBatch(batch);
    turn_.unlock();
    inUse_.done();
    for (auto& p : batch) p.release();  // what it did not forward
    co_return Err();
  }
  co_return Err();
}

asio::awaitable<void> uplinkPort::attach(uplinkConsumer& consumer, std::optional<packetPayload> first) {
  // Taken before the consumer is published, so a deliver() that finds it waits until this
  // hand-over ends.
  co_await turn_.lock(Context());
  {
    std::lock_guard lock(mu_);
    consumer_ = &consumer;
  }
  std::array<packetPayload, 32> batch;
  std::size_t n = 0;
  if (first) batch[n++] = std::move(*first);
  for (bool going = true; going;) {
    // With `first` and 40 queued packets, this makes batches of 32 and 9.
    while (n < batch.size()) {
      auto p = queue_.tryReceive();
      if (!p) break;
      batch[n++] = std::move(*p);
    }
    if (n == 0) break;
    going = co_await consumer.forwardBatch(std::span(batch).first(n));
    for (std::size_t i = 0; i < n; ++i) batch[i].release();
    n = 0;
  }
  turn_.unlock();
}

asio::awaitable<void> uplinkPort::detach() {
  {
    std::lock_guard lock(mu_);
    consumer_ = nullptr;
  }
  co_await inUse_.wait(Context());
}

}  // namespace kv::tunnel
