#pragma once

#include <memory>
#include <vector>

#include <QMenu>
#include <QPointer>
#include <QSystemTrayIcon>

#include "features/tray/menu_label_fitter.h"
#include "features/tray/notification_area.h"

namespace zelk {

// The notification area through Qt's tray icon: on Windows the shell's
// notification area, on Linux a StatusNotifierItem where the desktop offers
// one and an XEmbed tray otherwise. The menu is popped up by the service
// itself after its rebuild, so the icon carries no menu of its own.
class QtNotificationArea final : public NotificationArea {
  Q_OBJECT
 public:
  explicit QtNotificationArea(QObject* parent = nullptr);
  ~QtNotificationArea() override;

  SharedResult<> setIcon(const QString& icoPath) override;
  SharedResult<> setToolTip(const QString& text) override;
  SharedResult<> setContextMenu(const std::vector<TrayMenuItem>& items) override;
  SharedResult<> popUpContextMenu() override;
  SharedResult<> destroy() override;
  void addListener(NotificationAreaListener* listener) override;
  void removeListener(NotificationAreaListener* listener) override;
  bool isHostAvailable() const override;

  // For tests and screenshots.
  QMenu* menu() const { return m_menu; }
  QSystemTrayIcon* icon() const { return m_icon.get(); }

  // A label as a menu shows it literally: "&" is no mnemonic, a tab no
  // shortcut column.
  static QString literalMenuText(const QString& label);

 private:
  void ensureIcon();
  void fillMenu(QMenu* menu, const std::vector<TrayMenuItem>& items);
  void notify(const std::function<void(NotificationAreaListener&)>& call);

  std::unique_ptr<QSystemTrayIcon> m_icon;
  QPointer<QMenu> m_menu;
  std::vector<NotificationAreaListener*> m_listeners;
  MenuLabelFitter m_labels;
};

}  // namespace zelk
