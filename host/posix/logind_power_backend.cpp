#include "host/posix/logind_power_backend.h"

#include <cerrno>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusUnixFileDescriptor>

namespace zelk::host::posix {

LogindPowerBackend::LogindPowerBackend() = default;
LogindPowerBackend::~LogindPowerBackend() = default;

void LogindPowerBackend::acquire(Done done) {
  QDBusConnection bus = QDBusConnection::systemBus();
  if (!bus.isConnected()) {
    done(ECONNREFUSED);
    return;
  }
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
      QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("Inhibit"));
  call << QStringLiteral("sleep:idle") << QStringLiteral("Zelk")
       << QStringLiteral("Zelk proxy or network sharing is active") << QStringLiteral("block");
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, kCallTimeoutMs), m_calls.get());
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                   [this, done = std::move(done)](QDBusPendingCallWatcher* finished) {
                     finished->deleteLater();
                     const QDBusPendingReply<QDBusUnixFileDescriptor> reply = *finished;
                     if (reply.isError()) {
                       const QDBusError error = reply.error();
                       qWarning("sleep inhibitor refused: %s: %s", qPrintable(error.name()),
                                qPrintable(error.message()));
                       done(error.type() == QDBusError::AccessDenied ? EACCES : EIO);
                       return;
                     }
                     auto descriptor = std::make_unique<QDBusUnixFileDescriptor>(reply.value());
                     if (!descriptor->isValid()) {
                       done(EIO);
                       return;
                     }
                     m_inhibitor = std::move(descriptor);
                     done(0);
                   });
}

void LogindPowerBackend::release() { m_inhibitor.reset(); }

}  // namespace zelk::host::posix
