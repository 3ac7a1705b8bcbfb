#pragma once
// The bypass rules page's state: the two switches, the manual rules and the one feedback line,
// read from the host, edited on the page and written back only on Save, while the VPN is
// disconnected. The host checks and stores the rules; the page checks them first so that a typo
// or a duplicate is reported without a round trip.

#include "bypass/bypass_dialog.h"
#include "channel/method_channel.h"

#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QQuickItem>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <optional>

namespace kv::ui {

// The host keeps at most this many manual rules.
inline constexpr int kMaxBypassRules = 32;

// The page's feedback texts (English; shown through clientText).
inline const QString kBypassLoadFailedText = QStringLiteral("Could not load bypass rules. Retry before making changes.");
inline const QString kBypassDisconnectFirstText = QStringLiteral("Disconnect VPN before changing bypass rules.");
inline const QString kBypassSaveFailedText = QStringLiteral(
    "Invalid bypass rules. Use up to 32 IP addresses or subnets; tunnel, DNS and special addresses cannot be excluded.");
inline const QString kBypassSavedText = QStringLiteral("Saved. Rules apply to the next VPN connection.");

// The date shown while the country data's date is not known.
inline const QString kBypassUnknownDate = QStringLiteral("\u2014");

// The settings as the host's getBypassRules and setBypassRules carry them.
struct BypassSettingsView {
  bool enabled = false;
  QVariantList rules;  // maps {prefix: text, enabled: bool}, in their order
  bool chinaMainland = false;
};
// None when `value` is not such a map: "enabled" a bool, "rules" a list of maps each with a text
// "prefix" and a bool "enabled", "chinaMainland" a bool or absent.
std::optional<BypassSettingsView> readBypassSettings(const QVariant& value);

class BypassPageState : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_ELEMENT
  // The page: the dialog opens over its navigator.
  Q_PROPERTY(QQuickItem* place READ place WRITE setPlace NOTIFY placeChanged)
  Q_PROPERTY(bool enabled READ enabled NOTIFY changed)
  Q_PROPERTY(bool chinaMainland READ chinaMainland NOTIFY changed)
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(bool saving READ saving NOTIFY changed)
  Q_PROPERTY(bool loaded READ loaded NOTIFY changed)
  // A Retry after a failed load is under way (the page stays as it is meanwhile).
  Q_PROPERTY(bool retrying READ retrying NOTIFY changed)
  Q_PROPERTY(QString updatedAt READ updatedAt NOTIFY changed)
  Q_PROPERTY(QVariantList rules READ rules NOTIFY changed)
  Q_PROPERTY(int ruleCount READ ruleCount NOTIFY changed)
  Q_PROPERTY(int maxRules READ maxRules CONSTANT)
  // The English feedback text, empty when there is none; `saved` tells the success apart.
  Q_PROPERTY(QString feedback READ feedback NOTIFY changed)
  Q_PROPERTY(bool saved READ saved NOTIFY changed)
  Q_PROPERTY(qint64 feedbackGeneration READ feedbackGeneration NOTIFY changed)
  // Switches, delete buttons and Save; the add button needs room for one more rule as well.
  Q_PROPERTY(bool canEdit READ canEdit NOTIFY changed)
  Q_PROPERTY(bool canAdd READ canAdd NOTIFY changed)

 public:
  // Opens the add dialog for `place` with the listed prefixes and answers once.
  using DialogOpener = std::function<void(QQuickItem* place, const QStringList& existing, BypassDialogAnswer)>;

  explicit BypassPageState(QObject* parent = nullptr);

  // The channel of the states made from now on; null restores hostChannel(). Tests install theirs
  // before the page is made, since it loads at once.
  static void setDefaultChannel(MethodChannel* channel);
  void setChannel(MethodChannel& channel) { channel_ = &channel; }
  void setDialogOpener(DialogOpener opener) { opener_ = std::move(opener); }

  QQuickItem* place() const { return place_; }
  void setPlace(QQuickItem* place);

  bool enabled() const { return enabled_; }
  bool chinaMainland() const { return chinaMainland_; }
  bool loading() const { return loading_; }
  bool saving() const { return saving_; }
  bool loaded() const { return loaded_; }
  bool retrying() const { return loadRunning_ && !loading_; }
  const QString& updatedAt() const { return updatedAt_; }
  const QVariantList& rules() const { return rules_; }
  int ruleCount() const { return static_cast<int>(rules_.size()); }
  int maxRules() const { return kMaxBypassRules; }
  const QString& feedback() const { return feedback_; }
  bool saved() const { return feedback_ == kBypassSavedText; }
  qint64 feedbackGeneration() const { return feedbackGeneration_; }
  bool canEdit() const { return loaded_ && !saving_; }
  bool canAdd() const { return canEdit() && ruleCount() < kMaxBypassRules; }

  // Reads the settings and the country data's date (at start and on Retry); a second call while
  // one runs does nothing.
  Q_INVOKABLE void load();
  // Edits on the page only; each clears the feedback.
  Q_INVOKABLE void setEnabled(bool enabled);
  Q_INVOKABLE void setChinaMainland(bool on);
  Q_INVOKABLE void setRuleEnabled(int index, bool enabled);
  Q_INVOKABLE void deleteRule(int index);
  // Opens the add dialog; its answer becomes a new enabled rule at the end.
  Q_INVOKABLE void add();
  // Checks the rules, then writes them to the host unless the VPN is in use.
  Q_INVOKABLE void save();

  void classBegin() override {}
  void componentComplete() override { load(); }

 signals:
  void placeChanged();
  void changed();

 private:
  void apply(const BypassSettingsView& settings);
  void loadFailed(quint64 generation);
  void saveEnded(const QString& feedback, const std::optional<BypassSettingsView>& stored);
  void added(const std::optional<QString>& canonical);
  bool edit(const std::function<void()>& change);

  MethodChannel* channel_;
  DialogOpener opener_;
  QPointer<QQuickItem> place_;

  bool enabled_ = false;
  bool chinaMainland_ = false;
  bool loading_ = true;
  bool saving_ = false;
  bool loaded_ = false;
  QString updatedAt_ = kBypassUnknownDate;
  QVariantList rules_;
  QString feedback_;
  qint64 feedbackGeneration_ = 0;

  quint64 loadGeneration_ = 0;
  bool loadRunning_ = false;
  bool dialogOpen_ = false;
};

// The page's route: the connection screen opens it with BypassRoute.open(item) from its "Bypass VPN"
// action.
inline const QString kBypassRouteName = QStringLiteral("bypass");
inline const QString kBypassPageUrl = QStringLiteral("qrc:/qt/qml/Kestrova/BypassPage.qml");

class BypassRoute : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(QString name READ name CONSTANT)
  Q_PROPERTY(QString url READ url CONSTANT)

 public:
  using QObject::QObject;
  QString name() const { return kBypassRouteName; }
  QString url() const { return kBypassPageUrl; }
  // Pushes the page on the place's navigator; the page item, or null when there is no navigator.
  Q_INVOKABLE QVariant open(QQuickItem* place) const;
};

}  // namespace kv::ui
