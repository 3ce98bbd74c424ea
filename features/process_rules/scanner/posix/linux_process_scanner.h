#pragma once

#include <optional>

#include <QHash>

#include "features/process_rules/scanner/posix/desktop_entries.h"
#include "features/process_rules/scanner/process_scanner.h"

namespace zelk::posix {

// The Linux scanner: running processes from /proc, installed applications
// from the XDG .desktop files, icons from those files' Icon= entries, cached
// as 64 px PNG files.
class LinuxProcessScanner final : public ProcessScanner {
 public:
  struct Options {
    QString procRoot = QStringLiteral("/proc");
    QStringList appDirs = applicationDirs();
    QStringList searchPath = systemSearchPath();
    QString cacheDir;  // default: $XDG_CACHE_HOME/zelk/process_icons_v2
    QString language;  // Name[...] wanted; empty: the UI language at each scan
    LaunchRoots launchRoots;
  };

  LinuxProcessScanner() : LinuxProcessScanner(Options{}) {}
  explicit LinuxProcessScanner(Options options);

  SharedResult<std::vector<RunningProcess>> scanRunning() override;
  SharedResult<std::vector<InstalledApp>> scanInstalled() override;
  SharedResult<IconMap> iconsForExecutables(QStringList paths) override;

  // The steps without icons, for tests and the benchmark. Listing the
  // installed applications also renews the icon names of the executables.
  std::vector<RunningProcess> runningProcesses() const;
  std::vector<InstalledApp> installedApps();
  // Throws when the cache folder cannot be made or is a symbolic link.
  IconMap icons(const QStringList& paths);

  static QString defaultCacheDir();
  // "lower-case path|mtime in µs|size", hashed with SHA-1: the cache file's name.
  static QString cacheKey(const QString& path, qint64 mtimeMicros, qint64 size);

 private:
  QString iconNameFor(const QString& executable);
  QString desktopLanguage() const;
  void rememberIconNames(const std::vector<DesktopApp>& apps);
  bool extractIcon(const QString& executable, const QString& target);

  Options m_options;
  // executable -> Icon=, built on the first miss and again with every scan of the installed list
  std::optional<QHash<QString, QString>> m_iconNames;
};

}  // namespace zelk::posix
