// Starts the real kestrova from a copy of the build's bin folder (the fake host standing in for
// kestrova-host) under Xvfb, finds its window, saves a screenshot, closes it as a window manager
// would and checks the exit code; and checks exit code 1 when the UI library cannot be used.

#include "image_checks.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QImage>
#include <QLibraryInfo>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

namespace {

// Judges the copied program from outside, by its X window and its exit code. RunnerCopy must have
// filled its temporary folder before it can start anything. X11 then looks the window up by title
// and by the process id QProcess reports, and the geometry, screenshot and close request all use
// the window id it returns. pollUntil keeps this process's own Qt events flowing during those
// waits. Each test skips itself unless underXvfb() holds.
constexpr int kStartDeadlineMs = 60'000;  // a cold start under a loaded CI machine
// In the failure cases this covers the whole run, start included, as the program must end there by
// itself.
constexpr int kExitDeadlineMs = 30'000;

QString binDir() { return qEnvironmentVariable("KV_RUNNER_BIN_DIR"); }

// QFile::copy refuses an existing target, so the old one goes first; remove() failing because
// there was none is normal. The source's permissions are kept, the execute bit among them, with
// owner read and write added: 0555 becomes 0755.
bool copyFile(const QString& from, const QString& to) {
  QFile::remove(to);
  if (!QFile::copy(from, to)) return false;
  return QFile::setPermissions(to, QFile::permissions(from) | QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

// Recursive. A missing source counts as failure, and the first entry that fails ends the copy,
// leaving what was already copied. Hidden entries are not listed, as the filter lacks
// QDir::Hidden.
bool copyTree(const QString& from, const QString& to) {
  QDir source(from);
  if (!source.exists() || !QDir().mkpath(to)) return false;
  for (const QFileInfo& entry : source.entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot)) {
    const QString target = QDir(to).filePath(entry.fileName());
    if (entry.isDir() ? !copyTree(entry.filePath(), target) : !copyFile(entry.filePath(), target)) return false;
  }
  return true;
}

// A private copy of the program, so that the build's own folder (and its real host) is untouched.
class RunnerCopy {
 public:
  // With withData false the data folder is left out, so that a test can put its own there. When
  // KV_FAKE_HOST is unset no host is copied and the result is still true.
  bool make(bool withData) {
    // A directory that could not be created has an empty path, and the names below would then
    // resolve against the working directory.
    if (!dir_.isValid()) return false;
    if (!copyFile(QDir(binDir()).filePath(QStringLiteral("kestrova")), path(QStringLiteral("kestrova")))) return false;
    if (withData && !copyTree(QDir(binDir()).filePath(QStringLiteral("data")), path(QStringLiteral("data")))) {
      return false;
    }
    const QString fakeHost = qEnvironmentVariable("KV_FAKE_HOST");
    return fakeHost.isEmpty() || copyFile(fakeHost, path(QStringLiteral("kestrova-host")));
  }
  QString path(const QString& name) const { return QDir(dir_.path()).filePath(name); }

  // Returns without waiting; the caller waits for the start or the end. The copy must outlive the
  // process, which runs from its folder.
  void start(QProcess& process, const QString& platform) const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
    // Whatever the program looks up through APPDATA lands inside the copy and is removed with it.
    env.insert(QStringLiteral("APPDATA"), path(QStringLiteral("appdata")));
    env.insert(QStringLiteral("KV_FAKE_HOST_LOG"), path(QStringLiteral("host.log")));
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(path(QStringLiteral("kestrova")), {QStringLiteral("--smoke")});
  }

 private:
  QTemporaryDir dir_;
};

// A connection of its own, apart from Qt's. xcb_connect never returns null, even on failure, so
// ok() must be asked before use, and the destructor may disconnect either way.
class X11 {
 public:
  X11() : c_(xcb_connect(nullptr, nullptr)) {}
  ~X11() { xcb_disconnect(c_); }
  bool ok() const { return xcb_connection_has_error(c_) == 0; }

