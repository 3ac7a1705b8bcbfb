#include "nodes/nodes.h"

#include "channel/host_channel.h"
#include "channel/variant_util.h"
#include "nodes/node_probe_queue.h"

#include <cmath>

namespace kv::ui {
namespace text = nodes_text;
namespace {

struct Defaults {
  MethodChannel* channel = nullptr;
  UiClock* clock = nullptr;
  NodeProbeQueue* queue = nullptr;
};
Defaults& defaults() {
  static Defaults d;
  return d;
}

QString textOf(const QVariant& v) { return isTextValue(v) ? v.toString() : QString(); }

const QVariantMap kUnavailable{{QStringLiteral("unavailable"), true}};

}  // namespace

std::vector<QVariantMap> nodeRows(const QVariant& answer) {
  std::vector<QVariantMap> rows;
  if (answer.typeId() != QMetaType::QVariantList) return rows;
  for (const QVariant& element : answer.toList()) {
    if (std::optional<QVariantMap> row = mapOf(element)) rows.push_back(std::move(*row));
  }
  return rows;
}

void NodesPageState::setDefaultChannel(MethodChannel* channel) { defaults().channel = channel; }
void NodesPageState::setDefaultClock(UiClock* clock) { defaults().clock = clock; }
void NodesPageState::setDefaultProbeQueue(NodeProbeQueue* queue) { defaults().queue = queue; }

NodesPageState::NodesPageState(QObject* parent)
    : QObject(parent),
      channel_(defaults().channel != nullptr ? defaults().channel : hostChannel()),
      clock_(defaults().clock != nullptr ? defaults().clock : &systemUiClock()),
      queue_(defaults().queue != nullptr ? defaults().queue : &NodeProbeQueue::shared()) {}

NodesPageState::~NodesPageState() { dispose(); }

void NodesPageState::setCurrentNodeId(const QString& id) {
  if (currentNodeId_ == id) return;
  currentNodeId_ = id;
  emit changed();
}

void NodesPageState::setLanguageTag(const QString& tag) {
  if (languageTag_ == tag) return;
  languageTag_ = tag;
  emit changed();
  if (shown() && listedTag_ != tag) {
    listedTag_ = tag;
    load();
  }
}

void NodesPageState::start() {
  if (started_) return;
  started_ = true;
  queueConnection_ = connect(queue_, &NodeProbeQueue::invalidated, this, &NodesPageState::probeNetworkChanged);
  listedTag_ = languageTag_;
  load();
}

void NodesPageState::dispose() {
  if (disposed_) return;
  disposed_ = true;
  ++generation_;
  refreshTimer_.reset();
  disconnect(queueConnection_);
}

const QVariantMap* NodesPageState::row(const QString& nodeId) const {
  for (const QVariantMap& node : nodes_) {
    if (textOf(node.value(QStringLiteral("id"))) == nodeId) return &node;
  }
  return nullptr;
}

void NodesPageState::load() {
  if (!shown()) return;
  refreshTimer_.reset();
  const qint64 generation = ++generation_;
  loading_ = true;
  error_.reset();
  latest_.clear();
  recommendation_ = NodeRecommendation();
  emit changed();
  channel_->invokeMethod(
      QStringLiteral("listNodes"), QVariantMap{{QStringLiteral("lang"), listedTag_.value_or(languageTag_)}},
      [self = QPointer<NodesPageState>(this), generation](const ChannelReply& reply) {
        if (!self || !self->shown() || self->generation_ != generation) return;
        if (!reply.ok()) {
          const std::optional<QString>& message = reply.failure().message;
          self->error_ = message && !message->isEmpty() ? *message : QString::fromUtf8(text::kLoadFailed);
          self->loading_ = false;
          emit self->changed();
          return;
        }
        self->nodes_ = nodeRows(reply.value());
        self->loading_ = false;
        for (auto it = self->shownResults_.begin(); it != self->shownResults_.end();) {
          it = self->row(it->first) == nullptr ? self->shownResults_.erase(it) : std::next(it);
        }
        self->probing_ = true;
        emit self->changed();

        std::vector<QString> order;
        for (const QVariantMap& node : self->nodes_) {
          const QString id = textOf(node.value(QStringLiteral("id")));
          if (isTrueValue(node.value(QStringLiteral("enabled"))) && id == self->currentNodeId_) order.push_back(id);
        }
        for (const QVariantMap& node : self->nodes_) {
          const QString id = textOf(node.value(QStringLiteral("id")));
          if (isTrueValue(node.value(QStringLiteral("enabled"))) && id != self->currentNodeId_) order.push_back(id);
        }
        auto allEnded = [self, generation] {
          if (!self || !self->shown() || self->generation_ != generation) return;
          self->recommendation_.finish();
          self->probing_ = false;
          emit self->changed();
        };
        if (order.empty()) return allEnded();
        auto remaining = std::make_shared<std::size_t>(order.size());
        for (const QString& id : order) {
          self->probeOne(id, generation, [remaining, allEnded] {
            if (--*remaining == 0) allEnded();
          });
        }
      });
}

void NodesPageState::probeOne(const QString& nodeId, qint64 generation, std::function<void()> ended) {
  if (!shown() || generation_ != generation) return ended();
  const QPointer<NodesPageState> self(this);
  auto current = [self, generation] { return self && self->shown() && self->generation_ == generation; };
  queue_->probe(
      nodeId, probeNodeRequest(*channel_),
      [self, current, nodeId](const QVariantMap& update) {
        if (!current()) return;
        self->latest_[nodeId] = update;
        if (isTrueValue(update.value(QStringLiteral("fromCache"))) && !self->shownResults_.count(nodeId)) {
          self->shownResults_[nodeId] = update;
        }
        emit self->changed();
      },
      current, nodeId == currentNodeId_,
      [self, current, nodeId, ended](const ChannelReply& outcome) {
        if (current()) {
          if (outcome.ok()) {
            const QVariantMap result = outcome.value().toMap();
            self->shownResults_[nodeId] = result;
            self->recommendation_.record(nodeId, result);
          } else {
            // Refused (a connection exists, the host runs four probes) or failed: not pickable.
            self->latest_[nodeId] = kUnavailable;
            self->shownResults_[nodeId] = kUnavailable;
          }
          emit self->changed();
        }
        ended();
      });
}

void NodesPageState::probeNetworkChanged() {
  if (!shown() || selecting_) return;
  ++generation_;
  latest_.clear();
  recommendation_ = NodeRecommendation();
  probing_ = false;
  loading_ = nodes_.empty();
  // The tiles keep what they show until new results arrive; repeated changes relist once, after
  // the last.
  refreshTimer_ = clock_->singleShot(kNetworkRelistMs, [this] {
    refreshTimer_.reset();
    if (shown() && !selecting_) load();
  });
  emit changed();
}

bool NodesPageState::reachable(const QString& nodeId) const {
  const QVariantMap* node = row(nodeId);
  if (node == nullptr || !isTrueValue(node->value(QStringLiteral("enabled")))) return false;
  const auto it = latest_.find(nodeId);
  if (it == latest_.end()) return false;
  const QVariantMap& r = it->second;
  return isTrueValue(r.value(QStringLiteral("reachable"))) && !isTrueValue(r.value(QStringLiteral("fromCache"))) &&
         !isTrueValue(r.value(QStringLiteral("incomplete"))) && !isTrueValue(r.value(QStringLiteral("unavailable")));
}

bool NodesPageState::canPick(const QString& nodeId) const { return reachable(nodeId) && !loading_ && !selecting_; }

void NodesPageState::select(const QString& nodeId) {
  if (!shown() || !canPick(nodeId)) return;
  const QVariantMap node = *row(nodeId);
  selecting_ = true;
  ++generation_;
  QVariantMap measurement = latest_.at(nodeId);
  for (const char* key : {"name", "nameI18n", "region", "regionI18n"}) {
    measurement.insert(QLatin1String(key), node.value(QLatin1String(key)));
  }
  measurement.insert(QStringLiteral("enabled"), true);
  const QVariantMap answer{{QStringLiteral("nodeId"), node.value(QStringLiteral("id"))},
                           {QStringLiteral("nodeName"), node.value(QStringLiteral("name"))},
                           {QStringLiteral("nodeNameI18n"), node.value(QStringLiteral("nameI18n"))},
                           {QStringLiteral("nodeRegion"), node.value(QStringLiteral("region"))},
                           {QStringLiteral("nodeRegionI18n"), node.value(QStringLiteral("regionI18n"))},
                           {QStringLiteral("measurement"), measurement}};
  emit changed();
  emit picked(answer);
}

QVariantList NodesPageState::tiles() const {
  QVariantList out;
  for (const QVariantMap& node : nodes_) {
    const QString id = textOf(node.value(QStringLiteral("id")));
    const bool enabled = isTrueValue(node.value(QStringLiteral("enabled")));
    const auto it = shownResults_.find(id);
    const QVariantMap* s = it != shownResults_.end() ? &it->second : nullptr;
    const bool unavailable =
        s != nullptr && (isTrueValue(s->value(QStringLiteral("unavailable"))) || isTrueValue(s->value(QStringLiteral("incomplete"))));
    const bool good = enabled && s != nullptr && isTrueValue(s->value(QStringLiteral("reachable"))) && !unavailable;
    const CopyPair& label = !enabled      ? text::kDisabled
                            : s == nullptr ? text::kNotChecked
                            : unavailable  ? text::kCheckUnavailable
                            : good         ? text::kReachable
                                           : text::kUnreachable;
    QString latency;
    if (good) {
      if (const std::optional<double> ms = usableLatency(*s)) {
        latency = QStringLiteral(" \u00b7 %1 ms").arg(static_cast<qint64>(std::round(*ms)));
      }
    }
    const bool current = id == currentNodeId_;
    QVariant badge = QVariant::fromValue(nullptr);
    if (current) {
      badge = copyPairValue(text::kSelected);
    } else if (recommendation_.recommendedId() == id) {
      badge = copyPairValue(text::kRecommended);
    }
    out.push_back(QVariantMap{{QStringLiteral("id"), id},
                              {QStringLiteral("node"), node},
                              {QStringLiteral("good"), good},
                              {QStringLiteral("current"), current},
                              {QStringLiteral("canPick"), canPick(id)},
                              {QStringLiteral("label"), copyPairValue(label)},
                              {QStringLiteral("latency"), latency},
                              {QStringLiteral("badge"), badge}});
  }
  return out;
}

}  // namespace kv::ui
