#include "platform/launch/posix/xdg_autostart.h"

#include <stdexcept>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringDecoder>

#include "platform/launch/posix/desktop_entry_text.h"

namespace zelk::posix {

namespace {

class AutostartError : public std::runtime_error {
 public:
  explicit AutostartError(const QString& text) : std::runtime_error(text.toStdString()) {}
};

// The keys of the [Desktop Entry] group that decide whether and what the
// session starts.
struct AutostartKeys {
  std::optional<QString> exec;
  bool hidden = false;
  bool gnomeDisabled = false;
};

// Reads the entry's group. Throws for what cannot be read as an entry of
// ours: not a file, unreadable, too large, not UTF-8 text, no group, or keys
// given twice (which the session would read one way or another).
AutostartKeys readAutostartKeys(const QString& path) {
  const QFileInfo info(path);
  if (!info.isFile()) throw AutostartError(QStringLiteral("The startup entry is not a file: ") + path);
  if (info.size() > XdgLaunchAtStartup::kMaxEntrySize)
    throw AutostartError(QStringLiteral("The startup entry is too large: ") + path);
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly))
    throw AutostartError(QStringLiteral("Unable to read the startup entry: ") + file.errorString());
  const QByteArray bytes = file.read(XdgLaunchAtStartup::kMaxEntrySize + 1);
  if (bytes.size() > XdgLaunchAtStartup::kMaxEntrySize)
    throw AutostartError(QStringLiteral("The startup entry is too large: ") + path);
  auto decoder = QStringDecoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  const QString text = decoder(bytes);
  if (decoder.hasError() || bytes.contains('\0'))
    throw AutostartError(QStringLiteral("The startup entry is not text: ") + path);

  AutostartKeys keys;
  bool inEntry = false;
  bool sawEntry = false;
  bool sawHidden = false;
  bool sawGnome = false;
  for (const QString& raw : text.split(QLatin1Char('\n'))) {
    const QString line = raw.endsWith(QLatin1Char('\r')) ? raw.chopped(1) : raw;
    if (line.isEmpty() || line.startsWith(QLatin1Char('#'))) continue;
    if (line.startsWith(QLatin1Char('['))) {
      inEntry = line == QLatin1String("[Desktop Entry]");
      if (inEntry && sawEntry)
        throw AutostartError(QStringLiteral("The startup entry has two [Desktop Entry] groups"));
      sawEntry = sawEntry || inEntry;
      continue;
    }
    if (!inEntry) continue;
    const qsizetype eq = line.indexOf(QLatin1Char('='));
    if (eq < 0) continue;
    const QString key = line.left(eq).trimmed();
    const QString value = line.mid(eq + 1).trimmed();
    if (key == QLatin1String("Exec")) {
      if (keys.exec) throw AutostartError(QStringLiteral("The startup entry has two Exec lines"));
      keys.exec = desktopEntryUnescape(value);
    } else if (key == QLatin1String("Hidden")) {
      if (std::exchange(sawHidden, true))
        throw AutostartError(QStringLiteral("The startup entry has two Hidden lines"));
      keys.hidden = value == QLatin1String("true");
    } else if (key == QLatin1String("X-GNOME-Autostart-enabled")) {
      if (std::exchange(sawGnome, true))
        throw AutostartError(QStringLiteral("The startup entry has two X-GNOME-Autostart-enabled lines"));
      keys.gnomeDisabled = value == QLatin1String("false");
    }
  }
  if (!sawEntry) throw AutostartError(QStringLiteral("The startup entry has no [Desktop Entry] group"));
  return keys;
}

QString defaultConfigHome() {
  const QString xdg = qEnvironmentVariable("XDG_CONFIG_HOME");
  // XDG's base-directory rules ignore a relative value.
  if (!xdg.isEmpty() && QDir::isAbsolutePath(xdg)) return xdg;
  return QDir::homePath() + QStringLiteral("/.config");
}

}  // namespace

XdgLaunchAtStartup::XdgLaunchAtStartup(std::function<QString()> configHome)
    : m_configHome(configHome ? std::move(configHome) : std::function<QString()>(defaultConfigHome)) {}

void XdgLaunchAtStartup::setup(const QString& appName, const QString& command) {
  m_name = appName;
  m_command = command;
}

QString XdgLaunchAtStartup::entryPath() const {
  return m_configHome() + QStringLiteral("/autostart/") + m_name + QStringLiteral(".desktop");
}

bool XdgLaunchAtStartup::enable() {
  if (m_command.isEmpty()) throw AutostartError(QStringLiteral("The startup entry has no command"));
  const QString path = entryPath();
  const QString folder = QFileInfo(path).absolutePath();
  if (!QFileInfo(folder).isDir()) {
    // Folders we create are the user's alone; an existing one keeps its mode.
    if (!QDir().mkpath(folder)) throw AutostartError(QStringLiteral("Unable to create the folder ") + folder);
    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  }
  if (QFileInfo(path).isDir()) throw AutostartError(QStringLiteral("The startup entry is a folder: ") + path);
  QByteArray content = "[Desktop Entry]\nType=Application\nName=";
  content += desktopEntryEscape(m_name).toUtf8();
  content += "\nExec=";
  content += desktopEntryEscape(m_command).toUtf8();
  content += "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  // Written beside and renamed over the old entry: the session never reads half a file.
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size() ||
      !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) || !file.commit()) {
    const QString reason = file.errorString();
    file.cancelWriting();
    throw AutostartError(QStringLiteral("Unable to write the startup entry: ") + reason);
  }
  return true;
}

bool XdgLaunchAtStartup::disable() {
  const QString path = entryPath();
  const QFileInfo info(path);
  if (!info.exists() && !info.isSymLink()) return true;
  if (info.isDir()) throw AutostartError(QStringLiteral("The startup entry is a folder: ") + path);
  QFile file(path);
  if (!file.remove())
    throw AutostartError(QStringLiteral("Unable to remove the startup entry: ") + file.errorString());
  return true;
}

bool XdgLaunchAtStartup::query() {
  const QString path = entryPath();
  const QFileInfo info(path);
  if (!info.exists()) return false;
  // An entry we can open but not read as ours starts nothing of ours.
  AutostartKeys keys;
  try {
    keys = readAutostartKeys(path);
  } catch (const AutostartError&) {
    QFile probe(path);
    // Unreadable (permissions): the state is unknown, not off.
    if (info.isFile() && !probe.open(QIODevice::ReadOnly)) throw;
    return false;
  }
  return keys.exec == m_command && !keys.hidden && !keys.gnomeDisabled;
}

app::LaunchAtStartupEntry XdgLaunchAtStartup::readEntry() {
  const QString path = entryPath();
  app::LaunchAtStartupEntry entry;
  if (!QFileInfo(path).exists()) return entry;
  const AutostartKeys keys = readAutostartKeys(path);
  entry.run = keys.exec;
  // The same meaning as the Windows start-up manager's value: bit 0 set is "switched off".
  if (keys.hidden || keys.gnomeDisabled) {
    QByteArray switchedOff(12, '\0');
    switchedOff[0] = '\x03';
    entry.approved = switchedOff;
  }
  return entry;
}

}  // namespace zelk::posix
