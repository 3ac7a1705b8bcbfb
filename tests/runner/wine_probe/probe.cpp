// The probe that the Windows checks load into the real kestrova.exe under wine, as the Qt generic
// plugin "kvprobe" (`kestrova.exe -plugin kvprobe:<report folder>`). Inside the running program it
// looks at the main window as Windows sees it, then drives the UI as a user would against the
// reference service (the node list with its probes, a bypass rule saved and read back, the language
// menu, the support list, a connection that fails without Wintun), lays each of those screens out
// in every interface language at both window sizes through the layout check the Linux screenshots
// pass, and closes the window. What it saw goes to <folder>/report.txt, one line each:
//   ok <step> [detail]  |  fail <step>: <why>  |  layout <look>: <fault>  |  picture <file>  |  end
// with the pictures beside it; runner_wine_test reads them. Every wait is bounded.

#include "text_layout.h"

#include <QCoreApplication>
#include <QCursor>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QGenericPlugin>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPointer>
#include <QQmlExpression>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QThread>
#include <QTimer>

#include <windows.h>

#include <chrono>
#include <functional>

namespace kv::probe {
namespace {

using namespace std::chrono_literals;
using kv::ui::testing::findItem;

// A cold start under wine on a loaded machine (host, DoH, probes) takes its time; a screen change
// takes a few frames of the software rasteriser.
constexpr auto kHostLimit = 240s;
constexpr auto kScreenLimit = 30s;
constexpr QSize kSmallestWindowSize{400, 600};  // kv::ui::kSmallestWindowSize, checked below

class Probe final : public QObject {
 public:
  explicit Probe(const QString& folder) : folder_(folder), report_(QDir(folder).filePath(QStringLiteral("report.txt"))) {
    QDir().mkpath(folder);
    // Line feeds alone, as the Linux side reads them.
    report_.open(QIODevice::WriteOnly | QIODevice::Truncate);
    // Once the runner's loop turns, its window and the UI in it are there.
    QTimer::singleShot(0, this, [this] { run(); });
  }

 private:
  void line(const QString& text) {
    report_.write(text.toUtf8() + '\n');
    report_.flush();
  }
  bool step(const QString& name, bool ok, const QString& detail = {}) {
    line(ok ? QStringLiteral("ok ") + name + (detail.isEmpty() ? QString() : QStringLiteral(" ") + detail)
            : QStringLiteral("fail ") + name + QStringLiteral(": ") + detail);
    return ok;
  }

  static void turn() {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(5);
  }
  static bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = kScreenLimit) {
    const QDeadlineTimer deadline(limit);
    while (!done()) {
      if (deadline.hasExpired()) return done();
      turn();
    }
    return true;
  }
  static void settle(int turns) {
    for (int i = 0; i < turns; ++i) turn();
  }

  QQuickItem* item(const QString& name) const { return view_ ? findItem(*view_, name) : nullptr; }
  // A model object of a screen (not an item), such as the connection screen's state.
  QObject* object(const QString& name) const {
    return view_ && view_->rootObject() ? view_->rootObject()->findChild<QObject*>(name) : nullptr;
  }
  QString text(const QString& name) const {
    QQuickItem* found = item(name);
    return found ? found->property("text").toString() : QString();
  }
  bool shown(const QString& name) const {
    QQuickItem* found = item(name);
    return found != nullptr && found->isVisible();
  }
  // A page pushed onto the navigator has arrived once its slide has ended.
  bool pageShown(const QString& name) const {
    QQuickItem* page = item(name);
    return page != nullptr && page->isVisible() && page->mapToScene(QPointF()).x() == 0;
  }
  QVariant eval(const QString& expression) const {
    QQuickItem* root = view_->rootObject();
    QQmlExpression expr(qmlContext(root), root, expression);
    return expr.evaluate();
  }

