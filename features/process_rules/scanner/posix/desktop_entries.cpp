#include "features/process_rules/scanner/posix/desktop_entries.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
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

QStringList execWords(const QString& exec) {
  QStringList words;
  QString word;
  bool started = false;
  QChar quote;
  const auto finish = [&]() {
    if (!started) return;
    // A field code is never part of the command that runs.
    if (!(word.size() == 2 && word.startsWith(QLatin1Char('%')))) {
      word.replace(QStringLiteral("%%"), QStringLiteral("%"));
      words << word;
    }
    word.clear();
    started = false;
  };
  for (qsizetype i = 0; i < exec.size(); ++i) {
    const QChar c = exec[i];
    if (!quote.isNull()) {
      if (c == quote) {
        quote = QChar();
      } else if (quote == QLatin1Char('"') && c == QLatin1Char('\\') && i + 1 < exec.size()) {
        word += exec[++i];
      } else {
        word += c;
      }
      continue;
    }
    if (c == QLatin1Char('"') || c == QLatin1Char('\'')) {
      quote = c;
      started = true;
    } else if (c == QLatin1Char('\\') && i + 1 < exec.size()) {
      word += exec[++i];
      started = true;
    } else if (c.isSpace()) {
      finish();
    } else {
      word += c;
      started = true;
    }
  }
  finish();
  return words;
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

namespace {

constexpr int kLaunchDepthMax = 4;
constexpr qint64 kLauncherReadMax = 64 * 1024;

QByteArray readLauncherFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return file.read(kLauncherReadMax);
}

// env [-i] [-u NAME] [NAME=value]... program args
QStringList wordsAfterEnv(QStringList words) {
  while (!words.isEmpty()) {
    const QString word = words.front();
    if (word == QLatin1String("--")) {
      words.removeFirst();
      break;
    }
    if (word == QLatin1String("-u") || word == QLatin1String("--unset") || word == QLatin1String("-C") ||
        word == QLatin1String("--chdir")) {
      words.removeFirst();
      if (!words.isEmpty()) words.removeFirst();
      continue;
    }
    const qsizetype eq = word.indexOf(QLatin1Char('='));
    if (word.startsWith(QLatin1Char('-')) || (eq > 0 && !word.left(eq).contains(QLatin1Char('/')))) {
      words.removeFirst();
      continue;
    }
    break;
  }
  return words;
}

// flatpak run [options] <application id> ...: the application's command runs
// inside the sandbox, where its files are below /app.
QString flatpakExecutable(const QStringList& words, const LaunchRoots& roots) {
  const qsizetype run = words.indexOf(QStringLiteral("run"));
  if (run < 0) return {};
  QString command;
  QString id;
  for (qsizetype i = run + 1; i < words.size(); ++i) {
    const QString& word = words[i];
    if (word.startsWith(QLatin1String("--command="))) {
      command = word.mid(10);
    } else if (word == QLatin1String("--command") && i + 1 < words.size()) {
      command = words[++i];
    } else if (!word.startsWith(QLatin1Char('-'))) {
      id = word;
      break;
    }
  }
  // The id names a folder: nothing but a reverse-DNS name is looked up.
  static const QRegularExpression appId(QStringLiteral("^[A-Za-z0-9_-]+(\\.[A-Za-z0-9_-]+)+$"));
  if (!appId.match(id).hasMatch()) return {};
  for (const QString& root : roots.flatpakInstallations) {
    if (!command.isEmpty()) break;
    const QString metadata = QString::fromUtf8(
        readLauncherFile(root + QStringLiteral("/app/") + id + QStringLiteral("/current/active/metadata")));
    bool inApplication = false;
    for (QStringView line : QStringView(metadata).split(QLatin1Char('\n'))) {
      line = line.trimmed();
      if (line.startsWith(QLatin1Char('['))) {
        inApplication = line == QLatin1String("[Application]");
      } else if (inApplication && line.startsWith(QLatin1String("command="))) {
        command = line.mid(8).trimmed().toString();
        break;
      }
    }
  }
  if (command.isEmpty() || command.contains(QLatin1String(".."))) return {};
  const QString path = command.startsWith(QLatin1Char('/')) ? command : QStringLiteral("/app/bin/") + command;
  return QFileInfo(path).fileName().isEmpty() ? QString() : QDir::cleanPath(path);
}

QString launchedAt(const QStringList& words, const QStringList& searchPath, const LaunchRoots& roots, int depth);

// /snap/bin/<snap>[.<app>] is a link to the snap program; the command of the
// app in the snap's meta/snap.yaml is what runs, below the snap's folder.
QString snapExecutable(const QString& launcher, const QStringList& searchPath, const LaunchRoots& roots,
                       int depth) {
  static const QRegularExpression name(QStringLiteral("^([a-z0-9][a-z0-9-]*)(?:\\.([A-Za-z0-9-]+))?$"));
  const QRegularExpressionMatch match = name.match(launcher);
  if (!match.hasMatch() || launcher == QLatin1String("snap")) return {};
  const QString snap = match.captured(1);
  const QString app = match.captured(2).isEmpty() ? snap : match.captured(2);
  const QString folder = roots.snapRoot + QLatin1Char('/') + snap + QStringLiteral("/current");
  const QStringList lines =
      QString::fromUtf8(readLauncherFile(folder + QStringLiteral("/meta/snap.yaml"))).split(QLatin1Char('\n'));
  const auto indentOf = [](const QString& line) {
    qsizetype n = 0;
    while (n < line.size() && line[n] == QLatin1Char(' ')) ++n;
    return n;
  };
  bool inApps = false;
  qsizetype appIndent = -1;
  for (const QString& line : lines) {
    if (line.trimmed().isEmpty() || line.trimmed().startsWith(QLatin1Char('#'))) continue;
    const qsizetype indent = indentOf(line);
    const QString text = line.trimmed();
    if (indent == 0) {
      inApps = text == QLatin1String("apps:");
      appIndent = -1;
      continue;
    }
    if (!inApps) continue;
    if (appIndent >= 0 && indent <= appIndent) appIndent = -1;
    if (appIndent < 0) {
      if (text == app + QLatin1Char(':')) appIndent = indent;
      continue;
    }
    if (text.startsWith(QLatin1String("command:"))) {
      const QStringList command = execWords(text.mid(8).trimmed());
      if (command.isEmpty() || command.front().contains(QLatin1String(".."))) return {};
      QString program = command.front();
      if (!program.startsWith(QLatin1Char('/'))) program = folder + QLatin1Char('/') + program;
      return launchedAt(QStringList{program} + command.mid(1), searchPath, roots, depth + 1);
    }
  }
  return {};
}

// A launcher script that ends by replacing itself with a program: the
// program of its last `exec` line, with variables set in the script to a
// plain text or to the script's own folder.
QString scriptTarget(const QString& script, const QStringList& searchPath, const LaunchRoots& roots, int depth) {
  const QString folder = QFileInfo(script).absolutePath();
  QHash<QString, QString> values;
  QString execLine;
  static const QRegularExpression assignment(
      QStringLiteral("^(?:export\\s+)?([A-Za-z_][A-Za-z0-9_]*)=(.*)$"));
  static const QRegularExpression execCommand(QStringLiteral("^exec\\s+(.*)$"));
  for (const QString& raw : QString::fromUtf8(readLauncherFile(script)).split(QLatin1Char('\n'))) {
    const QString line = raw.trimmed();
    if (const QRegularExpressionMatch set = assignment.match(line); set.hasMatch()) {
      const QString value = set.captured(2);
      const bool ownFolder = value.contains(QLatin1String("dirname")) &&
                             (value.contains(QLatin1String("$0")) || value.contains(QLatin1String("${0}")) ||
                              value.contains(QLatin1String("BASH_SOURCE")));
      const QStringList words = execWords(value);
      if (ownFolder) {
        values.insert(set.captured(1), folder);
      } else if (words.size() == 1 && !value.contains(QLatin1Char('$')) && !value.contains(QLatin1Char('`'))) {
        values.insert(set.captured(1), words.front());
      } else {
        values.remove(set.captured(1));
      }
    } else if (const QRegularExpressionMatch found = execCommand.match(line); found.hasMatch()) {
      execLine = found.captured(1);
    }
  }
  QStringList words = execWords(execLine);
  // exec -a <name> program: the name is only what the process calls itself.
  while (!words.isEmpty() && words.front().startsWith(QLatin1Char('-'))) {
    if (words.front() == QLatin1String("-a") && words.size() > 1) words.removeFirst();
    words.removeFirst();
  }
  if (words.isEmpty()) return {};
  QString program = words.front();
  static const QRegularExpression variable(QStringLiteral("\\$\\{?([A-Za-z_][A-Za-z0-9_]*)\\}?"));
  // A folder name may itself read like a variable: replaced a bounded number of times.
  for (int round = 0; round < 8; ++round) {
    const QRegularExpressionMatch use = variable.match(program);
    if (!use.hasMatch()) break;
    if (!values.contains(use.captured(1))) return {};
    program.replace(use.capturedStart(), use.capturedLength(), values.value(use.captured(1)));
  }
  if (program.contains(QLatin1Char('$')) || program.contains(QLatin1Char('`'))) return {};
  words.front() = program;
  return launchedAt(words, searchPath, roots, depth + 1);
}

QString launchedAt(const QStringList& words, const QStringList& searchPath, const LaunchRoots& roots,
                   int depth) {
  if (depth > kLaunchDepthMax || words.isEmpty()) return {};
  const QString resolved = resolveProgram(words.front(), searchPath);
  if (resolved.isEmpty()) return {};
  const QString real = QFileInfo(resolved).canonicalFilePath();
  if (real.isEmpty()) return {};
  const QString base = QFileInfo(real).fileName();
  const QStringList rest = words.mid(1);
  if (base == QLatin1String("env")) return launchedAt(wordsAfterEnv(rest), searchPath, roots, depth + 1);
  if (base == QLatin1String("flatpak")) return flatpakExecutable(rest, roots);
  if (base == QLatin1String("snap")) {
    // "snap run <name>", or a /snap/bin/<name> link to the snap program.
    if (QFileInfo(resolved).fileName() == QLatin1String("snap"))
      return rest.size() >= 2 && rest[0] == QLatin1String("run")
                 ? snapExecutable(rest[1], searchPath, roots, depth)
                 : QString();
    return snapExecutable(QFileInfo(resolved).fileName(), searchPath, roots, depth);
  }
  const QByteArray head = readLauncherFile(real).left(512);
  if (head.startsWith("#!")) {
    // A script runs as its interpreter; a shell launcher usually hands over
    // to the application with exec.
    QStringList interpreter = execWords(QString::fromUtf8(head.mid(2, head.indexOf('\n') - 2)));
    if (!interpreter.isEmpty() && QFileInfo(interpreter.front()).fileName() == QLatin1String("env")) {
      interpreter = wordsAfterEnv(interpreter.mid(1));
    }
    if (interpreter.isEmpty()) return {};
    static const QStringList shells = {QStringLiteral("sh"), QStringLiteral("bash"), QStringLiteral("dash"),
                                       QStringLiteral("zsh"), QStringLiteral("ksh")};
    if (shells.contains(QFileInfo(interpreter.front()).fileName()))
      return scriptTarget(real, searchPath, roots, depth);
    return launchedAt(interpreter.mid(0, 1), searchPath, roots, depth + 1);
  }
  return real;
}

}  // namespace

QStringList LaunchRoots::defaultFlatpakInstallations() {
  QString home = qEnvironmentVariable("XDG_DATA_HOME");
  if (home.isEmpty()) home = QDir::homePath() + QStringLiteral("/.local/share");
  return {home + QStringLiteral("/flatpak"), QStringLiteral("/var/lib/flatpak")};
}

QString launchedExecutable(const QStringList& words, const QStringList& searchPath, const LaunchRoots& roots) {
  return launchedAt(words, searchPath, roots, 0);
}

std::optional<DesktopApp> readDesktopEntry(const QByteArray& content, const QString& language,
                                           const QStringList& searchPath, const LaunchRoots& roots) {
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
  // A field code as the program ("%f alpha") starts nothing.
  if (execProgram(values.value(QStringLiteral("Exec"))).isEmpty()) return std::nullopt;
  const QString executable = launchedExecutable(execWords(values.value(QStringLiteral("Exec"))), searchPath, roots);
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
                                        const QStringList& searchPath, const LaunchRoots& roots) {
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
      if (auto app = readDesktopEntry(file.readAll(), language, searchPath, roots))
        apps.push_back(std::move(*app));
    }
  }
  return apps;
}

}  // namespace zelk::posix
