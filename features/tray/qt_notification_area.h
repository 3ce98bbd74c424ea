#pragma once

#include <memory>
#include <optional>
#include <vector>

#include <QMenu>
#include <QPointer>
#include <QSystemTrayIcon>

#include "features/tray/menu_label_fitter.h"
#include "features/tray/notification_area.h"

namespace zelk {

// The notification area through Qt's tray icon: on Windows the shell's
// notification area, on Linux a StatusNotifierItem where the desktop offers
// one and an XEmbed tray otherwise. Where the tray reports the right button
// (Windows, XEmbed) the service rebuilds the menu and pops it up itself; a
// StatusNotifierItem host (KDE Plasma, GNOME's AppIndicator extension) shows
// the menu the icon carries instead, so there the icon gets every rebuilt
// menu and the listeners hear when the host is about to show it.
class QtNotificationArea final : public NotificationArea {
  Q_OBJECT
 public:
  // `iconCarriesMenu` decides for tests; unset, it is whether a
  // StatusNotifierItem host runs on the session bus.
  explicit QtNotificationArea(QObject* parent = nullptr, std::optional<bool> iconCarriesMenu = std::nullopt);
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
  // Whether a StatusNotifierItem host (its watcher) runs on the session bus.
  static bool statusNotifierHostRunning();

 private:
  void ensureIcon();
  void fillMenu(QMenu* menu, const std::vector<TrayMenuItem>& items);
  void notify(const std::function<void(NotificationAreaListener&)>& call);

  std::unique_ptr<QSystemTrayIcon> m_icon;
  QPointer<QMenu> m_menu;
  std::vector<NotificationAreaListener*> m_listeners;
  MenuLabelFitter m_labels;
  bool m_iconCarriesMenu;
};

}  // namespace zelk
