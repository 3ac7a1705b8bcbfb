#pragma once
// The recommended node: the fastest of the nodes measured as reachable in one run of probes. Until
// the run has ended the first usable result stands, so a screen can show a node at once.

#include <QString>
#include <QVariantMap>

#include <optional>
#include <utility>
#include <vector>

namespace kv::ui {

class NodeRecommendation {
 public:
  // Keeps a copy of `result` when it is a finished measurement of a reachable node: reachable,
  // not from the cache, not incomplete, not a preliminary sample. A later result for the same node
  // replaces the earlier one in its place. The first kept node is recommended until `finish`.
  void record(const QString& nodeId, const QVariantMap& result);
  // Recommends the node with the lowest latency (a finite number of at least 0); an equal latency
  // keeps the earlier node. Without any such latency the first kept node stays.
  void finish();

  const std::optional<QString>& recommendedId() const { return recommendedId_; }
  // The kept result of the recommended node, none without one.
  std::optional<QVariantMap> measurement() const;
  const std::vector<std::pair<QString, QVariantMap>>& results() const { return results_; }

 private:
  std::vector<std::pair<QString, QVariantMap>> results_;  // in the order they were kept
  std::optional<QString> recommendedId_;
};

// A probe result's "latencyMs" when it is a finite number of at least 0.
std::optional<double> usableLatency(const QVariantMap& result);

}  // namespace kv::ui
