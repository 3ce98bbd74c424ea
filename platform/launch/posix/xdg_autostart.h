#pragma once

#include <functional>

#include <QString>

#include "platform/launch/launch_at_startup.h"

namespace zelk::posix {

// Launch at login through an XDG autostart entry,
// $XDG_CONFIG_HOME/autostart/<name>.desktop (default ~/.config).
// The entry's Exec line is the command (a desktop-entry Exec text) written as
// an escaped string value; the raw read gives it back unescaped as the Run
// value, and "Hidden=true" or "X-GNOME-Autostart-enabled=false" as a switched
// off approved value, so that the repair rule is the one of every platform.
class XdgLaunchAtStartup final : public app::LaunchAtStartup {
  Q_OBJECT
 public:
  // Entries larger than this are not ours and are not read.
  static constexpr qint64 kMaxEntrySize = 64 * 1024;

  // `configHome` gives the user's configuration folder at each use; by
  // default $XDG_CONFIG_HOME when absolute, else ~/.config.
  explicit XdgLaunchAtStartup(std::function<QString()> configHome = {});

  void setup(const QString& appName, const QString& command) override;
  bool enable() override;
  bool disable() override;
  bool query() override;
  app::LaunchAtStartupEntry readEntry() override;

  QString entryPath() const;
  QString command() const { return m_command; }
  QString name() const { return m_name; }

 private:
  std::function<QString()> m_configHome;
  QString m_name = QStringLiteral("Zelk");
  QString m_command;
};

}  // namespace zelk::posix
