#pragma once

#include <optional>

#include <QByteArray>
#include <QObject>
#include <QString>

namespace zelk::app {

// The login entry as stored, for the repair of an entry of an older form:
// the command (the Run value; on Linux the Exec line read back unescaped) and
// the start-up manager's switch (on Linux a "switched off" value when the
// entry is hidden or disabled).
struct LaunchAtStartupEntry {
  std::optional<QString> run;
  std::optional<QByteArray> approved;
};

// Registration of the program to start at login; start-up configures it with
// the entry's name and the command, the start-up settings change it.
class LaunchAtStartup : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  virtual void setup(const QString& appName, const QString& command) = 0;
  // Writes the entry in the current form, switched on. Throws with the
  // facility's own text when the entry cannot be written.
  virtual bool enable() = 0;
  // Removes the entry; throws when it cannot.
  virtual bool disable() = 0;
  // True when the entry runs exactly the command and is not switched off.
  virtual bool query() = 0;
  // The entry's raw values; throws when they cannot be read.
  virtual LaunchAtStartupEntry readEntry() = 0;
};

}  // namespace zelk::app

namespace zelk {

// The command the login entry runs for the executable at `path`. Windows: the
// path in double quotes (its paths cannot hold one). Linux: the path as one
// quoted Exec argument of a desktop entry, escaped so that quotes, '`', '$',
// '\' and '%' in the path stay part of it.
QString startupExecutablePath(const QString& path);

// The executable a login should start, with the system's own separators
// (backslashes on Windows): the running one, except that a program run from
// a release of the self-update's install layout (<root>/releases/<version>/,
// with <root>/current naming that release) is started through <root>/current,
// so that a login after an update starts the new release.
QString startupProgramPath(const QString& executablePath);

// The login-entry facility of this platform: XDG autostart on Linux, the
// current user's Run entry on Windows. One per process.
app::LaunchAtStartup& platformLaunchAtStartup();

}  // namespace zelk