  xcb_atom_t atom(const char* name) {
    auto reply = take(xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, std::strlen(name), name), nullptr));
    return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  }

  // The viewable top-level window of `pid` titled `title`, if there is one yet.
  std::optional<xcb_window_t> findWindow(const std::string& title, qint64 pid) {
    // Only direct children of the first screen's root are searched. A window manager that puts
    // windows inside frames of its own would hide them from this scan.
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    auto tree = take(xcb_query_tree_reply(c_, xcb_query_tree(c_, root), nullptr));
    if (!tree) return std::nullopt;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    const xcb_atom_t pidAtom = atom("_NET_WM_PID");
    for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
      const xcb_window_t window = children[i];
      // The property holds one 32-bit value, compared with the first four bytes of the 64-bit pid,
      // its low half on a little-endian machine: pid 4660 (0x1234) gives 34 12 00 00. A window
      // without the property yields an empty string and is passed over.
      if (property(window, pidAtom, XCB_ATOM_CARDINAL) != std::string(reinterpret_cast<const char*>(&pid), 4)) continue;
      if (property(window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING) != title) continue;
      auto attributes = take(xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, window), nullptr));
      // A window that is created but not yet mapped is skipped, so the caller's next poll tries it
      // again. The reply is null if the window vanished meanwhile.
      if (attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE) return window;
    }
    return std::nullopt;
  }

  std::optional<xcb_get_geometry_reply_t> geometry(xcb_window_t window) {
    auto reply = take(xcb_get_geometry_reply(c_, xcb_get_geometry(c_, window), nullptr));
    if (!reply) return std::nullopt;
    return *reply;
  }

  // What a window manager sends when the user clicks the close button.
  void requestClose(xcb_window_t window) {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = atom("WM_PROTOCOLS");
    event.data.data32[0] = atom("WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    // With an empty event mask the server delivers the event to the client that created the
    // window, whatever events that client selected.
    xcb_send_event(c_, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
    // xcb only queues the request; unflushed, it could sit in the buffer while the test waits for
    // the program to end.
    xcb_flush(c_);
  }

 private:
  // xcb replies are malloc'ed and belong to the caller, hence free. A null reply stays null and is
  // not freed.
  template <typename T>
  static std::unique_ptr<T, decltype(&std::free)> take(T* reply) {
    return {reply, &std::free};
  }

  // The length 256 counts 4-byte units, so at most 1024 bytes are read. A property that is absent
  // or of another type gives an empty string.
  std::string property(xcb_window_t window, xcb_atom_t name, xcb_atom_t type) {
    auto reply = take(xcb_get_property_reply(c_, xcb_get_property(c_, 0, window, name, type, 0, 256), nullptr));
    if (!reply) return {};
    return std::string(static_cast<const char*>(xcb_get_property_value(reply.get())),
                       static_cast<std::size_t>(xcb_get_property_value_length(reply.get())));
  }

  xcb_connection_t* c_;
};

// The condition is tested before the deadline, so one that comes true during the last pause still
// counts. It runs every round and may store its result through its captures. Processing events
// also lets QProcess notice that its child has ended.
template <typename Pred>
bool pollUntil(Pred done, int deadlineMs) {
  QDeadlineTimer deadline(deadlineMs);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents();
    QThread::msleep(20);
  }
  return true;
}

bool underXvfb() {
  return !qEnvironmentVariableIsEmpty("KV_SCREENSHOT_DIR") && QGuiApplication::platformName() == QLatin1String("xcb");
}

