#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>

#include "tools/share/share_dispatcher.h"
#include "tools/share/share_signals.h"

namespace zelk::share {

namespace {

int g_shareSignalPipe[2] = {-1, -1};

void shareOnSignal(int) {
  const char c = 1;
  [[maybe_unused]] const ssize_t n = ::write(g_shareSignalPipe[1], &c, 1);
}

}  // namespace

void useFastestEventLoop() { QCoreApplication::setEventDispatcher(new EpollDispatcher); }

void quitOnTermination() {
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
}

}  // namespace zelk::share
