#include <QDBusConnection>
#include <QDBusConnectionInterface>

#include "features/tray/qt_notification_area.h"

namespace zelk {

bool QtNotificationArea::statusNotifierHostRunning() {
  // The toolkit makes its icon a StatusNotifierItem on the same condition.
  const QDBusConnection bus = QDBusConnection::sessionBus();
  return bus.isConnected() && bus.interface() &&
         bus.interface()->isServiceRegistered(QStringLiteral("org.kde.StatusNotifierWatcher")).value();
}

}  // namespace zelk
