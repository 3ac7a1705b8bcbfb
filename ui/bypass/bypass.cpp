#include "bypass/bypass.h"

#include "bypass/bypass_input.h"
#include "channel/host_channel.h"
#include "shell/navigator.h"
#include "channel/variant_util.h"

#include <QStringList>

namespace kv::ui {
namespace {

MethodChannel*& defaultChannel() {
  static MethodChannel* channel = nullptr;
  return channel;
}

bool isBool(const QVariant& v) { return v.typeId() == QMetaType::Bool; }
bool isText(const QVariant& v) { return v.typeId() == QMetaType::QString; }

// The country data's date, "—" when the answer or its date is none; none for a wrongly typed one.
std::optional<QString> readUpdatedAt(const QVariant& info) {
  if (!info.isValid() || info.isNull()) return kBypassUnknownDate;
  const std::optional<QVariantMap> map = mapOf(info);
  if (!map) return std::nullopt;
  const QVariant date = map->value(QStringLiteral("updatedAt"));
  if (!date.isValid() || date.isNull()) return kBypassUnknownDate;
  if (!isText(date)) return std::nullopt;
  return date.toString();
}

}  // namespace

std::optional<BypassSettingsView> readBypassSettings(const QVariant& value) {
  const std::optional<QVariantMap> map = mapOf(value);
  if (!map) return std::nullopt;
  BypassSettingsView settings;
  const QVariant enabled = map->value(QStringLiteral("enabled"));
  if (!isBool(enabled)) return std::nullopt;
  settings.enabled = enabled.toBool();
  if (map->contains(QStringLiteral("chinaMainland"))) {
    const QVariant china = map->value(QStringLiteral("chinaMainland"));
    if (!isBool(china)) return std::nullopt;
    settings.chinaMainland = china.toBool();
  }
  const QVariant rules = map->value(QStringLiteral("rules"));
  if (rules.typeId() != QMetaType::QVariantList) return std::nullopt;
  // Fresh rule maps of exactly the two members the page shows and sends back.
  for (const QVariant& element : rules.toList()) {
    const std::optional<QVariantMap> rule = mapOf(element);
    if (!rule) return std::nullopt;
    const QVariant prefix = rule->value(QStringLiteral("prefix"));
    const QVariant on = rule->value(QStringLiteral("enabled"));
    if (!isText(prefix) || !isBool(on)) return std::nullopt;
    settings.rules.push_back(QVariantMap{{QStringLiteral("prefix"), prefix}, {QStringLiteral("enabled"), on}});
  }
  return settings;
}

void BypassPageState::setDefaultChannel(MethodChannel* channel) { defaultChannel() = channel; }

BypassPageState::BypassPageState(QObject* parent)
    : QObject(parent),
      channel_(defaultChannel() != nullptr ? defaultChannel() : hostChannel()),
      opener_(openBypassIPDialog) {}

void BypassPageState::setPlace(QQuickItem* place) {
  if (place_ == place) return;
  place_ = place;
  emit placeChanged();
}

void BypassPageState::apply(const BypassSettingsView& settings) {
  enabled_ = settings.enabled;
  chinaMainland_ = settings.chinaMainland;
  rules_ = settings.rules;
}

void BypassPageState::load() {
  if (loadRunning_) return;
  loadRunning_ = true;
  const quint64 generation = ++loadGeneration_;
  ++feedbackGeneration_;
  // A Retry keeps the disabled page, without its old failure: the notice shows the failure again
  // only if this load fails as well.
  feedback_.clear();
  emit changed();

  channel_->invokeMethod(
      QStringLiteral("getBypassRules"), QVariant(),
      [self = QPointer<BypassPageState>(this), generation](const ChannelReply& rules) {
        if (!self || generation != self->loadGeneration_) return;
        if (!rules.ok()) return self->loadFailed(generation);
        self->channel_->invokeMethod(
            QStringLiteral("getChinaRouteInfo"), QVariant(),
            [self, generation, rules = rules.value()](const ChannelReply& info) {
              if (!self || generation != self->loadGeneration_) return;
              const std::optional<BypassSettingsView> settings = readBypassSettings(rules);
              const std::optional<QString> updatedAt = info.ok() ? readUpdatedAt(info.value()) : std::nullopt;
              if (!settings || !updatedAt) return self->loadFailed(generation);
              self->updatedAt_ = *updatedAt;
              self->apply(*settings);
              self->loading_ = false;
              self->loaded_ = true;
              self->feedback_.clear();
              self->loadRunning_ = false;
              emit self->changed();
            });
      });
}

void BypassPageState::loadFailed(quint64 generation) {
  if (generation != loadGeneration_) return;
  loading_ = false;
  loaded_ = false;
  feedback_ = kBypassLoadFailedText;
  loadRunning_ = false;
  emit changed();
}

bool BypassPageState::edit(const std::function<void()>& change) {
  if (!canEdit()) return false;
  change();
  feedback_.clear();
  emit changed();
  return true;
}

void BypassPageState::setEnabled(bool enabled) {
  edit([&] { enabled_ = enabled; });
}

void BypassPageState::setChinaMainland(bool on) {
  edit([&] { chinaMainland_ = on; });
}

void BypassPageState::setRuleEnabled(int index, bool enabled) {
  if (index < 0 || index >= ruleCount()) return;
  edit([&] {
    QVariantMap rule = rules_[index].toMap();
    rule.insert(QStringLiteral("enabled"), enabled);
    rules_[index] = rule;
  });
}

void BypassPageState::deleteRule(int index) {
  if (index < 0 || index >= ruleCount()) return;
  edit([&] { rules_.removeAt(index); });
}

void BypassPageState::add() {
  if (!canAdd() || dialogOpen_) return;
  QStringList prefixes;
  for (const QVariant& rule : rules_) prefixes.push_back(rule.toMap().value(QStringLiteral("prefix")).toString());
  dialogOpen_ = true;
  opener_(place_, prefixes, [self = QPointer<BypassPageState>(this)](std::optional<QString> canonical) {
    if (self) self->added(canonical);
  });
}

void BypassPageState::added(const std::optional<QString>& canonical) {
  dialogOpen_ = false;
  if (!canonical || canonical->isEmpty() || !canAdd()) return;
  edit([&] {
    rules_.push_back(QVariantMap{{QStringLiteral("prefix"), *canonical}, {QStringLiteral("enabled"), true}});
  });
}

void BypassPageState::save() {
  ++feedbackGeneration_;
  if (!canEdit()) return;
  // Only the first rule that cannot be stored is reported, before anything is sent.
  QStringList seen;
  for (const QVariant& rule : rules_) {
    const std::optional<BypassIPInput> input =
        BypassIPInput::parse(rule.toMap().value(QStringLiteral("prefix")).toString());
    const QString problem = !input                             ? kBypassInvalidEntryText
                            : seen.contains(input->canonical()) ? kBypassDuplicateEntryText
                                                                : QString();
    if (!problem.isEmpty()) {
      feedback_ = problem;
      emit changed();
      return;
    }
    seen.push_back(input->canonical());
  }
  saving_ = true;
  feedback_.clear();
  emit changed();

  const QVariantMap settings{{QStringLiteral("enabled"), enabled_},
                             {QStringLiteral("rules"), rules_},
                             {QStringLiteral("chinaMainland"), chinaMainland_}};
  channel_->invokeMethod(
      QStringLiteral("status"), QVariant(),
      [self = QPointer<BypassPageState>(this), channel = channel_, settings](const ChannelReply& status) {
        // Connecting and disconnecting hold a session as well: the host would refuse the change.
        const QVariant word = status.value();
        const bool disconnected = status.ok() && isText(word) && word.toString() == QLatin1String("disconnected");
        if (!disconnected) {
          if (self) self->saveEnded(status.ok() ? kBypassDisconnectFirstText : kBypassSaveFailedText, std::nullopt);
          return;
        }
        // The change is sent even if the page went meanwhile; only its answer needs the page.
        channel->invokeMethod(QStringLiteral("setBypassRules"), settings, [self](const ChannelReply& stored) {
          if (!self) return;
          const std::optional<BypassSettingsView> view =
              stored.ok() ? readBypassSettings(stored.value()) : std::nullopt;
          self->saveEnded(view ? kBypassSavedText : kBypassSaveFailedText, view);
        });
      });
}

void BypassPageState::saveEnded(const QString& feedback, const std::optional<BypassSettingsView>& stored) {
  if (stored) apply(*stored);
  feedback_ = feedback;
  saving_ = false;
  emit changed();
}

QVariant BypassRoute::open(QQuickItem* place) const {
  Navigator* navigator = place != nullptr ? Navigator::of(place) : nullptr;
  if (navigator == nullptr) return {};
  return navigator->push(QUrl(kBypassPageUrl));
}

}  // namespace kv::ui
