#include "host/posix/logind_power_backend.h"

#include <cerrno>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>

namespace zelk::host::posix {

LogindPowerBackend::LogindPowerBackend() = default;
LogindPowerBackend::~LogindPowerBackend() = default;

std::uint32_t LogindPowerBackend::acquire() {
  QDBusConnection bus = QDBusConnection::systemBus();
  if (!bus.isConnected()) return ECONNREFUSED;
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
      QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("Inhibit"));
  call << QStringLiteral("sleep:idle") << QStringLiteral("Zelk")
       << QStringLiteral("Zelk proxy or network sharing is active") << QStringLiteral("block");
  // Bounded: this runs on the UI thread.
  const QDBusMessage reply = bus.call(call, QDBus::Block, 3000);
  if (reply.type() == QDBusMessage::ErrorMessage) {
    qWarning("sleep inhibitor refused: %s: %s", qPrintable(reply.errorName()),
             qPrintable(reply.errorMessage()));
    return reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.AccessDenied") ? EACCES : EIO;
  }
  const QVariant first = reply.arguments().value(0);
  auto descriptor = std::make_unique<QDBusUnixFileDescriptor>(first.value<QDBusUnixFileDescriptor>());
  if (!descriptor->isValid()) return EIO;
  m_inhibitor = std::move(descriptor);
  return 0;
}

void LogindPowerBackend::release() { m_inhibitor.reset(); }

}  // namespace zelk::host::posix