TEST(RunnerSmoke, ShowsTheWindowAndEndsWithZeroWhenClosed) {
  if (!underXvfb()) GTEST_SKIP() << "needs an X server: run under xvfb-run with KV_SCREENSHOT_DIR set";
  ASSERT_FALSE(binDir().isEmpty());
  RunnerCopy copy;
  ASSERT_TRUE(copy.make(true)) << "cannot copy " << qPrintable(binDir());
  X11 x;
  ASSERT_TRUE(x.ok());

  // Declared after the copy and so destroyed first: when an assertion leaves the test early, the
  // child is killed before its folder is removed.
  QProcess runner;
  copy.start(runner, QStringLiteral("xcb"));
  ASSERT_TRUE(runner.waitForStarted(kStartDeadlineMs));
  std::optional<xcb_window_t> window;
  ASSERT_TRUE(pollUntil(
      [&] {
        window = x.findWindow("Kestrova", runner.processId());
        // An early exit ends the poll too, instead of using up the whole minute; the check after
        // it tells the two outcomes apart.
        return window.has_value() || runner.state() == QProcess::NotRunning;
      },
      kStartDeadlineMs))
      << "no window within the deadline";
  ASSERT_TRUE(window.has_value()) << "kestrova ended with " << runner.exitCode() << " before showing its window";

  const std::optional<xcb_get_geometry_reply_t> geometry = x.geometry(*window);
  ASSERT_TRUE(geometry.has_value());
  EXPECT_EQ(geometry->x, 10);
  EXPECT_EQ(geometry->y, 10);
  EXPECT_EQ(geometry->width, 1280);
  EXPECT_EQ(geometry->height, 720);

  // The window is mapped with its first frame on the way; wait for it to be on the screen.
  QImage shot;
  QString why;
  // A mere expectation, so that a window that stays blank is still saved as a picture and still
  // asked to close.
  EXPECT_TRUE(pollUntil(
      [&] {
        shot = QGuiApplication::primaryScreen()->grabWindow(*window).toImage();
        return !kv::ui::testing::looksBlank(shot, &why);
      },
      kStartDeadlineMs))
      << "the window stayed blank: " << why.toStdString();
  const QString shotPath = QDir(qEnvironmentVariable("KV_SCREENSHOT_DIR")).filePath(QStringLiteral("runner-window.png"));
  QDir().mkpath(QFileInfo(shotPath).path());
  EXPECT_TRUE(shot.save(shotPath)) << qPrintable(shotPath);
  EXPECT_EQ(shot.size(), QSize(1280, 720));

  x.requestClose(*window);
  ASSERT_TRUE(runner.waitForFinished(kExitDeadlineMs)) << "kestrova kept running after its window was closed";
  // Checked beside the exit code, which means something only after a normal exit; a crash also
  // counts as finished.
  EXPECT_EQ(runner.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(runner.exitCode(), 0);
}

// Asks Qt's font database in this process. Text in a script without a font can still draw as
// placeholder boxes, which a check for blankness need not notice.
TEST(RunnerSmoke, FontsForChineseAndThaiAreInstalled) {
  if (!underXvfb()) GTEST_SKIP() << "runs with the smoke test under Xvfb";
  EXPECT_FALSE(QFontDatabase::families(QFontDatabase::SimplifiedChinese).isEmpty());
  EXPECT_FALSE(QFontDatabase::families(QFontDatabase::TraditionalChinese).isEmpty());
  EXPECT_FALSE(QFontDatabase::families(QFontDatabase::Thai).isEmpty());
}

TEST(RunnerSmoke, ExitsWithOneWhenTheUiLibraryCannotBeUsed) {
  if (!underXvfb()) GTEST_SKIP() << "runs with the smoke test under Xvfb";
  struct Case {
    const char* why;
    QString library;  // what stands as data/libapp.so; empty: no data folder at all
  };
  // A real library that loads but lacks the entry the program looks for.
  const QString noEntry = QDir(QLibraryInfo::path(QLibraryInfo::LibrariesPath)).filePath(QStringLiteral("libQt6Core.so.6"));
  const Case kCases[] = {
      {"no data folder", QString()},
      {"a library without the entry", noEntry},
      {"a file that is no library", QStringLiteral("garbage")},
  };
  for (const Case& c : kCases) {
    // A fresh copy per case, so that no data folder carries over to the next.
    RunnerCopy copy;
    ASSERT_TRUE(copy.make(false)) << c.why;
    if (!c.library.isEmpty()) {
      ASSERT_TRUE(QDir().mkpath(copy.path(QStringLiteral("data"))));
      const QString target = copy.path(QStringLiteral("data/libapp.so"));
      // A value naming an existing file is copied; otherwise it is only a marker, and plain text
      // is written in the library's place. The file closes at the end of that branch, so its
      // content is on disk before the program starts.
      if (QFileInfo::exists(c.library)) {
        ASSERT_TRUE(copyFile(c.library, target)) << c.why;
      } else {
        QFile file(target);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("not an ELF file");
      }
    }
    QProcess runner;
    copy.start(runner, QStringLiteral("offscreen"));
    ASSERT_TRUE(runner.waitForFinished(kExitDeadlineMs)) << c.why;
    EXPECT_EQ(runner.exitStatus(), QProcess::NormalExit) << c.why;
    EXPECT_EQ(runner.exitCode(), 1) << c.why;
  }
}

}  // namespace
