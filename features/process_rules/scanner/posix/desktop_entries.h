#pragma once

#include <optional>
#include <vector>

#include <QString>
#include <QStringList>

namespace zelk::posix {

// One application of the XDG .desktop files that a user would start.
struct DesktopApp {
  QString name;        // the localized Name
  QString executable;  // the executable its process runs (Exec followed through launchers)
  QString icon;        // Icon=: a theme name or a file path; may be empty
};

// Where sandboxed applications live: the flatpak installations (each holding
// app/<id>/current/active/metadata) and the snap mount folder.
struct LaunchRoots {
  QStringList flatpakInstallations = defaultFlatpakInstallations();
  QString snapRoot = QStringLiteral("/snap");

  static QStringList defaultFlatpakInstallations();
};

// The [Desktop Entry] group of one file, or none when it is no shown
// application: Type=Application, not NoDisplay or Hidden, an Exec whose
// program resolves to the executable its process will run, and a TryExec
// that resolves. `language` picks Name[ll_CC] / Name[ll] before Name.
std::optional<DesktopApp> readDesktopEntry(const QByteArray& content, const QString& language,
                                           const QStringList& searchPath, const LaunchRoots& roots = {});

// The program of an Exec line: its first word, quotes and escapes undone;
// field codes (%f, %U ...) never count as the program.
QString execProgram(const QString& exec);
// Every word of an Exec line (or of a shell command line): quotes and
// escapes undone, field codes left out.
QStringList execWords(const QString& exec);
// The executable the kernel reports for the process that a command line
// starts (what /proc/<pid>/exe names and the core matches): symbolic links
// followed, `env` and its settings skipped, flatpak and snap applications
// looked up in their metadata, and a shell-script launcher followed to the
// program it ends with `exec`. Empty when that cannot be told.
QString launchedExecutable(const QStringList& words, const QStringList& searchPath, const LaunchRoots& roots);
// A program name resolved on `searchPath`; an absolute path is kept. Empty
// when it names no executable file.
QString resolveProgram(const QString& program, const QStringList& searchPath);
bool isExecutableFile(const QString& path);

// The application folders in XDG order ($XDG_DATA_HOME, then $XDG_DATA_DIRS).
QStringList applicationDirs();
// Every shown application of those folders; a desktop file id found in an
// earlier folder hides the same id in later ones.
std::vector<DesktopApp> scanDesktopApps(const QStringList& dirs, const QString& language,
                                        const QStringList& searchPath, const LaunchRoots& roots = {});
QStringList systemSearchPath();

}  // namespace zelk::posix
