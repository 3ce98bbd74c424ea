#include "features/process_rules/scanner/posix/desktop_entries.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include "platform/launch/posix/desktop_entry_text.h"

namespace zelk::posix {

bool isExecutableFile(const QString& path) {
  const QFileInfo info(path);
  return info.isFile() && info.isExecutable();
}

QString resolveProgram(const QString& program, const QStringList& searchPath) {
  if (program.isEmpty()) return {};
  if (program.contains(QLatin1Char('/'))) {
    if (!QDir::isAbsolutePath(program)) return {};
    return isExecutableFile(program) ? QDir::cleanPath(program) : QString();
  }
  for (const QString& dir : searchPath) {
    if (dir.isEmpty()) continue;
    const QString candidate = dir + QLatin1Char('/') + program;
    if (isExecutableFile(candidate)) return QDir::cleanPath(candidate);
  }
  return {};
}

QString execProgram(const QString& exec) {
  QString word;
  bool quoted = false;
  bool started = false;
  for (qsizetype i = 0; i < exec.size(); ++i) {
    const QChar c = exec[i];
    if (quoted) {
      if (c == QLatin1Char('\\') && i + 1 < exec.size()) {
        word += exec[++i];
      } else if (c == QLatin1Char('"')) {
        quoted = false;
      } else {
        word += c;
      }
      continue;
    }
    if (c == QLatin1Char('"')) {
      quoted = true;
      started = true;
    } else if (c.isSpace()) {
      if (started) break;
    } else {
      word += c;
      started = true;
    }
  }
  // A field code is never the program ("%U" alone, or an env wrapper's arguments).
  if (word.startsWith(QLatin1Char('%'))) return {};
  // "%%" is how a literal percent sign is written in an Exec line.
  word.replace(QStringLiteral("%%"), QStringLiteral("%"));
  return word;
}

std::optional<DesktopApp> readDesktopEntry(const QByteArray& content, const QString& language,
                                           const QStringList& searchPath) {
  // Odd encodings: invalid bytes become replacement characters, never a crash.
  const QString text = QString::fromUtf8(content);
  bool inEntry = false;
  QHash<QString, QString> values;
  for (QStringView line : QStringView(text).split(QLatin1Char('\n'))) {
    line = line.trimmed();
    if (line.isEmpty() || line.startsWith(QLatin1Char('#'))) continue;
    if (line.startsWith(QLatin1Char('['))) {
      inEntry = line == QLatin1String("[Desktop Entry]");
      continue;
    }
    if (!inEntry) continue;
    const qsizetype eq = line.indexOf(QLatin1Char('='));
    if (eq <= 0) continue;
    const QString key = line.left(eq).trimmed().toString();
    if (!values.contains(key))
      values.insert(key, desktopEntryUnescape(line.mid(eq + 1).trimmed().toString()));
  }
  if (values.value(QStringLiteral("Type")) != QLatin1String("Application")) return std::nullopt;
  if (values.value(QStringLiteral("NoDisplay")) == QLatin1String("true") ||
      values.value(QStringLiteral("Hidden")) == QLatin1String("true"))
    return std::nullopt;
  if (values.contains(QStringLiteral("TryExec")) &&
      resolveProgram(values.value(QStringLiteral("TryExec")), searchPath).isEmpty())
    return std::nullopt;
  const QString executable = resolveProgram(execProgram(values.value(QStringLiteral("Exec"))), searchPath);
  if (executable.isEmpty()) return std::nullopt;
  DesktopApp app;
  const QString lang = language.section(QLatin1Char('_'), 0, 0);
  for (const QString& key : {QStringLiteral("Name[%1]").arg(language), QStringLiteral("Name[%1]").arg(lang),
                             QStringLiteral("Name")}) {
    if (values.contains(key) && !values.value(key).trimmed().isEmpty()) {
      app.name = values.value(key).trimmed();
      break;
    }
  }
  if (app.name.isEmpty()) return std::nullopt;
  app.executable = executable;
  app.icon = values.value(QStringLiteral("Icon")).trimmed();
  return app;
}

QStringList applicationDirs() {
  QStringList dirs;
  QString home = qEnvironmentVariable("XDG_DATA_HOME");
  if (home.isEmpty()) home = QDir::homePath() + QStringLiteral("/.local/share");
  dirs << home + QStringLiteral("/applications");
  QString system = qEnvironmentVariable("XDG_DATA_DIRS");
  if (system.isEmpty()) system = QStringLiteral("/usr/local/share:/usr/share");
  for (const QString& dir : system.split(QLatin1Char(':'), Qt::SkipEmptyParts))
    dirs << dir + QStringLiteral("/applications");
  return dirs;
}

QStringList systemSearchPath() {
  return qEnvironmentVariable("PATH").split(QLatin1Char(':'), Qt::SkipEmptyParts);
}

std::vector<DesktopApp> scanDesktopApps(const QStringList& dirs, const QString& language,
                                        const QStringList& searchPath) {
  std::vector<DesktopApp> apps;
  QSet<QString> seenIds;
  for (const QString& dir : dirs) {
    QDirIterator it(dir, {QStringLiteral("*.desktop")}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
      const QString path = it.next();
      // The desktop file id: the path below the folder, "/" read as "-".
      const QString id = QDir(dir).relativeFilePath(path).replace(QLatin1Char('/'), QLatin1Char('-'));
      if (seenIds.contains(id)) continue;
      seenIds.insert(id);
      QFile file(path);
      if (file.size() > 1024 * 1024 || !file.open(QIODevice::ReadOnly)) continue;
      if (auto app = readDesktopEntry(file.readAll(), language, searchPath)) apps.push_back(std::move(*app));
    }
  }
  return apps;
}

}  // namespace zelk::posix
