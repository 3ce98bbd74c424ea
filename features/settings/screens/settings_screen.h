#pragma once

#include <QWidget>

#include "core/base/service_container.h"
#include "features/settings/views/settings_page_context.h"

class QScrollArea;

namespace zelk {

class AboutTab;
class AccountTab;
class DesktopToolbar;
class LogsTab;
class NetworkTab;
class StartupTab;
class UpdateTab;

// The page of the route "/settings": the header and one scrolling column of
// the setting groups, in order account, network, logs, start-up, update, about.
class SettingsScreen : public QWidget {
  Q_OBJECT
 public:
  explicit SettingsScreen(SettingsPageContext context, QWidget* parent = nullptr);

  AccountTab* accountTab() const { return m_account; }
  NetworkTab* networkTab() const { return m_network; }
  LogsTab* logsTab() const { return m_logs; }
  StartupTab* startupTab() const { return m_startup; }
  UpdateTab* updateTab() const { return m_update; }
  AboutTab* aboutTab() const { return m_about; }
  QScrollArea* scrollArea() const { return m_scroll; }

 private:
  void rebuild();

  DesktopToolbar* m_toolbar;
  QScrollArea* m_scroll;
  AccountTab* m_account;
  NetworkTab* m_network;
  LogsTab* m_logs;
  StartupTab* m_startup;
  UpdateTab* m_update;
  AboutTab* m_about;
};

}  // namespace zelk
