// The shared screen elements as screens use them: found by name, clicked, and following the
// interface language.

#include "shell/design.h"
#include "shell/elements/device_info.h"
#include "shell/failure_dialog.h"
#include "shell/navigator.h"
#include "qml_scene.h"
#include "shell/ui_clock.h"
#include "ui_test_support.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QQuickItem>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

namespace kv::ui {
namespace {

using testing::clickItem;
using testing::findItem;
using testing::QmlScene;
using testing::settle;
using testing::settleUntil;

QString textOf(QQuickItem* item) { return item ? item->property("text").toString() : QStringLiteral("<missing>"); }

// A line of the stable status element sits in a box whose height the candidates fix; the labels
// beside it show what one line and two lines of the same font take.
constexpr char kStatusScene[] = R"(
import QtQuick
import QtQuick.Controls
import Kestrova
Item {
    property alias line: line
    property alias oneLine: oneLine
    property alias twoLines: twoLines
    StableStatusText {
        id: line
        objectName: "status"
        width: 300
        font.pixelSize: 20
        text: "Connected"
        candidates: ["Connected", "Disconnected"]
    }
    Label { id: oneLine; font.pixelSize: 20; text: "Connected" }
    Label { id: twoLines; font.pixelSize: 20; width: 300; wrapMode: Text.Wrap; horizontalAlignment: Text.AlignHCenter
            text: "Preparing a secure connection for you, please wait a moment" }
}
)";

TEST(StableStatusText, HeightFollowsTheTallestCandidateWhateverItShows) {
  QmlScene scene(kStatusScene);
  ASSERT_TRUE(scene.ok());
  QQuickItem* line = findItem(scene.window(), "status");
  ASSERT_NE(line, nullptr);
  const qreal one = scene.eval("oneLine.implicitHeight").toReal();
  const qreal two = scene.eval("twoLines.implicitHeight").toReal();
  ASSERT_GT(two, one * 1.5) << "the long text must wrap at 300 px";

  EXPECT_EQ(line->height(), std::ceil(one)) << "all candidates fit one line";

  // One candidate wraps at this width: every text gets the two-line box.
  scene.eval("line.candidates = ['Connected', twoLines.text]");
  EXPECT_EQ(line->height(), std::ceil(two));
  scene.eval("line.text = 'Disconnected'");
  EXPECT_EQ(line->height(), std::ceil(two));

  // The current text counts even when it is none of the candidates.
  scene.eval("line.candidates = ['Connected']");
  EXPECT_EQ(line->height(), std::ceil(one));
  scene.eval("line.text = twoLines.text");
  EXPECT_EQ(line->height(), std::ceil(two));

  // Wider, the long text fits one line again.
  scene.eval("line.width = 2000");
  EXPECT_EQ(line->height(), std::ceil(one));

  // The shown text sits centred in the box.
  QQuickItem* label = line->findChild<QQuickItem*>("stable-status-label");
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->height(), line->height());
  EXPECT_EQ(label->property("verticalAlignment").toInt(), Qt::AlignVCenter);
}

TEST(StableStatusText, MeasuresLikeTheLabelThatDrawsIt) {
  QFont font;
  font.setPixelSize(20);
  const int one = stableTextHeight({QStringLiteral("Connected")}, QStringLiteral("Connected"), font, 300);
  const int two = stableTextHeight({QStringLiteral("Connected")}, QStringLiteral("Preparing a secure connection…"), font, 120);
  const int blank = stableTextHeight({}, QStringLiteral(" "), font, 300);
  EXPECT_GT(one, 0);
  EXPECT_EQ(blank, one) << "a blank line still takes one line";
  EXPECT_GE(two, 2 * one - 1);
  EXPECT_EQ(stableTextHeight({}, QStringLiteral("Preparing a secure connection…"), font, 0), one)
      << "no width: no wrapping";
}

constexpr char kPageBodyScene[] = R"(
import QtQuick
import Kestrova
Item {
    PageBody {
        id: body
        objectName: "body"
        anchors.fill: parent
        Rectangle { objectName: "first"; implicitHeight: 40; color: "red" }
        FailureNotice { objectName: "notice"; message: "" }
        Rectangle { objectName: "hidden"; implicitHeight: 30; visible: false }
        Rectangle { objectName: "second"; implicitHeight: 50; color: "blue" }
    }
}
)";

