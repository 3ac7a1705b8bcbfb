#include "nodes/node_probe_queue.h"

#include "channel/variant_util.h"

#include <QPointer>

namespace kv::ui {
namespace {

QVariantMap networkChangedResult() {
  return {{QStringLiteral("incomplete"), true}, {QStringLiteral("failureType"), QStringLiteral("network_changed")}};
}

}  // namespace

ProbeRequest probeNodeRequest(MethodChannel& channel) {
  return [&channel](const QVariantMap& arguments, ReplyFn reply) {
    channel.invokeMethod(QStringLiteral("probeNode"), arguments, std::move(reply));
  };
}

NodeProbeQueue::NodeProbeQueue(UiClock& clock, QObject* parent) : QObject(parent), clock_(clock) {}

NodeProbeQueue::~NodeProbeQueue() {
  // A job waiting out its pause holds itself through its timer; cancelling the timer lets it go.
  for (const std::shared_ptr<Job>& job : working_) job->pause.reset();
}

NodeProbeQueue& NodeProbeQueue::shared() {
  static NodeProbeQueue* queue = new NodeProbeQueue(systemUiClock());  // lives as long as the process
  return *queue;
}

QString NodeProbeQueue::nextRequestId(quint64 generation) {
  ++requests_;
  return QStringLiteral("p%1_%2").arg(generation).arg(requests_);
}

void NodeProbeQueue::probe(const QString& nodeId, ProbeRequest request, ProbeUpdate onUpdate, ProbeCurrent isCurrent,
                           bool priority, ProbeDone done) {
  const quint64 generation = generation_;
  Listener listener{std::move(isCurrent), std::move(onUpdate)};
  if (const CacheEntry* entry = freshEntry(nodeId); entry != nullptr && listener.isCurrent()) {
    QVariantMap cached = entry->result;
    cached.insert(QStringLiteral("fromCache"), true);
    listener.onUpdate(cached);
  }
  if (auto it = jobs_.find(nodeId); it != jobs_.end()) {
    std::shared_ptr<Job> job = it->second;
    job->listeners.push_back(listener);
    job->waiters.push_back(std::move(done));
    if (job->latest && listener.isCurrent()) listener.onUpdate(*job->latest);
    return;
  }
  auto job = std::make_shared<Job>();
  job->nodeId = nodeId;
  job->generation = generation;
  job->requestId = nextRequestId(generation);
  job->request = std::move(request);
  job->listeners.push_back(std::move(listener));
  job->waiters.push_back(std::move(done));
  jobs_[nodeId] = job;
  run([this, job](std::function<void()> finished) { work(job, std::move(finished)); }, priority);
}

void NodeProbeQueue::run(Task task, bool priority) {
  if (priority) {
    waiting_.push_front(std::move(task));
  } else {
    waiting_.push_back(std::move(task));
  }
  drain();
}

void NodeProbeQueue::drain() {
  // A task that ends at once drains again from inside this loop; the loop takes it from there.
  if (draining_) return;
  draining_ = true;
  while (running_ < kMaxRunning && !waiting_.empty()) {
    Task task = std::move(waiting_.front());
    waiting_.pop_front();
    ++running_;
    task([self = QPointer<NodeProbeQueue>(this)] {
      if (!self) return;
      --self->running_;
      self->drain();
    });
  }
  draining_ = false;
}

bool NodeProbeQueue::anyCurrent(const Job& job) const {
  for (const Listener& listener : job.listeners) {
    if (listener.isCurrent()) return true;
  }
  return false;
}

void NodeProbeQueue::work(const std::shared_ptr<Job>& job, std::function<void()> finished) {
  working_.insert(job);
  // Dropped by a network change while it waited, or nobody wants it any more.
  if (job->generation != generation_ || !anyCurrent(*job)) return end(job, ChannelReply(QVariantMap()), finished);
  attempt(job, std::nullopt, std::move(finished));
}

// One request to the host; `extra` holds the first attempt's failure for a repeat.
void NodeProbeQueue::attempt(const std::shared_ptr<Job>& job, std::optional<QVariantMap> extra,
                             std::function<void()> finished) {
  const QVariantMap arguments{{QStringLiteral("id"), job->nodeId}, {QStringLiteral("requestId"), job->requestId}};
  job->request(arguments, [self = QPointer<NodeProbeQueue>(this), job, extra,
                           finished = std::move(finished)](const ChannelReply& reply) {
    if (!self) return;
    if (!reply.ok()) return self->end(job, reply, finished);
    const QVariantMap r = mapOf(reply.value()).value_or(QVariantMap());
    // What the host measured on a network that has since changed must reach no screen.
    const bool stale = job->generation != self->generation_ || (extra && !self->anyCurrent(*job));
    if (stale) return self->end(job, ChannelReply(networkChangedResult()), finished);
    if (!extra && isTrueValue(r.value(QStringLiteral("incomplete"))) && isTrueValue(r.value(QStringLiteral("retryable")))) {
      const QVariantMap first{{QStringLiteral("initialFailureStage"), r.value(QStringLiteral("failureStage"))},
                              {QStringLiteral("initialFailureCategory"), r.value(QStringLiteral("failureCategory"))}};
      // Progress of the first attempt no longer finds the job.
      job->requestId = self->nextRequestId(job->generation);
      QVariantMap shown = r;
      shown.insert(QStringLiteral("fromCache"), false);
      self->publish(*job, shown);
      job->pause = self->clock_.singleShot(kRetryPauseMs, [self, job, first, finished] {
        if (!self) return;
        if (job->generation != self->generation_ || !self->anyCurrent(*job)) {
          return self->end(job, ChannelReply(networkChangedResult()), finished);
        }
        self->attempt(job, first, finished);
      });
      return;
    }
    self->finish(job, r, extra, extra ? 2 : 1, finished);
  });
}

void NodeProbeQueue::finish(const std::shared_ptr<Job>& job, QVariantMap result, std::optional<QVariantMap> extra,
                            int attempts, const std::function<void()>& finished) {
  if (extra) {
    for (auto it = extra->begin(); it != extra->end(); ++it) result.insert(it.key(), it.value());
  }
  result.insert(QStringLiteral("probeAttempts"), attempts);
  result.insert(QStringLiteral("fromCache"), false);
  publish(*job, result);
  const bool complete = isTrueValue(result.value(QStringLiteral("reachable"))) &&
                        result.value(QStringLiteral("sampleStage")).toString() != QLatin1String("preliminary") &&
                        !isTrueValue(result.value(QStringLiteral("incomplete")));
  if (complete) store(job->nodeId, result);
  end(job, ChannelReply(result), finished);
}

void NodeProbeQueue::end(const std::shared_ptr<Job>& job, const ChannelReply& outcome,
                         const std::function<void()>& finished) {
  if (auto it = jobs_.find(job->nodeId); it != jobs_.end() && it->second == job) jobs_.erase(it);
  working_.erase(job);
  job->pause.reset();
  std::vector<ProbeDone> waiters = std::move(job->waiters);
  job->waiters.clear();
  for (const ProbeDone& waiter : waiters) {
    if (waiter) waiter(outcome);
  }
  finished();
}

void NodeProbeQueue::publish(Job& job, const QVariantMap& result) {
  job.latest = result;
  // A listener may start or drop probes while it runs; the ones present now get this result.
  const std::vector<Listener> listeners = job.listeners;
  for (const Listener& listener : listeners) {
    if (listener.isCurrent()) listener.onUpdate(result);
  }
}

void NodeProbeQueue::progress(const QVariant& event) {
  const std::optional<QVariantMap> map = mapOf(event);
  if (!map) return;
  const std::optional<QVariantMap> measurement = mapOf(map->value(QStringLiteral("measurement")));
  if (!measurement) return;
  const QVariant requestId = map->value(QStringLiteral("requestId"));
  if (requestId.typeId() != QMetaType::QString) return;
  for (const auto& [nodeId, job] : jobs_) {
    if (job->requestId == requestId.toString()) {
      const std::shared_ptr<Job> keep = job;
      publish(*keep, *measurement);
      return;
    }
  }
}

void NodeProbeQueue::invalidate(bool notify) {
  ++generation_;
  cache_.clear();
  jobs_.clear();
  if (notify) emit invalidated();
}

void NodeProbeQueue::clearHistory() { cache_.clear(); }

const NodeProbeQueue::CacheEntry* NodeProbeQueue::freshEntry(const QString& nodeId) const {
  for (const CacheEntry& entry : cache_) {
    if (entry.nodeId == nodeId) return clock_.nowMs() - entry.storedAtMs < kCacheMs ? &entry : nullptr;
  }
  return nullptr;
}

void NodeProbeQueue::store(const QString& nodeId, const QVariantMap& result) {
  const qint64 now = clock_.nowMs();
  for (CacheEntry& entry : cache_) {
    if (entry.nodeId == nodeId) {
      entry.storedAtMs = now;
      entry.result = result;
      return;
    }
  }
  cache_.push_back({nodeId, now, result});
  if (cache_.size() > kMaxCached) cache_.erase(cache_.begin());
}

}  // namespace kv::ui
