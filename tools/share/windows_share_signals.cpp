#include <QCoreApplication>

#include "tools/core/win32/stop_requests.h"
#include "tools/share/share_signals.h"

namespace zelk::share {

namespace {

// May run on a thread of the console's own: the quit goes through the queue.
void postQuit() {
  QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit, Qt::QueuedConnection);
}

}  // namespace

// Windows has no epoll: the toolkit's own loop stays, at a walk over the
// watched sockets per wake-up.
void useFastestEventLoop() {}

void quitOnTermination() {
  // The runtime ends its helpers with QProcess::terminate(): a WM_CLOSE to
  // the main thread, or a console event.
  standin::sys::watchStopRequests(postQuit);
}

}  // namespace zelk::share
