// Zelk: the host program. One copy per user; it creates the hidden top-level
// window, whose engine runs the application library from the data folder.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <QApplication>
#include <QMessageBox>
#include <QSessionManager>
#include <QSocketNotifier>
#include <QTimer>

#include "core/mihomo/posix/core_capability_copy.h"
#include "engine/engine_project.h"
#include "host/host_window.h"
#include "host/posix/linux_sharing_system.h"
#include "host/posix/linux_udp_guard.h"
#include "host/posix/logind_power_backend.h"
#include "host/posix/runtime_folder.h"
#include "host/posix/single_instance_guard.h"
#include "host/posix/termination_signals.h"
#include "host/posix/watcher_process_job.h"

using namespace zelk;

namespace {

// How long the ordered shut-down may take after the program was asked to end
// from outside; a logout or a service manager will not wait much longer.
constexpr int kEndDeadlineMs = 20000;

// A start-up that cannot go on says why in a small dialog when there is a
// screen to show it on (a start from the desktop has no terminal), and on
// standard error always.
void tellStartupFailure(const char* text, QMessageBox::Icon icon, int& argc, char** argv) {
  std::fprintf(stderr, "%s\n", text);
  const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
  const bool screen =
      (qEnvironmentVariableIsSet("DISPLAY") || qEnvironmentVariableIsSet("WAYLAND_DISPLAY")) &&
      platform != "offscreen" && platform != "minimal";
  if (!screen) return;
  QApplication app(argc, argv);
  QMessageBox box(icon, QStringLiteral("Zelk"), QString::fromUtf8(text), QMessageBox::Ok);
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

// A copy started by a self-update writes into that update's install log, so
// that a start that fails leaves its reason there. Once it has taken over,
// its output would grow that file for as long as it runs: it goes nowhere.
void leaveUpdateLog() {
  const int nowhere = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (nowhere < 0) return;
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(nowhere, STDOUT_FILENO);
  ::dup2(nowhere, STDERR_FILENO);
  ::close(nowhere);
}

}  // namespace

int main(int argc, char** argv) {
  // First of all: a signal during start-up waits in the pipe until the event
  // loop can run the ordered shut-down.
  host::posix::TerminationSignals::install();
  std::vector<std::string> arguments(argv + 1, argv + argc);
  // Exactly this text counts; other letter case or a suffix does not.
  const bool waitOnly =
      std::find(arguments.begin(), arguments.end(), "--wait-for-restart") != arguments.end();
  // Started by a self-update: the old copy keeps running (and can roll back)
  // until this one says it is up, so the lock is taken only after that.
  const bool confirmUpdate =
      std::find(arguments.begin(), arguments.end(), "--confirm-update") != arguments.end();

  const QString runtimeFolder = host::posix::privateRuntimeFolder();
  host::posix::SingleInstanceGuard instance(runtimeFolder);
  const auto takeInstance = [&instance, &argc, argv](bool waiting) {
    switch (instance.acquire(waiting)) {
      case host::posix::SingleInstanceGuard::Outcome::Acquired:
        return true;
      case host::posix::SingleInstanceGuard::Outcome::Activated:
        return false;
      case host::posix::SingleInstanceGuard::Outcome::Unavailable:
        tellStartupFailure(host::posix::kInstanceUnavailableText, QMessageBox::Critical, argc, argv);
        return false;
      case host::posix::SingleInstanceGuard::Outcome::TimedOut:
        tellStartupFailure(host::posix::kInstanceTimedOutText, QMessageBox::Information, argc, argv);
        return false;
    }
    return false;
  };
  if (!confirmUpdate && !takeInstance(waitOnly)) return 0;

  int code = 0;
  {
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("online.zelk"));
    QApplication::setApplicationName(QStringLiteral("Zelk"));
    // The application hides its window to the tray; the program ends only
    // when the window is destroyed.
    QApplication::setQuitOnLastWindowClosed(false);

    host::posix::LinuxUdpGuard udpGuard;
    // A firewall table that a crashed run left behind would keep blocking
    // traffic with no program to lift it.
    udpGuard.recoverStaleGuard([](std::optional<std::string> failure) {
      if (failure) std::fprintf(stderr, "Zelk: a stale firewall guard remains: %s\n", failure->c_str());
    });
    // Earlier versions kept a copy of the core with the network-administration
    // right in the user's own folder, a right that never expired; the right
    // now lives only as long as a connection needs it. The copy goes (the
    // right with it, no password needed).
    if (!CoreCapabilityCopy::removeLegacyCopy())
      std::fprintf(stderr, "Zelk: the old privileged copy of the core could not be removed\n");
    host::posix::WatcherProcessJob processJob;
    host::posix::LinuxSharingSystem sharingSystem;
    host::posix::LogindPowerBackend powerBackend;
    host::PowerRequestKeeper powerKeeper(powerBackend);
    const QString folder = QCoreApplication::applicationDirPath();
    {
      const std::string sharingHelper = (folder + QStringLiteral("/zelk-share")).toStdString();
      host::HostWindow window(engine::EngineProject::besideExecutable(folder, std::move(arguments)),
                              {udpGuard, powerKeeper, {processJob, udpGuard, sharingSystem, sharingHelper}});
      QString error;
      if (!window.create(&error)) {
        std::fprintf(stderr, "Zelk cannot start: %s\n", qPrintable(error));
        code = 1;
      } else if (confirmUpdate &&
                 (host::posix::SingleInstanceGuard::send(runtimeFolder, "updateStarted", Millis(2000)) != 1 ||
                  !takeInstance(true))) {
        // The old copy did not take the word (it rolls back) or did not end:
        // this copy must not run beside it. The application has not touched
        // its storage yet: that waits for the event loop.
        std::fprintf(stderr, "Zelk: the update hand-off did not complete\n");
        code = 1;
      } else {
        if (confirmUpdate) leaveUpdateLog();
        QObject::connect(window.window(), &QObject::destroyed, &app, [&window]() {
          window.onDestroy();
          QCoreApplication::quit();
        });
        instance.listen([&window]() { return window.activation().activate(); },
                        [&window]() { return window.activation().shutdownForUpdate(); },
                        [&window]() { return window.activation().updateStarted(); });

        // Asked to end from outside: the application runs its ordered
        // shut-down and destroys the window; past the deadline, or when it
        // cannot take the request, the program ends without it.
        QTimer deadline;
        deadline.setSingleShot(true);
        QObject::connect(&deadline, &QTimer::timeout, &app, []() {
          std::fprintf(stderr, "Zelk: the shut-down did not finish in time\n");
          QCoreApplication::exit(1);
        });
        const auto end = [&window, &deadline](const char* reason) {
          if (deadline.isActive()) return;
          std::fprintf(stderr, "Zelk: %s\n", reason);
          deadline.start(kEndDeadlineMs);
          window.activation().shutdown(reason, []() { QCoreApplication::exit(0); });
        };
        std::unique_ptr<QSocketNotifier> signalPipe;
        if (host::posix::TerminationSignals::readEnd() >= 0) {
          signalPipe = std::make_unique<QSocketNotifier>(host::posix::TerminationSignals::readEnd(),
                                                         QSocketNotifier::Read);
          QObject::connect(signalPipe.get(), &QSocketNotifier::activated, &app, [end]() {
            if (const int signal = host::posix::TerminationSignals::take()) {
              end(host::posix::TerminationSignals::describe(signal));
            }
          });
        }
        // The desktop session ends (logout, power-off).
        QObject::connect(&app, &QGuiApplication::commitDataRequest, &deadline,
                         [end](QSessionManager& manager) {
                           manager.setRestartHint(QSessionManager::RestartNever);
                           end("session ended");
                         });
        code = app.exec();
      }
    }
    // Watched processes end with the host, after the window and its engine.
    processJob.close();
  }
  instance.release();
  return code;
}
