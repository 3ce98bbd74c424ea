#pragma once

#include "platform/launch/launch_at_startup.h"

namespace zelk {

// Launch at login through the current user's Run entry (the Qt side of the
// Qt-free registry layer in win32/).
class WindowsLaunchAtStartup final : public app::LaunchAtStartup {
  Q_OBJECT
 public:
  void setup(const QString& appName, const QString& command) override;
  bool enable() override;
  bool disable() override;
  bool query() override;
  app::LaunchAtStartupEntry readEntry() override;

 private:
  QString m_name = QStringLiteral("Zelk");
  QString m_command;
};

}  // namespace zelk
