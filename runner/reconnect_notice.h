#pragma once
// The reconnect notice: a tray balloon shown when a connection that was up is interrupted and the
// host reconnects by itself, so that a user at the machine notices. The UI stores the connection
// state about once a second (metadata channel); one detached worker thread decides on every
// stored state, without timers, whether to show, keep or remove the tray icon.

#include <QString>
#include <QUuid>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kv {
class Clock;
}

namespace kv::runner {

// What one pass of the worker asks of the tray icon.
enum class NoticeAction {
  none,    // leave the icon as it is
  remove,  // remove the icon when one is shown
  show,    // add the icon and show the balloon on it
};

// The worker's memory of one host run and connection (the UI's "generation"). At most one balloon
// per interruption, only once it has lasted kNoticeAfter, only for an active user, and not within
// kBalloonSpacing of the previous balloon of the same generation.
class InterruptionTracker {
 public:
  static constexpr std::chrono::milliseconds kNoticeAfter{2'000};
  static constexpr std::chrono::milliseconds kBalloonSpacing{60'000};

  // One pass for the newest state: the status word and generation the UI sent, whether the user
  // is active at an unlocked desktop, and the time of the pass (time since boot).
  NoticeAction take(std::string_view status, std::string_view generation, bool userActive,
                    std::chrono::milliseconds now);

 private:
  void reset();

  std::string lastGeneration_;
  bool wasConnected_ = false;
  bool notified_ = false;  // a balloon was attempted in this interruption
  std::optional<std::chrono::milliseconds> interruptionStart_;
  std::optional<std::chrono::milliseconds> lastBalloon_;
};

// Balloon texts as the shell's fixed fields hold them (64 and 256 UTF-16 units with terminator).
constexpr qsizetype kBalloonTitleUnits = 63;
constexpr qsizetype kBalloonTextUnits = 255;
QString balloonTitle(const QString& title);
QString balloonText(const QString& body);

// Where the worker sends its icon actions. Called on the worker thread; an implementation hands
// them to the window's thread and never blocks on it.
class TrayPort {
 public:
  virtual ~TrayPort() = default;
  // Adds the icon and shows the balloon on it; false when the icon could not be added.
  virtual bool show(const QString& title, const QString& text) = 0;
  virtual void remove() = 0;
};

// Whether the user is at the machine: recent input at an unlocked desktop.
class UserActivity {
 public:
  virtual ~UserActivity() = default;
  virtual bool active() = 0;
};
// The running system's answer (Windows: last input within 60 s on the "Default" input desktop).
std::shared_ptr<UserActivity> systemUserActivity();

class ReconnectNotice {
 public:
  // Shared by the window's thread (update, stop) and the worker; every field under `mutex`.
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    bool dirty = false;  // a state is stored that the worker has not taken yet
    std::string status;
    std::string generation;
    QString title;
    QString body;
    std::shared_ptr<TrayPort> tray;  // receives the icon actions on the window's thread
    QUuid iconGuid;

    // Stores the newest state and wakes the worker; dropped after stop.
    void update(std::string newStatus, std::string newGeneration, QString newTitle, QString newBody);
    // Wakes the worker for its last pass, in which it removes a shown icon and ends.
    void requestStop();
  };

  // Starts the detached worker. Without an icon identity or a thread, states are still stored
  // but no balloon is ever shown. `clock` must outlive the worker (the process-wide clock does).
  ReconnectNotice(std::shared_ptr<TrayPort> tray, kv::Clock& clock, std::shared_ptr<UserActivity> activity);
  // Stops the worker without waiting for it.
  ~ReconnectNotice();
  ReconnectNotice(const ReconnectNotice&) = delete;
  ReconnectNotice& operator=(const ReconnectNotice&) = delete;

  const std::shared_ptr<State>& state() const { return state_; }
  bool workerStarted() const { return workerStarted_; }

 private:
  std::shared_ptr<State> state_;
  bool workerStarted_ = false;
};

// The worker's body: waits for stored states and acts on the newest one until stopped.
void RunNoticeWorker(std::shared_ptr<ReconnectNotice::State> state, kv::Clock& clock,
                     std::shared_ptr<UserActivity> activity);

}  // namespace kv::runner
