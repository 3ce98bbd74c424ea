#pragma once

#include <functional>
#include <memory>
#include <string>

#include <QObject>
#include <QString>

#include "core/base/clock.h"

class QLocalServer;

namespace zelk::host::posix {

// How long a second start keeps trying, how long it pauses between attempts,
// and how long it waits for the running copy's answer.
struct SingleInstanceTiming {
  Millis total{15'000};
  Millis pause{100};
  Millis answer{2'000};
};

// One running copy per user. The copy that holds an exclusive lock on a file
// in the user's private runtime folder runs; the kernel drops the lock when
// that process ends, also by a crash. The running copy listens on a local
// socket beside the lock, through which a second start asks it to activate
// and an installer asks it to shut down; both ends check that the peer is the
// same user.
class SingleInstanceGuard {
 public:
  using Timing = SingleInstanceTiming;
  // `pause` waits between attempts; tests pass one that moves a fake clock.
  using Pause = std::function<void(Millis)>;

  explicit SingleInstanceGuard(QString folder, Clock& clock = Clock::system(), Pause pause = {},
                               Timing timing = {});
  ~SingleInstanceGuard();

  enum class Outcome { Acquired, Activated, Unavailable, TimedOut };
  // Takes the lock, or (unless waitOnly) activates the running copy; in
  // wait-only mode it only waits for the running copy to end.
  Outcome acquire(bool waitOnly);

  // Starts answering requests of other processes (the lock must be held).
  // Each handler returns the result sent back: 1 or 0. "updateStarted" comes
  // from the copy a self-update started, once it is up; without a handler it
  // gets no answer.
  bool listen(std::function<int()> onActivate, std::function<int()> onShutdownForUpdate,
              std::function<int()> onUpdateStarted = {});

  // Releases the socket and the lock.
  void release();

  // Sends one request ("activate", "shutdownForUpdate", "updateStarted") to the running copy
  // and returns its answer, or -1 when no copy answered in time.
  static int send(const QString& folder, const std::string& request, Millis answerLimit);

  static QString lockPath(const QString& folder);
  static QString socketPath(const QString& folder);

 private:
  bool tryLock();

  QString m_folder;
  Clock& m_clock;
  Pause m_pause;
  Timing m_timing;
  int m_lockFd = -1;
  // Whether this copy holds the lock (the file may be open without it).
  bool m_locked = false;
  std::unique_ptr<QLocalServer> m_server;
};

// The user texts of a refused start.
inline constexpr const char* kInstanceUnavailableText = "Unable to initialize Zelk's application instance.";
inline constexpr const char* kInstanceTimedOutText =
    "Zelk is still starting or is not responding. Please try again shortly.";

}  // namespace zelk::host::posix
