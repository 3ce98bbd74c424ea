#include "features/settings/screens/settings_screen.h"

#include <QScrollArea>
#include <QVBoxLayout>

#include "ui/services/neighbour_services.h"
#include "ui/theme/theme.h"
#include "ui/widgets/desktop_toolbar.h"
#include "features/settings/views/about_tab.h"
#include "features/settings/views/account_tab.h"
#include "features/settings/views/logs_tab.h"
#include "features/settings/views/network_tab.h"
#include "features/settings/views/startup_tab.h"
#include "features/settings/views/update_tab.h"

namespace zelk {

SettingsScreen::SettingsScreen(SettingsPageContext context, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("settings-screen"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  m_toolbar = new DesktopToolbar(QString(), std::nullopt, {}, this);
  m_toolbar->setObjectName(QStringLiteral("pageToolbar"));
  column->addWidget(m_toolbar);

  m_scroll = new QScrollArea(this);
  m_scroll->setObjectName(QStringLiteral("settings-scroll"));
  m_scroll->setWidgetResizable(true);
  m_scroll->setFrameShape(QFrame::NoFrame);
  m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* content = new QWidget;
  content->setObjectName(QStringLiteral("settings-column"));
  auto* groups = new QVBoxLayout(content);
  groups->setContentsMargins(24, 16, 24, 24);
  groups->setSpacing(20);
  m_account = new AccountTab(context, content);
  m_network = new NetworkTab(context, content);
  m_logs = new LogsTab(context, content);
  m_startup = new StartupTab(context, content);
  m_update = new UpdateTab(context, content);
  m_about = new AboutTab(context, content);
  for (QWidget* group :
       {static_cast<QWidget*>(m_account), static_cast<QWidget*>(m_network), static_cast<QWidget*>(m_logs),
        static_cast<QWidget*>(m_startup), static_cast<QWidget*>(m_update), static_cast<QWidget*>(m_about)})
    groups->addWidget(group);
  groups->addStretch(1);
  m_scroll->setWidget(content);
  column->addWidget(m_scroll, 1);
  rebuild();
  // The whole page follows the display language at once.
  DesktopLocaleScope::onLanguageChange(this, [this] { rebuild(); });
}

void SettingsScreen::rebuild() {
  const auto tr = settingsTranslator(this);
  m_toolbar->setTitle(tr("Settings", "设置"));
  m_scroll->setAccessibleName(tr("Settings", "设置"));
  setProperty("pageTitleEnglish", QStringLiteral("Settings"));
  setProperty("pageTitleChinese", QString::fromUtf8("设置"));
  m_account->rebuild();
  m_network->rebuild();
  m_logs->rebuild();
  m_startup->rebuild();
  m_update->rebuild();
  m_about->rebuild();
}

}  // namespace zelk
