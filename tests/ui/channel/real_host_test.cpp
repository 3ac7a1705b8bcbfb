// The host channel with the real kestrova-host: the UI's request reaches the host and its answer
// comes back through the same channel, with both keeping their files in one per-user folder.

#include "channel/host_channel.h"

#include "ui/fake_host/fake_host_session.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QRegularExpression>

namespace kv::ui {
namespace {

using testing::invoke;
using testing::processGone;
using testing::waitUntil;

TEST(RealHost, AnswersTheDeviceIdThroughTheChannel) {
  QTemporaryDir appData;
  qputenv("APPDATA", appData.path().toLocal8Bit());
  qint64 pid = 0;
  {
    ManualUiClock clock;
    WindowsHostChannel channel(clock, QStringLiteral(KV_REAL_HOST));
    auto first = invoke(channel, QStringLiteral("deviceID"));
    ASSERT_TRUE(waitUntil([&] { return first->done(); }));
    ASSERT_TRUE(first->ok()) << first->code().toStdString() << ": " << first->message().value_or("").toStdString();
    const QString id = first->value().toString();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{64}$")).match(id).hasMatch()) << id.toStdString();

    auto again = invoke(channel, QStringLiteral("deviceIdentity"));
    ASSERT_TRUE(waitUntil([&] { return again->done(); }));
    EXPECT_EQ(again->value().toMap().value("identityID"), id);
    pid = channel.helper().hostProcessId();

    // The host keeps its files in its platform folder inside the UI's own folder.
    const auto folder = uiDataFolder();
    ASSERT_TRUE(folder.has_value());
    EXPECT_TRUE(QDir(*folder + QStringLiteral("Linux")).exists("identity.dpapi"));
  }
  // Tearing the channel down closes the host's input; it ends on its own.
  EXPECT_TRUE(waitUntil([&] { return processGone(pid); }));
  qunsetenv("APPDATA");
}

}  // namespace
}  // namespace kv::ui