TEST(PageBody, NoticeGoesOnTopAndTheOtherElementsCloseUp) {
  QmlScene scene(kPageBodyScene, QSize(1000, 600));
  ASSERT_TRUE(scene.ok());
  settle();
  auto* first = scene.root()->findChild<QQuickItem*>("first");
  auto* second = scene.root()->findChild<QQuickItem*>("second");
  auto* notice = scene.root()->findChild<QQuickItem*>("notice");
  auto* column = scene.root()->findChild<QQuickItem*>("page-body-column");
  auto* overlay = scene.root()->findChild<QQuickItem*>("page-body-overlay");
  ASSERT_TRUE(first && second && notice && column && overlay);

  EXPECT_EQ(notice->parentItem(), overlay);
  EXPECT_EQ(first->parentItem(), column);
  EXPECT_EQ(second->y(), first->y() + first->height() + column->property("spacing").toReal())
      << "neither the notice nor the hidden element leaves a gap";
  EXPECT_GT(overlay->z(), column->parentItem()->z());

  // Content at most 600 wide, centred, every element stretched to it.
  EXPECT_EQ(column->width(), 600);
  EXPECT_EQ(first->width(), 600);
  EXPECT_EQ(second->width(), 600);
  EXPECT_EQ(column->mapToScene(QPointF(0, 0)).x(), 200);

  // In a narrow window the content takes the width less the padding.
  scene.window().resize(400, 600);
  scene.root()->setSize(QSizeF(400, 600));
  settle();
  EXPECT_LT(column->width(), 400);
  EXPECT_EQ(first->width(), column->width());
}

constexpr char kCardScene[] = R"(
import QtQuick
import Kestrova
Item {
    id: scene
    Navigator { host: scene }
    property alias card: card
    DeviceInfoCard {
        id: card
        width: 400
        deviceId: "5f0c1e2a"
        supportReference: "5f0c1e2a"
    }
}
)";

TEST(DeviceInfoCard, SupportReferenceRowOnlyWhenItTellsSomethingNew) {
  QmlScene scene(kCardScene);
  ASSERT_TRUE(scene.ok());
  auto visible = [&](const char* name) {
    auto* item = scene.root()->findChild<QQuickItem*>(name);
    return item != nullptr && item->isVisible();
  };
  EXPECT_TRUE(visible("device-id-text"));
  EXPECT_FALSE(visible("support-reference-caption")) << "reference equals the device ID";
  EXPECT_FALSE(visible("support-reference-text"));

  scene.eval("card.supportReference = 'a7d93b11'");
  EXPECT_TRUE(visible("support-reference-caption"));
  EXPECT_EQ(textOf(scene.root()->findChild<QQuickItem*>("support-reference-text")), "a7d93b11");

  scene.eval("card.supportReference = ''");
  EXPECT_FALSE(visible("support-reference-text")) << "no reference given";
}

TEST(DeviceInfoCard, CopyShowsConfirmationForAWhileAndFollowsTheLanguage) {
  QmlScene scene(kCardScene);
  ASSERT_TRUE(scene.ok());
  auto* info = scene.root()->findChild<DeviceInfo*>("device-info");
  ASSERT_NE(info, nullptr);
  ManualUiClock clock;
  info->setClock(clock);
  QGuiApplication::clipboard()->setText(QStringLiteral("something else"));

  QQuickItem* copy = findItem(scene.window(), "copy-device-id-button");
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(textOf(copy), "Copy device ID");
  clickItem(copy);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "5f0c1e2a");
  ASSERT_TRUE(settleUntil([&] { return findItem(scene.window(), "snack-bar-text") != nullptr; }));
  EXPECT_EQ(textOf(findItem(scene.window(), "snack-bar-text")), "Device ID copied");

  // A second copy keeps it up for the full time again.
  clock.advance(3000);
  clickItem(copy);
  clock.advance(3000);
  EXPECT_TRUE(info->copiedNoticeShown());
  clock.advance(1000);
  EXPECT_FALSE(info->copiedNoticeShown());

  scene.setLanguage("zh-CN");
  EXPECT_EQ(textOf(copy), "复制设备编号");
  EXPECT_EQ(textOf(scene.root()->findChild<QQuickItem*>("device-id-title")), "设备编号");
  scene.setLanguage("fr");
  EXPECT_EQ(textOf(scene.root()->findChild<QQuickItem*>("device-id-title")), "ID de l’appareil");
}

// Keeps the messages the failure dialog was asked to show, and closes each at once.
class RecordingPresenter final : public FailureDialogPresenter {
 public:
  void present(Navigator&, const QString& message, std::function<void(std::optional<QString>)> closed) override {
    messages.push_back(message);
    QMetaObject::invokeMethod(QCoreApplication::instance(), [closed = std::move(closed)] { closed(std::nullopt); },
                              Qt::QueuedConnection);
  }
  std::vector<QString> messages;
};

