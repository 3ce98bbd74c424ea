#include "tools/share/share_signals.h"

#ifdef _WIN32
#include "tools/core/win32/stop_requests.h"
#else
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QSocketNotifier>
#endif

#include <QCoreApplication>

namespace zelk::share {

namespace {

#ifdef _WIN32
// May run on a thread of the console's own: the quit goes through the queue.
void postQuit() {
  QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit, Qt::QueuedConnection);
}
#else
int g_shareSignalPipe[2] = {-1, -1};

void shareOnSignal(int) {
  const char c = 1;
  [[maybe_unused]] const ssize_t n = ::write(g_shareSignalPipe[1], &c, 1);
}
#endif

}  // namespace

void quitOnTermination() {
#ifdef _WIN32
  // The runtime ends its helpers with QProcess::terminate(): a WM_CLOSE to
  // the main thread, or a console event.
  standin::sys::watchStopRequests(postQuit);
#else
  if (::pipe2(g_shareSignalPipe, O_CLOEXEC) != 0) return;
  auto* notifier =
      new QSocketNotifier(g_shareSignalPipe[0], QSocketNotifier::Read, QCoreApplication::instance());
  QObject::connect(notifier, &QSocketNotifier::activated, [] { QCoreApplication::quit(); });
  struct sigaction action {};
  action.sa_handler = shareOnSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
#endif
}

}  // namespace zelk::share
