#pragma once
// Upload and download rates for the connection screen: the host reports running byte counters in
// its "state" event; the meter turns two consecutive samples of one session into rates, and
// formatTrafficRate writes a rate the way the traffic panel shows it.

#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace kv::ui {

// "—" for no rate; from one megabit per second on "<x.x> Mbps", below it "<x.x> Kbps" (decimal
// units: 1 Kbps = 1,000 bits per second).
QString formatTrafficRate(std::optional<double> bytesPerSecond);

// Reads a rate handed over from QML or a controller: a number is a rate, anything else (null,
// undefined, text) is none.
std::optional<double> trafficRateFromVariant(const QVariant& rate);

// One per connection screen. Samples arrive about every 2 s while connected; a rate is known only
// between two samples of the same session that are close enough in time and whose counters did
// not go back, so a reconnect, a host restart or a long pause never shows a bogus spike.
class TrafficMeter : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // Bytes per second, or null while no rate is known.
  Q_PROPERTY(QVariant uploadRate READ uploadRateValue NOTIFY ratesChanged)
  Q_PROPERTY(QVariant downloadRate READ downloadRateValue NOTIFY ratesChanged)

 public:
  // Longest gap between two samples that still gives a rate; a longer one (the app was in the
  // background, the host stalled) would average over time the user did not see.
  static constexpr double kMaxStepSeconds = 6.0;

  explicit TrafficMeter(QObject* parent = nullptr);

  // Folds one traffic sample ({"session", "time", "uploaded", "downloaded"}) into the meter. A
  // sample that cannot be read resets it.
  Q_INVOKABLE void sample(const QVariantMap& traffic);
  // Forgets the session, the time and both rates; the next sample starts over.
  Q_INVOKABLE void reset();

  std::optional<double> uploadRate() const { return uploadRate_; }
  std::optional<double> downloadRate() const { return downloadRate_; }
  const std::optional<QString>& session() const { return session_; }

 signals:
  void ratesChanged();

 private:
  QVariant uploadRateValue() const;
  QVariant downloadRateValue() const;
  void setRates(std::optional<double> upload, std::optional<double> download);

  std::optional<QString> session_;
  std::optional<double> time_;
  qint64 uploaded_ = 0;
  qint64 downloaded_ = 0;
  std::optional<double> uploadRate_;
  std::optional<double> downloadRate_;
};

// formatTrafficRate for QML: `Traffic.formatRate(rate)` with a number, null or undefined.
class TrafficFormat : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(Traffic)
  QML_SINGLETON

 public:
  using QObject::QObject;
  Q_INVOKABLE QString formatRate(const QVariant& bytesPerSecond) const;
};

}  // namespace kv::ui
