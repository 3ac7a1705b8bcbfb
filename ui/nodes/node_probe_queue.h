#pragma once
// The UI's one scheduler of node probes ("probeNode"). Every screen that wants a node measured asks
// the queue, which runs at most three probes at a time (a priority request jumps the waiting line),
// merges the requests for one node into one job so the host is asked once, hands every interested
// caller the interim results (a fresh cached result, the host's progress sample, a first failed
// attempt), keeps complete reachable results for 20 s, repeats an incomplete retryable probe once
// after 500 ms, and forgets everything when the network changes: no result measured on the old
// network may reach a screen.
//
// A cached result's age is read on the UI clock, which is monotonic: a wall clock set back would
// keep old results fresh.

#include "channel/method_channel.h"
#include "shell/ui_clock.h"

#include <QObject>
#include <QString>
#include <QVariantMap>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace kv::ui {

// Sends one probe request ({"id", "requestId"}) and answers once with the host's result.
using ProbeRequest = std::function<void(const QVariantMap& arguments, ReplyFn reply)>;
// Receives a result as it arrives; each call gets a copy of its own.
using ProbeUpdate = std::function<void(const QVariantMap& result)>;
// True while the caller still wants results (its page is shown, its generation unchanged).
using ProbeCurrent = std::function<bool()>;
// The job's outcome: the final result map, or the request's failure.
using ProbeDone = std::function<void(const ChannelReply& outcome)>;

// "probeNode" through `channel`, the request every caller hands the queue.
ProbeRequest probeNodeRequest(MethodChannel& channel);

class NodeProbeQueue : public QObject {
  Q_OBJECT

 public:
  static constexpr int kMaxRunning = 3;
  static constexpr qint64 kCacheMs = 20'000;
  static constexpr std::size_t kMaxCached = 100;  // nodes
  static constexpr qint64 kRetryPauseMs = 500;

  explicit NodeProbeQueue(UiClock& clock, QObject* parent = nullptr);
  ~NodeProbeQueue() override;

  // The process's queue, made at first use on the real clock.
  static NodeProbeQueue& shared();

  // Asks for a measurement of `nodeId`. `onUpdate` runs (while `isCurrent` holds) with a fresh
  // cached result before this returns, with the latest result of a job it joins, and then with
  // what the job hands on; `done` gets the job's outcome, possibly before this returns when the
  // job ends without asking the host.
  void probe(const QString& nodeId, ProbeRequest request, ProbeUpdate onUpdate, ProbeCurrent isCurrent,
             bool priority, ProbeDone done);
  // The network changed: the cache and the jobs are dropped and the generation moves on, so
  // running jobs end with "network_changed" and waiting ones without asking the host. With
  // `notify`, `invalidated` is emitted.
  void invalidate(bool notify = true);
  // One "nodeProbeProgress" event's arguments: {"requestId", "measurement"}.
  void progress(const QVariant& event);
  // Empties the cache; jobs and the generation stay.
  void clearHistory();

  quint64 generation() const { return generation_; }
  int running() const { return running_; }
  std::size_t waiting() const { return waiting_.size(); }
  std::size_t cached() const { return cache_.size(); }

 signals:
  // The listeners' notice after a network change.
  void invalidated();

 private:
  struct Listener {
    ProbeCurrent isCurrent;
    ProbeUpdate onUpdate;
  };
  struct Job {
    QString nodeId;
    quint64 generation = 0;
    QString requestId;
    ProbeRequest request;
    std::vector<Listener> listeners;
    std::optional<QVariantMap> latest;
    std::vector<ProbeDone> waiters;
    std::unique_ptr<UiTimer> pause;
  };
  using Task = std::function<void(std::function<void()> finished)>;
  struct CacheEntry {
    QString nodeId;
    qint64 storedAtMs = 0;
    QVariantMap result;
  };

  QString nextRequestId(quint64 generation);
  void run(Task task, bool priority);
  void drain();
  void work(const std::shared_ptr<Job>& job, std::function<void()> finished);
  void attempt(const std::shared_ptr<Job>& job, std::optional<QVariantMap> extra, std::function<void()> finished);
  void finish(const std::shared_ptr<Job>& job, QVariantMap result, std::optional<QVariantMap> extra, int attempts,
              const std::function<void()>& finished);
  void end(const std::shared_ptr<Job>& job, const ChannelReply& outcome, const std::function<void()>& finished);
  bool anyCurrent(const Job& job) const;
  void publish(Job& job, const QVariantMap& result);
  void store(const QString& nodeId, const QVariantMap& result);
  const CacheEntry* freshEntry(const QString& nodeId) const;

  UiClock& clock_;
  std::deque<Task> waiting_;
  std::map<QString, std::shared_ptr<Job>> jobs_;
  std::set<std::shared_ptr<Job>> working_;  // jobs whose work has started and not ended
  std::vector<CacheEntry> cache_;           // in insertion order
  int running_ = 0;
  quint64 generation_ = 0;
  quint64 requests_ = 0;
  bool draining_ = false;
};

}  // namespace kv::ui
