#include "features/tray/qt_notification_area.h"

#include <QAction>
#include <QCursor>
#include <QFileInfo>
#include <QIcon>
#include <QPainter>
#include <QPixmap>

namespace zelk {

namespace {

// Used when the icon file cannot be read: the icon must stay clickable.
QIcon trayFallbackIcon() {
  QPixmap pixmap(32, 32);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setBrush(QColor(0x3B, 0x82, 0xF6));
  painter.setPen(Qt::NoPen);
  painter.drawEllipse(2, 2, 28, 28);
  return QIcon(pixmap);
}

// A node name can be thousands of characters long; the entry stays within a
// readable width.
constexpr int kMaxLabelWidth = 560;

}  // namespace

QtNotificationArea::QtNotificationArea(QObject* parent, std::optional<bool> iconCarriesMenu)
    : NotificationArea(parent), m_iconCarriesMenu(iconCarriesMenu.value_or(statusNotifierHostRunning())) {}

QtNotificationArea::~QtNotificationArea() {
  if (m_menu) delete m_menu.data();
}

QString QtNotificationArea::literalMenuText(const QString& label) {
  QString text = label;
  text.replace(QLatin1Char('&'), QStringLiteral("&&"));
  text.replace(QLatin1Char('\t'), QLatin1Char(' '));
  return text;
}

void QtNotificationArea::ensureIcon() {
  if (m_icon) return;
  m_icon = std::make_unique<QSystemTrayIcon>();
  m_icon->setObjectName(QStringLiteral("tray-icon"));
  connect(m_icon.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    // Qt reports the press of each button; releases are not reported.
    if (reason == QSystemTrayIcon::Trigger) {
      notify([](NotificationAreaListener& l) { l.onTrayIconMouseDown(); });
    } else if (reason == QSystemTrayIcon::Context) {
      notify([](NotificationAreaListener& l) { l.onTrayIconRightMouseDown(); });
    }
  });
}

void QtNotificationArea::notify(const std::function<void(NotificationAreaListener&)>& call) {
  // A listener may remove itself while it is called.
  const std::vector<NotificationAreaListener*> listeners = m_listeners;
  for (NotificationAreaListener* listener : listeners) {
    if (std::find(m_listeners.begin(), m_listeners.end(), listener) != m_listeners.end()) call(*listener);
  }
}

SharedResult<> QtNotificationArea::setIcon(const QString& icoPath) {
  ensureIcon();
  QIcon icon(icoPath);
  if (!QFileInfo(icoPath).isFile() || icon.availableSizes().isEmpty()) icon = trayFallbackIcon();
  m_icon->setIcon(icon);
  if (!m_icon->isVisible()) m_icon->show();
  return SharedResult<>::completed();
}

SharedResult<> QtNotificationArea::setToolTip(const QString& text) {
  ensureIcon();
  // Always begins with the product word, so Qt never takes it for rich text.
  m_icon->setToolTip(text);
  return SharedResult<>::completed();
}

void QtNotificationArea::fillMenu(QMenu* menu, const std::vector<TrayMenuItem>& items) {
  const QFont font = menu->font();
  for (const TrayMenuItem& item : items) {
    const QString label = m_labels.fit(literalMenuText(item.label), font, kMaxLabelWidth);
    switch (item.kind) {
      case TrayMenuItem::Kind::separator:
        menu->addSeparator();
        break;
      case TrayMenuItem::Kind::submenu: {
        QMenu* sub = menu->addMenu(label);
        sub->setObjectName(item.key.value_or(QString()));
        sub->menuAction()->setObjectName(item.key.value_or(QString()));
        sub->setEnabled(item.enabled);
        sub->menuAction()->setEnabled(item.enabled);
        fillMenu(sub, item.children);
        break;
      }
      case TrayMenuItem::Kind::normal:
      case TrayMenuItem::Kind::checkbox: {
        QAction* action = menu->addAction(label);
        action->setObjectName(item.key.value_or(QString()));
        action->setEnabled(item.enabled);
        if (item.kind == TrayMenuItem::Kind::checkbox) {
          action->setCheckable(true);
          action->setChecked(item.checked);
        }
        connect(action, &QAction::triggered, this, [this, item] {
          notify([&item](NotificationAreaListener& l) { l.onTrayMenuItemClick(item); });
        });
        break;
      }
    }
  }
}

SharedResult<> QtNotificationArea::setContextMenu(const std::vector<TrayMenuItem>& items) {
  auto* menu = new QMenu();
  menu->setObjectName(QStringLiteral("tray-menu"));
  menu->setAccessibleName(QStringLiteral("Zelk"));
  fillMenu(menu, items);
  QPointer<QMenu> previous = m_menu;
  m_menu = menu;
  if (m_iconCarriesMenu) {
    // The host asks for the menu when the user opens it: what it shows is
    // brought up to date then (a later rebuild hands the host the new one).
    connect(menu, &QMenu::aboutToShow, this,
            [this] { notify([](NotificationAreaListener& l) { l.onTrayMenuAboutToShow(); }); });
    ensureIcon();
    m_icon->setContextMenu(menu);
  }
  if (previous) {
    // A menu on screen stays until it closes; its choice is still delivered.
    if (previous->isVisible()) {
      connect(previous.data(), &QMenu::aboutToHide, previous.data(), &QObject::deleteLater);
    } else {
      previous->deleteLater();
    }
  }
  return SharedResult<>::completed();
}

SharedResult<> QtNotificationArea::popUpContextMenu() {
  if (m_menu) m_menu->popup(QCursor::pos());
  return SharedResult<>::completed();
}

SharedResult<> QtNotificationArea::destroy() {
  if (m_icon) {
    m_icon->hide();
    m_icon.reset();
  }
  if (m_menu) {
    m_menu->hide();
    m_menu->deleteLater();
    m_menu = nullptr;
  }
  return SharedResult<>::completed();
}

void QtNotificationArea::addListener(NotificationAreaListener* listener) {
  if (std::find(m_listeners.begin(), m_listeners.end(), listener) == m_listeners.end()) {
    m_listeners.push_back(listener);
  }
}

void QtNotificationArea::removeListener(NotificationAreaListener* listener) {
  std::erase(m_listeners, listener);
}

bool QtNotificationArea::isHostAvailable() const { return QSystemTrayIcon::isSystemTrayAvailable(); }

}  // namespace zelk
