#pragma once

#include <QWidget>

#include "features/settings/views/settings_page_context.h"

class QToolButton;

namespace zelk {

class SettingRow;
class SettingSection;

// The "Logs" group: one row that opens the connection-log dialog.
class LogsTab : public QWidget {
  Q_OBJECT
 public:
  explicit LogsTab(SettingsPageContext context, QWidget* parent = nullptr);
  void rebuild();
  void openLogs();

 private:
  SettingsPageContext m_context;
  SettingSection* m_section;
  SettingRow* m_row;
  QToolButton* m_open;
};

}  // namespace zelk
