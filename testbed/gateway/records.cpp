#include "testbed/gateway/records.h"

#include <algorithm>
#include <string>

namespace kv::testbed {

Result<laneKeys> exportLaneKeys(const TlsConnection& tls, const wire::SessionId& sid) {
  const std::string prefix = tls.alpn() == "veltrand/3" ? "EXPORTER-Veltrand-v3-" : "EXPORTER-Veltrand-v2-";
  laneKeys k;
  auto c2s = tls.exportKeyingMaterial(prefix + "client-to-server", sid, 32);
  if (!c2s) return c2s.error();
  auto s2c = tls.exportKeyingMaterial(prefix + "server-to-client", sid, 32);
  if (!s2c) return s2c.error();
  std::copy(c2s->begin(), c2s->end(), k.clientToServer.begin());
  std::copy(s2c->begin(), s2c->end(), k.serverToClient.begin());
  return k;
}

namespace {
constexpr std::size_t kBatchBytes = 16384;  // one write of the frame stream
constexpr std::size_t kMaxBatchRecords = 64;
constexpr std::size_t kSpareRecords = kLaneOutQueue + kMaxBatchRecords;  // as many as can be out at once
}  // namespace

std::vector<std::uint8_t> recordQueue::take() {
  {
    std::lock_guard lock(mu_);
    if (!spares_.empty()) {
      auto v = std::move(spares_.back());
      spares_.pop_back();
      return v;
    }
  }
  std::vector<std::uint8_t> v;
  v.reserve(wire::kMaxPayload);
  return v;
}

void recordQueue::give(std::vector<std::uint8_t>&& bytes) {
  std::lock_guard lock(mu_);
  if (spares_.size() >= kSpareRecords) return;
  if (spares_.capacity() == 0) spares_.reserve(kSpareRecords);
  bytes.clear();
  spares_.push_back(std::move(bytes));
}

bool recordQueue::offer(std::uint8_t kind, std::span<const std::uint8_t> bytes) {
  outRecord r{kind, take()};
  r.bytes.assign(bytes.begin(), bytes.end());
  if (queue_.tryOffer(r)) return true;
  give(std::move(r.bytes));
  return false;
}

boost::asio::awaitable<Err> recordQueue::send(const Context& ctx, std::uint8_t kind, std::span<const std::uint8_t> bytes) {
  outRecord r{kind, take()};
  r.bytes.assign(bytes.begin(), bytes.end());
  co_return co_await queue_.send(ctx, std::move(r));
}

boost::asio::awaitable<Err> writeRecords(const Context& ctx, recordQueue& out, wire::Sender& sender,
                                         transport::Stream& stream) {
  std::vector<std::uint8_t> sealed(kBatchBytes);
  std::vector<Bytes> frames;
  frames.reserve(kMaxBatchRecords);
  std::vector<outRecord> batch;
  batch.reserve(kMaxBatchRecords);
  auto giveBack = [&] {
    for (auto& r : batch) out.give(std::move(r.bytes));
    batch.clear();
  };
  for (;;) {
    giveBack();
    auto first = co_await out.queue().receive(ctx);
    if (!first) co_return Err();
    batch.push_back(std::move(*first));
    while (batch.size() < kMaxBatchRecords) {
      auto next = out.queue().tryReceive();
      if (!next) break;
      batch.push_back(std::move(*next));
    }
    std::size_t start = 0;
    while (start < batch.size()) {
      frames.clear();
      std::size_t used = 0;
      std::size_t i = start;
      for (; i < batch.size(); ++i) {
        const std::size_t need = batch[i].bytes.size() + wire::kMinRecord;
        if (used + need + 2 * (frames.size() + 1) > kBatchBytes && !frames.empty()) break;
        auto n = sender.SealInto(std::span<std::uint8_t>(sealed).subspan(used), batch[i].kind, batch[i].bytes);
        if (!n) co_return n.error();
        frames.emplace_back(sealed.data() + used, *n);
        used += *n;
      }
      if (Err e = co_await stream.WriteBatch(ctx, frames)) co_return e;
      start = i;
    }
  }
}

}  // namespace kv::testbed
