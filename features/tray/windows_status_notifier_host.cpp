#include "features/tray/qt_notification_area.h"

namespace zelk {

// The Windows notification area shows the toolkit's own menu.
bool QtNotificationArea::statusNotifierHostRunning() { return false; }

}  // namespace zelk
