#include "shell/elements/traffic.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace kv::ui {
namespace {

TEST(FormatTrafficRate, SwitchesFromKbpsToMbpsAtOneMegabit) {
  struct Case {
    std::optional<double> rate;
    const char* text;
  };
  const Case cases[] = {
      {std::nullopt, "\u2014"},  {0.0, "0.0 Kbps"},         {1'250.0, "10.0 Kbps"},
      {124'999.0, "1000.0 Kbps"}, {125'000.0, "1.0 Mbps"}, {1'000'000.0, "8.0 Mbps"},
      {12.5, "0.1 Kbps"},        {1.25e9, "10000.0 Mbps"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatTrafficRate(c.rate).toStdString(), c.text) << (c.rate ? *c.rate : -1);
  }
}

TEST(FormatTrafficRate, QmlValuesThatAreNoNumberShowTheDash) {
  TrafficFormat format;
  EXPECT_EQ(format.formatRate(QVariant()), QStringLiteral("\u2014"));
  EXPECT_EQ(format.formatRate(QVariant::fromValue(nullptr)), QStringLiteral("\u2014"));
  EXPECT_EQ(format.formatRate(QStringLiteral("125000")), QStringLiteral("\u2014"));
  EXPECT_EQ(format.formatRate(125000), QStringLiteral("1.0 Mbps"));
}

QVariantMap traffic(QVariant session, QVariant time, QVariant up, QVariant down) {
  QVariantMap m;
  if (session.isValid()) m[QStringLiteral("session")] = session;
  if (time.isValid()) m[QStringLiteral("time")] = time;
  if (up.isValid()) m[QStringLiteral("uploaded")] = up;
  if (down.isValid()) m[QStringLiteral("downloaded")] = down;
  return m;
}

// Each step folds one sample into the same meter; the expected rates are those after the step.
struct Step {
  QVariantMap sample;
  std::optional<double> up;
  std::optional<double> down;
  const char* why;
};

void runSteps(const std::vector<Step>& steps) {
  TrafficMeter meter;
  for (const auto& s : steps) {
    meter.sample(s.sample);
    EXPECT_EQ(meter.uploadRate(), s.up) << s.why;
    EXPECT_EQ(meter.downloadRate(), s.down) << s.why;
  }
}

const QVariant none;
const QString s1 = QStringLiteral("1");
const QString s2 = QStringLiteral("2");

TEST(TrafficMeter, RatesOnlyBetweenCloseSamplesOfOneSession) {
  runSteps({
      {traffic(s1, 10.0, 1000, 5000), {}, {}, "first sample of a session"},
      {traffic(s1, 12.0, 3000, 9000), 1000.0, 2000.0, "2 s later"},
      {traffic(s1, 18.0, 3600, 9000), 100.0, 0.0, "a step of exactly 6 s still counts"},
      {traffic(s1, 24.001, 4000, 9000), {}, {}, "6.001 s is too long"},
      {traffic(s1, 24.001, 4400, 9000), {}, {}, "same time"},
      {traffic(s1, 23.0, 4800, 9000), {}, {}, "time went back"},
      {traffic(s1, 25.0, 5000, 9000), 100.0, 0.0, "every refused step was stored"},
      {traffic(s2, 28.0, 5400, 9000), {}, {}, "another session"},
      {traffic(s2, 30.0, 100, 9000), {}, {}, "uploaded went down"},
      {traffic(s2, 32.0, 300, 8000), {}, {}, "downloaded went down"},
      {traffic(s2, 34.0, 500, 8400), 100.0, 200.0, "counting again"},
  });
}

TEST(TrafficMeter, ReadsNumbersInTextFormAndIntegralDoubles) {
  runSteps({
      {traffic(s1, QStringLiteral("1.5"), QStringLiteral("100"), 0), {}, {}, "texts"},
      {traffic(s1, QStringLiteral(" 3.5 "), 300.0, qulonglong{400}), 100.0, 200.0, "mixed forms"},
  });
}

TEST(TrafficMeter, UnreadableSampleResetsTheMeter) {
  const QVariantMap good = traffic(s1, 10.0, 1000, 1000);
  const QVariantMap later = traffic(s1, 12.0, 3000, 3000);
  struct Case {
    QVariantMap bad;
    const char* why;
  };
  const Case cases[] = {
      {traffic(none, 11.0, 2000, 2000), "no session"},
      {traffic(7, 11.0, 2000, 2000), "session is not a text"},
      {traffic(s1, none, 2000, 2000), "no time"},
      {traffic(s1, QStringLiteral("soon"), 2000, 2000), "time is not a number"},
      {traffic(s1, true, 2000, 2000), "time is a bool"},
      {traffic(s1, std::numeric_limits<double>::infinity(), 2000, 2000), "infinite time"},
      {traffic(s1, QStringLiteral("NaN"), 2000, 2000), "NaN time"},
      {traffic(s1, 11.0, -1, 2000), "negative uploaded"},
      {traffic(s1, 11.0, 2000, QStringLiteral("-5")), "negative downloaded in text form"},
      {traffic(s1, 11.0, 12.5, 2000), "counter with a fraction"},
      {traffic(s1, 11.0, 2000, QStringLiteral("12.5")), "counter text with a fraction"},
      {traffic(s1, 11.0, none, 2000), "no uploaded"},
      {traffic(s1, 11.0, 2000, 1e19), "counter beyond 64 bits"},
  };
  for (const auto& c : cases) {
    TrafficMeter meter;
    meter.sample(good);
    meter.sample(traffic(s1, 10.5, 1500, 1500));
    ASSERT_TRUE(meter.uploadRate()) << c.why;
    meter.sample(c.bad);
    EXPECT_FALSE(meter.uploadRate()) << c.why;
    EXPECT_FALSE(meter.downloadRate()) << c.why;
    EXPECT_FALSE(meter.session()) << c.why;
    // Starting over: the next sample of the same session is a first sample again.
    meter.sample(later);
    EXPECT_FALSE(meter.uploadRate()) << c.why;
  }
}

TEST(TrafficMeter, ResetForgetsTheSessionAndNotifiesQml) {
  TrafficMeter meter;
  QSignalSpy changed(&meter, &TrafficMeter::ratesChanged);
  meter.sample(traffic(s1, 1.0, 0, 0));
  EXPECT_EQ(changed.count(), 0);  // still no rates
  meter.sample(traffic(s1, 3.0, 2000, 4000));
  EXPECT_EQ(changed.count(), 1);
  EXPECT_EQ(meter.property("uploadRate").toDouble(), 1000.0);
  meter.reset();
  EXPECT_EQ(changed.count(), 2);
  EXPECT_TRUE(meter.property("downloadRate").isNull());
  meter.sample(traffic(s1, 5.0, 4000, 8000));
  EXPECT_FALSE(meter.uploadRate()) << "the stored counters are only compared after a new sample";
  meter.sample(traffic(s1, 7.0, 6000, 8000));
  EXPECT_EQ(meter.uploadRate(), 1000.0);
}

}  // namespace
}  // namespace kv::ui
