#include "shell/elements/traffic.h"

#include <cmath>
#include <limits>

namespace kv::ui {
namespace {

constexpr double kMegabitBytesPerSecond = 125'000.0;  // 1 Mbps in bytes per second

bool isIntegralType(const QVariant& v) {
  switch (v.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
      return true;
    default:
      return false;
  }
}

bool isFloatingType(const QVariant& v) {
  return v.typeId() == QMetaType::Double || v.typeId() == QMetaType::Float;
}

// The "time" member: a number, or a text that reads as one.
std::optional<double> readSeconds(const QVariant& v) {
  if (isFloatingType(v) || isIntegralType(v)) return v.toDouble();
  if (v.typeId() != QMetaType::QString) return std::nullopt;
  bool ok = false;
  const double d = v.toString().trimmed().toDouble(&ok);
  return ok ? std::optional<double>(d) : std::nullopt;
}

// A byte counter: a whole number, or a text that reads as one. A value with a fraction part is
// no counter; it means the sample did not come from the host's counters.
std::optional<qint64> readCounter(const QVariant& v) {
  if (isIntegralType(v)) {
    if (v.typeId() == QMetaType::ULongLong || v.typeId() == QMetaType::ULong) {
      const qulonglong u = v.toULongLong();
      if (u > static_cast<qulonglong>(std::numeric_limits<qint64>::max())) return std::nullopt;
      return static_cast<qint64>(u);
    }
    return v.toLongLong();
  }
  if (isFloatingType(v)) {
    const double d = v.toDouble();
    // 2^63 is the first double above the qint64 range.
    if (!std::isfinite(d) || d != std::trunc(d) || std::fabs(d) >= 9.223372036854775808e18) return std::nullopt;
    return static_cast<qint64>(d);
  }
  if (v.typeId() != QMetaType::QString) return std::nullopt;
  bool ok = false;
  const qint64 n = v.toString().trimmed().toLongLong(&ok);
  return ok ? std::optional<qint64>(n) : std::nullopt;
}

QVariant rateValue(const std::optional<double>& rate) {
  return rate ? QVariant(*rate) : QVariant::fromValue(nullptr);
}

}  // namespace

QString formatTrafficRate(std::optional<double> bytesPerSecond) {
  if (!bytesPerSecond) return QStringLiteral("\u2014");
  const double rate = *bytesPerSecond;
  if (rate >= kMegabitBytesPerSecond) {
    return QString::number(rate * 8.0 / 1'000'000.0, 'f', 1) + QStringLiteral(" Mbps");
  }
  return QString::number(rate * 8.0 / 1'000.0, 'f', 1) + QStringLiteral(" Kbps");
}

std::optional<double> trafficRateFromVariant(const QVariant& rate) {
  if (isFloatingType(rate) || isIntegralType(rate)) return rate.toDouble();
  return std::nullopt;
}

TrafficMeter::TrafficMeter(QObject* parent) : QObject(parent) {}

void TrafficMeter::sample(const QVariantMap& traffic) {
  const QVariant sessionValue = traffic.value(QStringLiteral("session"));
  const std::optional<double> time = readSeconds(traffic.value(QStringLiteral("time")));
  const std::optional<qint64> uploaded = readCounter(traffic.value(QStringLiteral("uploaded")));
  const std::optional<qint64> downloaded = readCounter(traffic.value(QStringLiteral("downloaded")));
  if (sessionValue.typeId() != QMetaType::QString || !time || !std::isfinite(*time) || !uploaded ||
      !downloaded || *uploaded < 0 || *downloaded < 0) {
    reset();
    return;
  }
  const QString session = sessionValue.toString();
  const double step = *time - time_.value_or(*time);
  const bool sameRun = session_ && *session_ == session && step > 0 && step <= kMaxStepSeconds &&
                       *uploaded >= uploaded_ && *downloaded >= downloaded_;
  std::optional<double> upload;
  std::optional<double> download;
  if (sameRun) {
    upload = static_cast<double>(*uploaded - uploaded_) / step;
    download = static_cast<double>(*downloaded - downloaded_) / step;
  }
  session_ = session;
  time_ = *time;
  uploaded_ = *uploaded;
  downloaded_ = *downloaded;
  setRates(upload, download);
}

void TrafficMeter::reset() {
  session_.reset();
  time_.reset();
  setRates(std::nullopt, std::nullopt);
}

void TrafficMeter::setRates(std::optional<double> upload, std::optional<double> download) {
  if (upload == uploadRate_ && download == downloadRate_) return;
  uploadRate_ = upload;
  downloadRate_ = download;
  emit ratesChanged();
}

QVariant TrafficMeter::uploadRateValue() const { return rateValue(uploadRate_); }
QVariant TrafficMeter::downloadRateValue() const { return rateValue(downloadRate_); }

QString TrafficFormat::formatRate(const QVariant& bytesPerSecond) const {
  return formatTrafficRate(trafficRateFromVariant(bytesPerSecond));
}

}  // namespace kv::ui
