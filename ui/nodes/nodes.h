#pragma once
// The node list page's state: the node catalog in the interface language, every enabled node
// probed through the shared probe queue (the node chosen now first), each node's reachability and
// latency, the chosen and the recommended node, and the pick that closes the page. The page
// neither connects nor tells the host: the connection screen selects the picked node.
//
// A node can be picked only when this page measured it as reachable: a cached result shows at
// once but is the old measurement of someone else. A network change drops what was measured so
// far and lists again after 2 s; results of an older listing, a network change, a pick or the
// page's end are dropped by the generation.

#include "channel/method_channel.h"
#include "nodes/node_recommendation.h"
#include "shell/ui_clock.h"
#include "texts/localization.h"

#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QQuickItem>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace kv::ui {

class NodeProbeQueue;

namespace nodes_text {
inline constexpr CopyPair kDisabled{"已停用", "Disabled"};
inline constexpr CopyPair kNotChecked{"尚未检测", "Not checked"};
inline constexpr CopyPair kCheckUnavailable{"检测暂不可用", "Check unavailable"};
inline constexpr CopyPair kReachable{"可以连通", "Reachable"};
inline constexpr CopyPair kUnreachable{"暂时无法连通", "Unreachable"};
inline constexpr CopyPair kSelected{"当前选择", "Selected"};
inline constexpr CopyPair kRecommended{"推荐", "Recommended"};
// Source text (shown through the texts layer's `text`).
inline constexpr char kLoadFailed[] = "无法获取节点，请重试";
}  // namespace nodes_text

// The rows of a "listNodes" answer, each a fresh copy, in the host's order; none (or anything but
// a list) is an empty list, and an element that is no object is left out.
std::vector<QVariantMap> nodeRows(const QVariant& answer);

class NodesPageState : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_ELEMENT
  // The node chosen on the connection screen: probed first, marked "Selected".
  Q_PROPERTY(QString currentNodeId READ currentNodeId WRITE setCurrentNodeId NOTIFY changed)
  // The locale's tag ("en", "zh-CN"); a new one lists the catalog again in it.
  Q_PROPERTY(QString languageTag READ languageTag WRITE setLanguageTag NOTIFY changed)
  // One map per node, in list order: {id, node (the row), good, current, canPick, label {zh, en},
  // latency (" · 12 ms" or empty), badge ({zh, en} or null)}.
  Q_PROPERTY(QVariantList tiles READ tiles NOTIFY changed)
  Q_PROPERTY(int nodeCount READ nodeCount NOTIFY changed)
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(bool selecting READ selecting NOTIFY changed)
  Q_PROPERTY(bool probing READ probing NOTIFY changed)
  Q_PROPERTY(bool canRefresh READ canRefresh NOTIFY changed)
  // The failure of the last listing (shown through the texts layer's `text`), empty when none.
  Q_PROPERTY(QString error READ error NOTIFY changed)
  Q_PROPERTY(qint64 generation READ generation NOTIFY changed)

 public:
  static constexpr qint64 kNetworkRelistMs = 2'000;

  explicit NodesPageState(QObject* parent = nullptr);
  ~NodesPageState() override;

  // What the states made from now on use; null restores the app's own.
  static void setDefaultChannel(MethodChannel* channel);
  static void setDefaultClock(UiClock* clock);
  static void setDefaultProbeQueue(NodeProbeQueue* queue);
  void setChannel(MethodChannel& channel) { channel_ = &channel; }
  void setClock(UiClock& clock) { clock_ = &clock; }
  void setProbeQueue(NodeProbeQueue& queue) { queue_ = &queue; }

  const QString& currentNodeId() const { return currentNodeId_; }
  void setCurrentNodeId(const QString& id);
  const QString& languageTag() const { return languageTag_; }
  void setLanguageTag(const QString& tag);

  QVariantList tiles() const;
  int nodeCount() const { return static_cast<int>(nodes_.size()); }
  bool loading() const { return loading_; }
  bool selecting() const { return selecting_; }
  bool probing() const { return probing_; }
  bool canRefresh() const { return !loading_ && !selecting_ && !probing_; }
  QString error() const { return error_.value_or(QString()); }
  qint64 generation() const { return generation_; }
  // Measured as reachable by this page (a progress sample counts, a cached result does not).
  bool reachable(const QString& nodeId) const;
  bool canPick(const QString& nodeId) const;
  const NodeRecommendation& recommendation() const { return recommendation_; }

  // Lists the catalog again and probes it (the refresh button).
  Q_INVOKABLE void load();
  // A tap on a node's tile: closes the page with the node (picked) when it can be picked.
  Q_INVOKABLE void select(const QString& nodeId);

  void classBegin() override {}
  void componentComplete() override { start(); }
  void start();
  void dispose();

 signals:
  void changed();
  // The page's answer: {nodeId, nodeName, nodeNameI18n, nodeRegion, nodeRegionI18n, measurement}.
  void picked(const QVariantMap& answer);

 private:
  bool shown() const { return started_ && !disposed_; }
  void probeOne(const QString& nodeId, qint64 generation, std::function<void()> ended);
  void probeNetworkChanged();
  const QVariantMap* row(const QString& nodeId) const;

  MethodChannel* channel_;
  UiClock* clock_;
  NodeProbeQueue* queue_;
  QMetaObject::Connection queueConnection_;
  bool started_ = false;
  bool disposed_ = false;

  QString currentNodeId_;
  QString languageTag_;
  std::optional<QString> listedTag_;
  std::vector<QVariantMap> nodes_;
  std::map<QString, QVariantMap> latest_;
  std::map<QString, QVariantMap> shownResults_;
  bool loading_ = true;
  bool selecting_ = false;
  bool probing_ = false;
  NodeRecommendation recommendation_;
  std::optional<QString> error_;
  qint64 generation_ = 0;
  std::unique_ptr<UiTimer> refreshTimer_;
};

}  // namespace kv::ui
