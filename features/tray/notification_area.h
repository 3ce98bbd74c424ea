#pragma once

#include <vector>

#include <QObject>
#include <QString>

#include "core/base/shared_result.h"
#include "features/tray/tray_menu.h"

namespace zelk {

// What the tray service hears from the notification area.
class NotificationAreaListener {
 public:
  virtual ~NotificationAreaListener() = default;
  virtual void onTrayIconMouseDown() = 0;
  virtual void onTrayIconMouseUp() = 0;
  virtual void onTrayIconRightMouseDown() = 0;
  virtual void onTrayIconRightMouseUp() = 0;
  virtual void onTrayMenuItemClick(const TrayMenuItem& item) = 0;
  // The menu the icon carries is about to be shown by the desktop's host.
  virtual void onTrayMenuAboutToShow() {}
};

// The platform's notification area: one icon with a tooltip and a context
// menu. The area keeps the menu it was given to tell which item was chosen.
class NotificationArea : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;

  virtual SharedResult<> setIcon(const QString& icoPath) = 0;
  virtual SharedResult<> setToolTip(const QString& text) = 0;
  virtual SharedResult<> setContextMenu(const std::vector<TrayMenuItem>& items) = 0;
  // Pops the last installed menu up at the cursor.
  virtual SharedResult<> popUpContextMenu() = 0;
  virtual SharedResult<> destroy() = 0;
  virtual void addListener(NotificationAreaListener* listener) = 0;
  virtual void removeListener(NotificationAreaListener* listener) = 0;
  // Whether a tray host shows icons now; without one an icon cannot be seen
  // or clicked.
  virtual bool isHostAvailable() const = 0;
};

}  // namespace zelk
