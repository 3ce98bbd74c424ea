#pragma once

#include <optional>

#include <QPointer>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include "features/settings/views/settings_page_context.h"

namespace zelk {

class SettingRow;
class SettingSection;
class SettingSwitch;

// The start-up groups: the login entry (read from the system each time the
// page opens, with a mirror in the settings for the moment before), and the
// two start-up behaviours.
class StartupTab : public QWidget {
  Q_OBJECT
 public:
  explicit StartupTab(SettingsPageContext context, QWidget* parent = nullptr);

  void rebuild();

  std::optional<bool> registration() const { return m_registration; }
  bool readFailed() const { return m_readFailed; }
  SettingSwitch* launchSwitch() const { return m_launch; }
  SettingRow* launchRow() const { return m_launchRow; }
  SettingSwitch* autoConnectSwitch() const { return m_autoConnect; }
  SettingSwitch* startMinimizedSwitch() const { return m_startMinimized; }

  // Reads the login entry again (on creation, and on a tap after a failed read).
  void readRegistration();

 signals:
  // After every change of the registration or of the read-failed flag.
  void registrationChanged();

 private:
  static QCoro::Task<> readTask(QPointer<StartupTab> self, SettingsPageContext context);
  static QCoro::Task<> setTask(QPointer<StartupTab> self, SettingsPageContext context, bool wished);
  void refreshLaunch();

  SettingsPageContext m_context;
  std::optional<bool> m_registration;
  bool m_readFailed = false;
  SettingSection* m_launchSection;
  SettingRow* m_launchRow;
  SettingSwitch* m_launch;
  SettingSection* m_behaviour;
  SettingRow* m_autoConnectRow;
  SettingSwitch* m_autoConnect;
  SettingRow* m_startMinimizedRow;
  SettingSwitch* m_startMinimized;
};

}  // namespace zelk
