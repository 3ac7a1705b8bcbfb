#include "nodes/node_recommendation.h"

#include "channel/variant_util.h"

#include <cmath>

namespace kv::ui {
std::optional<double> usableLatency(const QVariantMap& result) {
  const QVariant latency = result.value(QStringLiteral("latencyMs"));
  if (!isNumberValue(latency)) return std::nullopt;
  const double value = latency.toDouble();
  if (!std::isfinite(value) || value < 0) return std::nullopt;
  return value;
}

void NodeRecommendation::record(const QString& nodeId, const QVariantMap& result) {
  if (!isTrueValue(result.value(QStringLiteral("reachable"))) || isTrueValue(result.value(QStringLiteral("fromCache"))) ||
      isTrueValue(result.value(QStringLiteral("incomplete"))) ||
      result.value(QStringLiteral("sampleStage")).toString() == QLatin1String("preliminary")) {
    return;
  }
  bool replaced = false;
  for (auto& [id, kept] : results_) {
    if (id == nodeId) {
      kept = result;
      replaced = true;
      break;
    }
  }
  if (!replaced) results_.emplace_back(nodeId, result);
  if (!recommendedId_) recommendedId_ = nodeId;
}

void NodeRecommendation::finish() {
  std::optional<double> best;
  for (const auto& [id, result] : results_) {
    const std::optional<double> latency = usableLatency(result);
    if (latency && (!best || *latency < *best)) {
      best = latency;
      recommendedId_ = id;
    }
  }
}

std::optional<QVariantMap> NodeRecommendation::measurement() const {
  if (!recommendedId_) return std::nullopt;
  for (const auto& [id, result] : results_) {
    if (id == *recommendedId_) return result;
  }
  return std::nullopt;
}

}  // namespace kv::ui
