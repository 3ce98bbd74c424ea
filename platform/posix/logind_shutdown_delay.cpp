#include "platform/posix/logind_shutdown_delay.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

namespace zelk {

namespace {

const QString kLogindService = QStringLiteral("org.freedesktop.login1");
const QString kLogindPath = QStringLiteral("/org/freedesktop/login1");
const QString kLogindManager = QStringLiteral("org.freedesktop.login1.Manager");

}  // namespace

LogindShutdownDelay::LogindShutdownDelay(QObject* parent) : ShutdownDelay(parent) {
  QDBusConnection bus = QDBusConnection::systemBus();
  if (bus.isConnected()) {
    bus.connect(kLogindService, kLogindPath, kLogindManager, QStringLiteral("PrepareForShutdown"), this,
                SLOT(prepareForShutdown(bool)));
  }
}

LogindShutdownDelay::~LogindShutdownDelay() = default;

void LogindShutdownDelay::hold() {
  m_wanted = true;
  if (m_inhibitor.isValid() || m_asking) return;
  QDBusConnection bus = QDBusConnection::systemBus();
  if (!bus.isConnected()) return;
  QDBusMessage call =
      QDBusMessage::createMethodCall(kLogindService, kLogindPath, kLogindManager, QStringLiteral("Inhibit"));
  call << QStringLiteral("shutdown") << QStringLiteral("Zelk")
       << QStringLiteral("Giving the system proxy settings back") << QStringLiteral("delay");
  m_asking = true;
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, kCallTimeoutMs), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* finished) {
    finished->deleteLater();
    m_asking = false;
    const QDBusPendingReply<QDBusUnixFileDescriptor> reply = *finished;
    if (reply.isError()) {
      qWarning("shut-down delay refused: %s: %s", qPrintable(reply.error().name()),
               qPrintable(reply.error().message()));
      return;
    }
    // Released while the request was on its way: the descriptor goes at once.
    if (m_wanted) m_inhibitor = reply.value();
  });
}

void LogindShutdownDelay::release() {
  m_wanted = false;
  m_inhibitor = QDBusUnixFileDescriptor();
}

void LogindShutdownDelay::prepareForShutdown(bool starting) {
  if (!starting) {
    // A shut-down that was called off: hold again for the next one.
    if (m_wanted) hold();
    return;
  }
  if (m_wanted) emit shutdownComing();
}

}  // namespace zelk
