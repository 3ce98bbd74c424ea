#pragma once

#include <vector>

#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QWidget>

#include "core/base/clock.h"
#include "core/base/shared_result.h"
#include "core/base/state.h"
#include "core/mihomo/traffic_stats.h"
#include "features/connections/providers/connections_providers.h"
#include "features/process_rules/scanner/process_scanner.h"

namespace zelk {

class ConnectionsTable;
class ToolbarButton;
class DesktopToolbar;

// Asks whether every one of `count` connections may be closed.
SharedResult<bool> showCloseAllConnectionsConfirmation(const QWidget* context, int count);

// What the page watches and drives.
struct ConnectionsScreenInputs {
  ConnectionsPoller& poller;
  FilteredConnections& filtered;
  ConnectionCountsState& counts;
  ConnectionsPaused& paused;
  ConnectionsFilterState& filter;
  ConnectionsService& service;
  State<TrafficStats>& traffic;
  // The installed applications; none while they are not known.
  State<AsyncValue<std::vector<InstalledApp>>>* installedApps = nullptr;
  Clock& clock;
};

// The live connections page: toolbar, filter row, the table and the status bar.
class ConnectionsScreen final : public QWidget {
  Q_OBJECT
 public:
  ConnectionsScreen(ConnectionsScreenInputs inputs, QWidget* parent = nullptr);

  ConnectionsTable* table() const { return m_table; }
  QLineEdit* searchField() const { return m_search; }

  void closeOne(const Connection& connection);
  void confirmCloseAll(int count);
  void exportCsv();

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void refreshSnapshot();
  void refreshBody();
  void refreshCounts();
  void refreshSummary();
  void refreshPaused();
  void refreshRates();
  void refreshInstalledApps();
  void retranslate();
  void notify(const QString& text);
  QString text(const char* english, const char* chinese) const;

  ConnectionsScreenInputs m_in;
  DesktopToolbar* m_toolbar;
  QLabel* m_summary;
  ToolbarButton* m_pause;
  ToolbarButton* m_closeAll;
  ToolbarButton* m_export;
  QLineEdit* m_search;
  std::vector<QPushButton*> m_chips;
  QStackedWidget* m_body;
  ConnectionsTable* m_table;
  QLabel* m_dot;
  QLabel* m_statusText;
  QLabel* m_rates;
};

}  // namespace zelk
