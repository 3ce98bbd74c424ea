#pragma once

#include <stdexcept>

#include <QStringList>

#include "features/tray/notification_area.h"

namespace zelk::test {

// Records every call; a call can be made to fail or to wait until released.
class FakeNotificationArea final : public NotificationArea {
 public:
  QStringList calls;
  QString icon;
  QString toolTip;
  std::vector<TrayMenuItem> menu;
  int menusInstalled = 0;
  int popUps = 0;
  bool hostAvailable = true;
  bool failMenu = false;
  std::vector<NotificationAreaListener*> listeners;

  SharedResult<> setIcon(const QString& path) override {
    calls << QStringLiteral("icon");
    icon = path;
    return SharedResult<>::completed();
  }
  SharedResult<> setToolTip(const QString& text) override {
    calls << QStringLiteral("tooltip");
    toolTip = text;
    return SharedResult<>::completed();
  }
  SharedResult<> setContextMenu(const std::vector<TrayMenuItem>& items) override {
    calls << QStringLiteral("menu");
    if (failMenu) return SharedResult<>::failed(std::make_exception_ptr(std::runtime_error("menu refused")));
    menu = items;
    ++menusInstalled;
    return SharedResult<>::completed();
  }
  SharedResult<> popUpContextMenu() override {
    calls << QStringLiteral("popup");
    ++popUps;
    return SharedResult<>::completed();
  }
  SharedResult<> destroy() override {
    calls << QStringLiteral("destroy");
    return SharedResult<>::completed();
  }
  void addListener(NotificationAreaListener* l) override { listeners.push_back(l); }
  void removeListener(NotificationAreaListener* l) override { std::erase(listeners, l); }
  bool isHostAvailable() const override { return hostAvailable; }

  const TrayMenuItem* find(const QString& key) const { return findIn(menu, key); }

 private:
  static const TrayMenuItem* findIn(const std::vector<TrayMenuItem>& items, const QString& key) {
    for (const TrayMenuItem& item : items) {
      if (item.key == key) return &item;
      if (const TrayMenuItem* inner = findIn(item.children, key)) return inner;
    }
    return nullptr;
  }
};

}  // namespace zelk::test