  // A left click in the item's middle, delivered to the view as Windows' input would be.
  void click(const QString& name) {
    QQuickItem* target = item(name);
    if (target == nullptr) return;
    const QPointF at = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
    const QPointF global = view_->mapToGlobal(at.toPoint());
    QMouseEvent press(QEvent::MouseButtonPress, at, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(view_, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, at, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(view_, &release);
    pointerAway();
  }
  void pointerAway() {
    QCursor::setPos(view_->mapToGlobal(QPoint(view_->width() + 40, view_->height() + 40)));
    const QPointF away(-20, -20);
    QMouseEvent move(QEvent::MouseMove, away, view_->mapToGlobal(away.toPoint()), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    QCoreApplication::sendEvent(view_, &move);
  }

  HWND frame() const { return GetAncestor(reinterpret_cast<HWND>(view_->winId()), GA_ROOT); }

  // The frame's client area, the view's place, made `size` (device-independent pixels).
  void resizeFrame(QSize size) {
    const qreal scale = view_->devicePixelRatio();
    RECT outer{0, 0, qRound(size.width() * scale), qRound(size.height() * scale)};
    AdjustWindowRectEx(&outer, static_cast<DWORD>(GetWindowLongW(frame(), GWL_STYLE)), FALSE, 0);
    SetWindowPos(frame(), nullptr, 0, 0, outer.right - outer.left, outer.bottom - outer.top,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  }

  bool chooseLanguage(const QString& code) {
    if (eval(QStringLiteral("AppCopy.languageTag")).toString().startsWith(code)) return true;
    QObject* language = view_->rootObject()->property("app").value<QObject*>();
    language = language ? language->property("language").value<QObject*>() : nullptr;
    if (language == nullptr) return false;
    QMetaObject::invokeMethod(language, "chooseFromMenu", Q_ARG(QQuickItem*, item(QStringLiteral("language-selector"))),
                              Q_ARG(QString, code));
    return waitFor([&] { return eval(QStringLiteral("AppCopy.languageTag")).toString().startsWith(code); });
  }

  // The layout check of the screen now shown, in every language at both sizes.
  void sweep(const QString& scene) {
    kv::ui::testing::SweepDriver driver;
    driver.show = [&](const QString& tag, QSize size) {
      if (!chooseLanguage(tag.left(2))) line(QStringLiteral("fail language: %1 not taken for %2").arg(tag, scene));
      resizeFrame(size);
    };
    driver.settleUntil = [](const std::function<bool()>& done) { return waitFor(done, 10s); };
    driver.settle = [](int turns) { settle(turns); };
    driver.pointerAway = [&] { pointerAway(); };
    driver.look = [&](const QString& name, const QStringList& problems, const std::function<QImage()>& picture) {
      for (const QString& problem : problems) line(QStringLiteral("layout %1: %2").arg(name, problem));
      const QString file = name + QStringLiteral(".png");
      if (picture().save(QDir(folder_).filePath(file))) line(QStringLiteral("picture ") + file);
    };
    driver.fail = [&](const QString& fault) { line(QStringLiteral("fail sweep: ") + fault); };
    kv::ui::testing::sweepLanguages(*view_, scene, kSmallestWindowSize, iconFamily_, driver);
  }

  void finish() {
    line(QStringLiteral("end"));
    // As the user's close: the runner's frame goes and the program ends.
    if (view_) PostMessageW(frame(), WM_CLOSE, 0, 0);
  }

  // The runner as Windows sees it: its frame (class, title, subsystem, manifest, icon), the view
  // as the frame's only child filling it, and the size it opened at.
  void checkFrame() {
    HWND top = frame();
    wchar_t name[64] = {};
    GetClassNameW(top, name, 64);
    wchar_t title[64] = {};
    GetWindowTextW(top, title, 64);
    step(QStringLiteral("frame-class"), QString::fromWCharArray(name) == QLatin1String("DESKTOP_RUNNER_WINDOW"),
         QString::fromWCharArray(name));
    step(QStringLiteral("frame-title"), QString::fromWCharArray(title) == QLatin1String("Kestrova"),
         QString::fromWCharArray(title));
    int children = 0;
    EnumChildWindows(
        top,
        [](HWND child, LPARAM count) -> BOOL {
          if (GetParent(child) == GetAncestor(child, GA_ROOT)) ++*reinterpret_cast<int*>(count);
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&children));
    step(QStringLiteral("frame-only-child"),
         children == 1 && GetParent(reinterpret_cast<HWND>(view_->winId())) == top,
         QStringLiteral("%1 children").arg(children));
    RECT client{};
    GetClientRect(top, &client);
    const QSize viewPixels = view_->size() * view_->devicePixelRatio();
    step(QStringLiteral("frame-filled"), client.right == viewPixels.width() && client.bottom == viewPixels.height(),
         QStringLiteral("client %1x%2, view %3x%4").arg(client.right).arg(client.bottom).arg(viewPixels.width()).arg(viewPixels.height()));
    RECT outer{};
    GetWindowRect(top, &outer);
    const double scale = GetDpiForWindow(top) / 96.0;
    step(QStringLiteral("frame-geometry"),
         outer.left == static_cast<int>(10 * scale) && outer.top == static_cast<int>(10 * scale) &&
             outer.right - outer.left == static_cast<int>(1280 * scale) &&
             outer.bottom - outer.top == static_cast<int>(720 * scale),
         QStringLiteral("%1,%2 %3x%4 at %5 dpi")
             .arg(outer.left).arg(outer.top).arg(outer.right - outer.left).arg(outer.bottom - outer.top)
             .arg(GetDpiForWindow(top)));

    auto* base = reinterpret_cast<const unsigned char*>(GetModuleHandleW(nullptr));
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
    step(QStringLiteral("gui-subsystem"), nt->OptionalHeader.Subsystem == IMAGE_SUBSYSTEM_WINDOWS_GUI);
    QByteArray manifest;
    if (HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24))) {
      if (HGLOBAL loaded = LoadResource(nullptr, found)) {
        manifest = QByteArray(static_cast<const char*>(LockResource(loaded)), static_cast<qsizetype>(SizeofResource(nullptr, found)));
      }
    }
    step(QStringLiteral("manifest"),
         manifest.contains("level=\"requireAdministrator\"") && manifest.contains(">PerMonitorV2<") &&
             manifest.contains("{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"),
         QString::number(manifest.size()) + QStringLiteral(" bytes"));
    int sizes = 0;
    if (HRSRC group = FindResourceW(nullptr, MAKEINTRESOURCEW(101), MAKEINTRESOURCEW(14))) {
      if (HGLOBAL loaded = LoadResource(nullptr, group)) {
        // An icon group: reserved, type, then the count of its images.
        sizes = reinterpret_cast<const WORD*>(LockResource(loaded))[2];
      }
    }
    step(QStringLiteral("icon-101"), sizes == 7, QStringLiteral("%1 sizes").arg(sizes));
  }

  void run() {
    // The view is the frame's child, so it is among all windows rather than the top-level ones.
    waitFor([&] {
      for (QWindow* window : QGuiApplication::allWindows()) {
        auto* view = qobject_cast<QQuickView*>(window);
        if (view != nullptr && view->rootObject() != nullptr && view->isExposed()) view_ = view;
      }
      return view_ != nullptr;
    });
    if (view_ == nullptr) {
      step(QStringLiteral("ui-loaded"), false, QStringLiteral("no view with the UI"));
      return finish();
    }
    step(QStringLiteral("ui-loaded"), true);
    // The icon font lives in the UI library's resources, in this process.
    const int font = QFontDatabase::addApplicationFont(QStringLiteral(":/kestrova/fonts/MaterialIcons-Regular.ttf"));
    const QStringList families = font < 0 ? QStringList() : QFontDatabase::applicationFontFamilies(font);
    iconFamily_ = families.value(0);
    checkFrame();
    step(QStringLiteral("smallest-size"), view_->minimumSize() == kSmallestWindowSize,
         QStringLiteral("%1x%2").arg(view_->minimumSize().width()).arg(view_->minimumSize().height()));

    // The host runs behind the UI's pipes: the node card shows the node the service chose for the
    // device, measured.
    const bool probed = waitFor([&] {
      QObject* state = object(QStringLiteral("connection-state"));
      return state != nullptr && !state->property("nodeId").toString().isEmpty() &&
             state->property("latencyShown").toBool() && text(QStringLiteral("node-card-latency")).contains(QStringLiteral("ms"));
    }, kHostLimit);
    if (!step(QStringLiteral("node-card"), probed,
              text(QStringLiteral("node-card-name")) + QStringLiteral(", ") + text(QStringLiteral("node-card-latency")))) {
      return finish();
    }
    sweep(QStringLiteral("wine-connection"));

    // The node list, every node probed.
    click(QStringLiteral("choose-location-button"));
    const QStringList nodes{QStringLiteral("testbed-1"), QStringLiteral("testbed-2"), QStringLiteral("testbed-3")};
    auto measured = [&] {
      int n = 0;
      for (const QString& id : nodes) n += text(QStringLiteral("node-status-") + id).contains(QStringLiteral("ms")) ? 1 : 0;
      return n;
    };
    const bool listed = waitFor([&] { return pageShown(QStringLiteral("nodes-page")) && measured() > 0; }, kHostLimit);
    QStringList statuses;
    for (const QString& id : nodes) statuses << text(QStringLiteral("node-title-") + id) + QStringLiteral(": ") + text(QStringLiteral("node-status-") + id);
    step(QStringLiteral("node-list"), listed, statuses.join(QStringLiteral("; ")));
    if (listed) sweep(QStringLiteral("wine-nodes"));
    click(QStringLiteral("nodes-back-button"));
    waitFor([&] { return item(QStringLiteral("nodes-page")) == nullptr; });

    // A bypass rule saved by the host, and read back when the page opens again.
    click(QStringLiteral("bypass-button"));
    auto bypassLoaded = [&] { return pageShown(QStringLiteral("bypass-page")) && !shown(QStringLiteral("bypass-loading")) &&
                                     shown(QStringLiteral("bypass-add")); };
    const bool bypassShown = waitFor(bypassLoaded, kHostLimit);
    if (step(QStringLiteral("bypass-page"), bypassShown, bypassShown ? QString() : QStringLiteral("not loaded"))) {
      click(QStringLiteral("bypass-add"));
      waitFor([&] { return shown(QStringLiteral("bypass-ip-input")); });
      if (QQuickItem* input = item(QStringLiteral("bypass-ip-input"))) input->setProperty("text", QStringLiteral("198.51.100.7"));
      settle(5);
      click(QStringLiteral("bypass-ip-confirm"));
      const bool added = waitFor([&] { return shown(QStringLiteral("bypass-rule-prefix-0")) && !shown(QStringLiteral("bypass-ip-input")); });
      click(QStringLiteral("bypass-save"));
      const bool saved = added && waitFor([&] { return shown(QStringLiteral("bypass-feedback")); }, kHostLimit);
      step(QStringLiteral("bypass-saved"), saved, text(QStringLiteral("bypass-feedback-text")));
      sweep(QStringLiteral("wine-bypass"));
      click(QStringLiteral("bypass-back-button"));
      waitFor([&] { return item(QStringLiteral("bypass-page")) == nullptr; });
      click(QStringLiteral("bypass-button"));
      const bool back = waitFor([&] { return bypassLoaded() && shown(QStringLiteral("bypass-rule-prefix-0")); }, kHostLimit);
      step(QStringLiteral("bypass-read-back"), back && text(QStringLiteral("bypass-rule-prefix-0")).startsWith(QStringLiteral("198.51.100.7")),
           text(QStringLiteral("bypass-rule-prefix-0")));
      click(QStringLiteral("bypass-back-button"));
      waitFor([&] { return item(QStringLiteral("bypass-page")) == nullptr; });
    }

    // The language menu as a user opens it: the screens follow, and the choice is stored.
    click(QStringLiteral("language-selector"));
    waitFor([&] { return shown(QStringLiteral("language-option-fr")); });
    click(QStringLiteral("language-option-fr"));
    const bool french = waitFor([&] { return eval(QStringLiteral("AppCopy.languageTag")).toString() == QLatin1String("fr"); });
    QFile stored(qEnvironmentVariable("APPDATA") + QStringLiteral("/Ferrowind/Kestrova/interface-language.txt"));
    const QString kept = stored.open(QIODevice::ReadOnly) ? QString::fromUtf8(stored.readAll()) : QStringLiteral("(unreadable)");
    step(QStringLiteral("language-switch"), french && kept == QLatin1String("fr"),
         QStringLiteral("%1, stored \"%2\"").arg(text(QStringLiteral("main-connection-button")), kept));
    chooseLanguage(QStringLiteral("en"));

    // The support list, as the service has it for this device.
    click(QStringLiteral("support-button"));
    const bool listLoaded = waitFor([&] {
      return pageShown(QStringLiteral("support-page")) && !shown(QStringLiteral("support-list-progress")) &&
             (shown(QStringLiteral("support-ticket-rows")) || shown(QStringLiteral("support-empty")));
    }, kHostLimit);
    const QString failure = item(QStringLiteral("support-list-notice"))
                                ? item(QStringLiteral("support-list-notice"))->property("message").toString()
                                : QString();
    step(QStringLiteral("support-list"), listLoaded && failure.isEmpty(),
         failure.isEmpty() ? text(QStringLiteral("support-empty")) : failure);
    sweep(QStringLiteral("wine-support"));
    click(QStringLiteral("support-back-button"));
    waitFor([&] { return item(QStringLiteral("support-page")) == nullptr; });

    // Connect: without Wintun the adapter cannot be made, and the notice says so.
    click(QStringLiteral("main-connection-button"));
    const bool failed = waitFor([&] {
      QObject* state = object(QStringLiteral("connection-state"));
      return state != nullptr && !state->property("failure").toString().isEmpty() &&
             !state->property("busy").toBool() && shown(QStringLiteral("connection-failure-notice"));
    }, kHostLimit);
    QObject* state = object(QStringLiteral("connection-state"));
    step(QStringLiteral("connect-failed"), failed, state ? state->property("failure").toString() : QString());
    if (failed) sweep(QStringLiteral("wine-connection-failure"));
    finish();
  }

  QString folder_;
  QFile report_;
  QPointer<QQuickView> view_;
  QString iconFamily_;
};

class ProbePlugin final : public QGenericPlugin {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID QGenericPluginFactoryInterface_iid FILE "probe.json")

 public:
  QObject* create(const QString& key, const QString& folder) override {
    if (key.compare(QLatin1String("kvprobe"), Qt::CaseInsensitive) != 0 || folder.isEmpty()) return nullptr;
    return new Probe(folder);
  }
};

}  // namespace
}  // namespace kv::probe

#include "probe.moc"