TEST(DeviceInfoCard, FailedCopyOpensTheFailureDialog) {
  QmlScene scene(kCardScene);
  ASSERT_TRUE(scene.ok());
  auto* info = scene.root()->findChild<DeviceInfo*>("device-info");
  auto* navigator = scene.root()->findChild<Navigator*>();
  ASSERT_TRUE(info && navigator);
  RecordingPresenter presenter;
  setFailureDialogPresenter(*navigator, &presenter);
  info->setClipboardWriter([](const QString&) { return false; });

  clickItem(findItem(scene.window(), "copy-device-id-button"));
  scene.setLanguage("zh-CN");
  clickItem(findItem(scene.window(), "copy-device-id-button"));
  settle();
  EXPECT_EQ(presenter.messages,
            (std::vector<QString>{"Could not copy. Touch and hold the ID to copy it.", "复制失败，请长按编号复制。"}));
  EXPECT_FALSE(info->copiedNoticeShown());
  setFailureDialogPresenter(*navigator, nullptr);
}

constexpr char kTrafficScene[] = R"(
import QtQuick
import Kestrova
Item {
    property alias panel: panel
    property alias meter: meter
    TrafficMeter { id: meter }
    TrafficPanel {
        id: panel
        width: 360
        uploadRate: meter.uploadRate
        downloadRate: meter.downloadRate
    }
}
)";

TEST(TrafficPanel, ShowsTheMeterRatesAndTranslatedCaptions) {
  QmlScene scene(kTrafficScene);
  ASSERT_TRUE(scene.ok());
  auto text = [&](const char* name) { return textOf(scene.root()->findChild<QQuickItem*>(name)); };
  EXPECT_EQ(text("upload-rate"), "\u2014");
  EXPECT_EQ(text("download-rate"), "\u2014");
  EXPECT_EQ(text("upload-caption"), "Upload");

  scene.eval("meter.sample({session: '4', time: 10, uploaded: 0, downloaded: 0})");
  scene.eval("meter.sample({session: '4', time: 12, uploaded: 2500, downloaded: 250000})");
  EXPECT_EQ(text("upload-rate"), "10.0 Kbps");
  EXPECT_EQ(text("download-rate"), "1.0 Mbps");
  scene.eval("meter.reset()");
  EXPECT_EQ(text("download-rate"), "\u2014");

  scene.setLanguage("zh-CN");
  EXPECT_EQ(text("upload-caption"), "上传");
  EXPECT_EQ(text("download-caption"), "下载");
  scene.setLanguage("ru");
  EXPECT_NE(text("download-caption"), "Download");

  // Both columns share the row equally, upload first.
  auto* up = scene.root()->findChild<QQuickItem*>("upload-rate");
  auto* down = scene.root()->findChild<QQuickItem*>("download-rate");
  ASSERT_TRUE(up && down);
  EXPECT_LT(up->mapToScene(QPointF()).x(), down->mapToScene(QPointF()).x());
  EXPECT_EQ(up->width(), down->width());
}

constexpr char kMarksScene[] = R"(
import QtQuick
import Kestrova
Item {
    property alias plain: plain
    property alias marked: marked
    property alias off: off
    property alias on: on
    property alias notice: notice
    Panel { id: plain }
    Panel { id: marked; highlighted: true }
    StatusPill { id: off; label: "Not checked" }
    StatusPill { id: on; label: "Reachable"; active: true }
    Notice { id: notice; width: 300; message: "Saved. Rules apply to the next VPN connection." }
}
)";

TEST(Elements, AccentMarksHighlightedPanelsAndActivePills) {
  QmlScene scene(kMarksScene);
  ASSERT_TRUE(scene.ok());
  const QColor accent = QColor::fromRgba(kAccentColour);
  EXPECT_EQ(scene.eval("marked.background.border.color").value<QColor>(), accent);
  EXPECT_NE(scene.eval("plain.background.border.color").value<QColor>(), accent);
  EXPECT_GT(scene.eval("marked.background.border.width").toReal(), scene.eval("plain.background.border.width").toReal());

  EXPECT_EQ(scene.eval("on.children[0].color").value<QColor>(), accent);
  EXPECT_NE(scene.eval("off.children[0].color").value<QColor>(), accent);
  EXPECT_NE(scene.eval("on.color").value<QColor>(), scene.eval("off.color").value<QColor>());
  EXPECT_EQ(scene.eval("on.children[0].text").toString(), "Reachable");

  EXPECT_EQ(textOf(scene.root()->findChild<QQuickItem*>("notice-message")),
            "Saved. Rules apply to the next VPN connection.");
  EXPECT_EQ(scene.eval("notice.Accessible.name").toString(), "Saved. Rules apply to the next VPN connection.");
}

}  // namespace
}  // namespace kv::ui
