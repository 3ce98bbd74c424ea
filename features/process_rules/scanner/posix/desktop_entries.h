#pragma once

#include <optional>
#include <vector>

#include <QString>
#include <QStringList>

namespace zelk::posix {

// One application of the XDG .desktop files that a user would start.
struct DesktopApp {
  QString name;        // the localized Name
  QString executable;  // the Exec program resolved on PATH
  QString icon;        // Icon=: a theme name or a file path; may be empty
};

// The [Desktop Entry] group of one file, or none when it is no shown
// application: Type=Application, not NoDisplay or Hidden, an Exec whose
// program resolves to an executable file, and a TryExec that resolves.
// `language` picks Name[ll_CC] / Name[ll] before Name.
std::optional<DesktopApp> readDesktopEntry(const QByteArray& content, const QString& language,
                                           const QStringList& searchPath);

// The program of an Exec line: its first word, quotes and escapes undone;
// field codes (%f, %U ...) never count as the program.
QString execProgram(const QString& exec);
// A program name resolved on `searchPath`; an absolute path is kept. Empty
// when it names no executable file.
QString resolveProgram(const QString& program, const QStringList& searchPath);
bool isExecutableFile(const QString& path);

// The application folders in XDG order ($XDG_DATA_HOME, then $XDG_DATA_DIRS).
QStringList applicationDirs();
// Every shown application of those folders; a desktop file id found in an
// earlier folder hides the same id in later ones.
std::vector<DesktopApp> scanDesktopApps(const QStringList& dirs, const QString& language,
                                        const QStringList& searchPath);
QStringList systemSearchPath();

}  // namespace zelk::posix
