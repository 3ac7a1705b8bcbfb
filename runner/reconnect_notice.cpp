#include "reconnect_notice.h"

#include "host/base/clock.h"

#include <system_error>
#include <thread>

#include "win32.h"

#if defined(_WIN32)
#include <objbase.h>
#endif

namespace kv::runner {

void InterruptionTracker::reset() {
  wasConnected_ = false;
  notified_ = false;
  interruptionStart_.reset();
  lastBalloon_.reset();
}

NoticeAction InterruptionTracker::take(std::string_view status, std::string_view generation, bool userActive,
                                       std::chrono::milliseconds now) {
  // Another host run or connection starts from "not connected"; a shown icon goes with the
  // status step below, since a reset tracker never keeps it.
  if (generation != lastGeneration_) {
    lastGeneration_ = std::string(generation);
    reset();
  }
  // "connected" ends an interruption; any other status but the two below ends the connection.
  if (status != "reconnecting" && status != "connecting") {
    wasConnected_ = status == "connected";
    interruptionStart_.reset();
    notified_ = false;
    return NoticeAction::remove;
  }
  // A first connection after start is not an interruption.
  if (!wasConnected_) return NoticeAction::remove;
  if (!interruptionStart_) interruptionStart_ = now;
  // An idle or locked desktop hides the icon but keeps the interruption's start and its balloon.
  if (!userActive) return NoticeAction::remove;
  if (notified_) return NoticeAction::none;
  if (now - *interruptionStart_ < kNoticeAfter) return NoticeAction::none;
  if (lastBalloon_ && now - *lastBalloon_ < kBalloonSpacing) return NoticeAction::none;
  notified_ = true;
  lastBalloon_ = now;
  return NoticeAction::show;
}

QString balloonTitle(const QString& title) { return title.left(kBalloonTitleUnits); }
QString balloonText(const QString& body) { return body.left(kBalloonTextUnits); }

void ReconnectNotice::State::update(std::string newStatus, std::string newGeneration, QString newTitle,
                                    QString newBody) {
  {
    std::lock_guard lock(mutex);
    if (stop) return;
    status = std::move(newStatus);
    generation = std::move(newGeneration);
    title = std::move(newTitle);
    body = std::move(newBody);
    dirty = true;
  }
  wake.notify_one();
}

void ReconnectNotice::State::requestStop() {
  {
    std::lock_guard lock(mutex);
    stop = true;
  }
  wake.notify_one();
}

void RunNoticeWorker(std::shared_ptr<ReconnectNotice::State> state, kv::Clock& clock,
                     std::shared_ptr<UserActivity> activity) {
  InterruptionTracker tracker;
  bool iconShown = false;
  auto removeIcon = [&] {
    if (!iconShown || !state->tray) return;
    state->tray->remove();
    iconShown = false;
  };

  for (;;) {
    bool stopping = false;
    std::string status;
    std::string generation;
    QString title;
    QString body;
    {
      std::unique_lock lock(state->mutex);
      state->wake.wait(lock, [&] { return state->dirty || state->stop; });
      stopping = state->stop;
      state->dirty = false;
      status = state->status;
      generation = state->generation;
      title = state->title;
      body = state->body;
    }
    // The shell (here the window's thread) is only reached outside the State's lock.
    if (stopping) {
      removeIcon();
      return;
    }
    const bool userActive = activity->active();
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(clock.continuousNow());
    switch (tracker.take(status, generation, userActive, now)) {
      case NoticeAction::none:
        break;
      case NoticeAction::remove:
        removeIcon();
        break;
      case NoticeAction::show:
        // A failed add still counts as notified: no retry until the next interruption.
        iconShown = state->tray && state->tray->show(balloonTitle(title), balloonText(body));
        break;
    }
  }
}

namespace {

std::optional<QUuid> makeIconGuid() {
#if defined(_WIN32)
  GUID guid{};
  if (FAILED(CoCreateGuid(&guid))) return std::nullopt;
  return QUuid(guid);
#else
  return QUuid::createUuid();
#endif
}

#if defined(_WIN32)
class WindowsUserActivity final : public UserActivity {
 public:
  bool active() override {
    LASTINPUTINFO input{};
    input.cbSize = sizeof(input);
    if (!GetLastInputInfo(&input)) return false;
    // Both readings wrap every 49.7 days; their unsigned difference does not.
    const DWORD idleMs = GetTickCount() - input.dwTime;
    if (idleMs > 60'000) return false;
    // A locked screen or a secure desktop has another name than "Default".
    HDESK desktop = OpenInputDesktop(0, FALSE, DESKTOP_READOBJECTS);
    if (desktop == nullptr) return false;
    wchar_t name[64] = {};
    DWORD needed = 0;
    const bool named = GetUserObjectInformationW(desktop, UOI_NAME, name, sizeof(name), &needed) != 0;
    CloseDesktop(desktop);
    return named && _wcsicmp(name, L"Default") == 0;
  }
};
#else
// Linux desktops offer no common, cheap idle and lock query (X11's screen-saver extension does
// not exist under Wayland), so a user at a Linux desktop always counts as active.
class AlwaysActive final : public UserActivity {
 public:
  bool active() override { return true; }
};
#endif

}  // namespace

std::shared_ptr<UserActivity> systemUserActivity() {
#if defined(_WIN32)
  return std::make_shared<WindowsUserActivity>();
#else
  return std::make_shared<AlwaysActive>();
#endif
}

ReconnectNotice::ReconnectNotice(std::shared_ptr<TrayPort> tray, kv::Clock& clock,
                                 std::shared_ptr<UserActivity> activity)
    : state_(std::make_shared<State>()) {
  state_->tray = std::move(tray);
  const std::optional<QUuid> guid = makeIconGuid();
  if (!guid) return;
  state_->iconGuid = *guid;
  try {
    std::thread(RunNoticeWorker, state_, std::ref(clock), std::move(activity)).detach();
    workerStarted_ = true;
  } catch (const std::system_error&) {
    // No thread: the notice stays silent, the rest of the runner works.
  }
}

ReconnectNotice::~ReconnectNotice() { state_->requestStop(); }

}  // namespace kv::runner
