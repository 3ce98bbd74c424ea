// Zelk: the host program. One copy per user; it creates the hidden top-level
// window, whose engine runs the application library from the data folder.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <QApplication>

#include "engine/engine_project.h"
#include "host/host_window.h"
#include "host/posix/linux_sharing_system.h"
#include "host/posix/linux_udp_guard.h"
#include "host/posix/logind_power_backend.h"
#include "host/posix/runtime_folder.h"
#include "host/posix/single_instance_guard.h"
#include "host/posix/watcher_process_job.h"

using namespace zelk;

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  // Exactly this text counts; other letter case or a suffix does not.
  const bool waitOnly =
      std::find(arguments.begin(), arguments.end(), "--wait-for-restart") != arguments.end();

  host::posix::SingleInstanceGuard instance(host::posix::privateRuntimeFolder());
  switch (instance.acquire(waitOnly)) {
    case host::posix::SingleInstanceGuard::Outcome::Acquired:
      break;
    case host::posix::SingleInstanceGuard::Outcome::Activated:
      return 0;
    case host::posix::SingleInstanceGuard::Outcome::Unavailable:
      std::fprintf(stderr, "%s\n", host::posix::kInstanceUnavailableText);
      return 0;
    case host::posix::SingleInstanceGuard::Outcome::TimedOut:
      std::fprintf(stderr, "%s\n", host::posix::kInstanceTimedOutText);
      return 0;
  }

  int code = 0;
  {
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("online.zelk"));
    QApplication::setApplicationName(QStringLiteral("Zelk"));
    // The application hides its window to the tray; the program ends only
    // when the window is destroyed.
    QApplication::setQuitOnLastWindowClosed(false);

    host::posix::LinuxUdpGuard udpGuard;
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
      } else {
        QObject::connect(window.window(), &QObject::destroyed, &app, [&window]() {
          window.onDestroy();
          QCoreApplication::quit();
        });
        instance.listen([&window]() { return window.activation().activate(); },
                        [&window]() { return window.activation().shutdownForUpdate(); });
        code = app.exec();
      }
    }
    // Watched processes end with the host, after the window and its engine.
    processJob.close();
  }
  instance.release();
  return code;
}
