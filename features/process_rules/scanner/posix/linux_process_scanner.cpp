#include "features/process_rules/scanner/posix/linux_process_scanner.h"

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QSet>
#include <QTemporaryFile>

#include "core/i18n/app_i18n.h"

namespace zelk::posix {

namespace {

constexpr int kIconSize = 64;

// The target of a symbolic link, or empty when it cannot be read.
QString readLink(const QByteArray& path) {
  QByteArray buffer(4096, '\0');
  const ssize_t length = ::readlink(path.constData(), buffer.data(), static_cast<std::size_t>(buffer.size()));
  if (length <= 0 || length >= buffer.size()) return {};
  QString target = QString::fromLocal8Bit(buffer.constData(), length);
  if (target.endsWith(QLatin1String(" (deleted)"))) target.chop(10);
  return target;
}

// The longest name the kernel keeps for a process (TASK_COMM_LEN less the end).
constexpr int kCommLengthMax = 15;
// PF_KTHREAD in the flags of /proc/<pid>/stat.
constexpr unsigned long kKernelThreadFlag = 0x00200000;

// Whether /proc/<pid>/stat exists and names no kernel thread. The name in
// parentheses may itself hold spaces and parentheses: the fields start after
// the last ")".
bool isUserProcess(const QString& folder) {
  QFile stat(folder + QStringLiteral("/stat"));
  if (!stat.open(QIODevice::ReadOnly)) return false;
  const QByteArray text = stat.read(4096);
  const qsizetype close = text.lastIndexOf(')');
  if (close < 0) return false;
  // state ppid pgrp session tty_nr tpgid flags ...
  const QList<QByteArray> fields = text.mid(close + 1).simplified().split(' ');
  if (fields.size() < 7) return false;
  bool ok = false;
  const unsigned long flags = fields[6].toULong(&ok);
  return ok && (flags & kKernelThreadFlag) == 0;
}

bool present(const QString& file) {
  const QFileInfo info(file);
  return info.exists() && !info.isSymLink() && info.isFile() && info.size() > 0;
}

// Helpers that a user never starts on purpose, as on Windows.
bool isHelperName(const QString& fileName) {
  static const QSet<QString> helpers = {QStringLiteral("uninstall"), QStringLiteral("uninstaller"),
                                        QStringLiteral("setup"),     QStringLiteral("update"),
                                        QStringLiteral("updater"),   QStringLiteral("install"),
                                        QStringLiteral("installer"), QStringLiteral("maintenancetool")};
  return helpers.contains(fileName.toLower());
}

void ensurePrivateDir(const QString& dir) {
  for (const QString& level : {QFileInfo(dir).absolutePath(), dir}) {
    if (QFileInfo(level).isSymLink())
      throw std::runtime_error("icon cache folder is a symbolic link: " + level.toStdString());
    if (!QDir().mkpath(level))
      throw std::runtime_error("cannot create icon cache folder " + level.toStdString());
  }
  QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

QImage loadIcon(const QString& icon) {
  if (icon.isEmpty()) return {};
  if (QDir::isAbsolutePath(icon)) {
    QImage image(icon);
    return image;
  }
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr) {
    const QIcon themed = QIcon::fromTheme(icon);
    if (!themed.isNull()) {
      QImage image = themed.pixmap(kIconSize, kIconSize).toImage();
      if (!image.isNull()) return image;
    }
  }
  const QStringList folders = {QStringLiteral("/usr/share/icons/hicolor/256x256/apps"),
                               QStringLiteral("/usr/share/icons/hicolor/128x128/apps"),
                               QStringLiteral("/usr/share/icons/hicolor/64x64/apps"),
                               QStringLiteral("/usr/share/icons/hicolor/48x48/apps"),
                               QStringLiteral("/usr/share/icons/hicolor/scalable/apps"),
                               QStringLiteral("/usr/share/pixmaps")};
  for (const QString& folder : folders) {
    for (const char* suffix : {".png", ".svg", ".xpm"}) {
      QImage image(folder + QLatin1Char('/') + icon + QLatin1String(suffix));
      if (!image.isNull()) return image;
    }
  }
  return {};
}

}  // namespace

LinuxProcessScanner::LinuxProcessScanner(Options options) : m_options(std::move(options)) {
  if (m_options.cacheDir.isEmpty()) m_options.cacheDir = defaultCacheDir();
}

QString LinuxProcessScanner::defaultCacheDir() {
  QString base = qEnvironmentVariable("XDG_CACHE_HOME");
  if (base.isEmpty()) base = QDir::homePath() + QStringLiteral("/.cache");
  return base + QStringLiteral("/zelk/process_icons_v2");
}

QString LinuxProcessScanner::cacheKey(const QString& path, qint64 mtimeMicros, qint64 size) {
  const QString key = path.trimmed().toLower() + QLatin1Char('|') + QString::number(mtimeMicros) +
                      QLatin1Char('|') + QString::number(size);
  return QString::fromLatin1(QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha1).toHex());
}

std::vector<RunningProcess> LinuxProcessScanner::runningProcesses() const {
  std::vector<RunningProcess> processes;
  const QDir proc(m_options.procRoot);
  for (const QString& entry : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    bool numeric = false;
    const qint64 pid = entry.toLongLong(&numeric);
    if (!numeric || pid <= 0) continue;
    const QString base = m_options.procRoot + QLatin1Char('/') + entry;
    // A process that ended mid-scan has no stat any more; a kernel thread
    // runs no program at all: both are skipped.
    if (!isUserProcess(base)) continue;
    RunningProcess process;
    process.processId = pid;
    process.executablePath = readLink(QFile::encodeName(base + QStringLiteral("/exe")));
    if (!process.executablePath.isEmpty()) {
      // comm is cut at 15 characters; the link's base name is whole.
      process.name = QFileInfo(process.executablePath).fileName();
    } else {
      // Another user's process: only its comm can be read, which may be cut.
      QFile comm(base + QStringLiteral("/comm"));
      if (!comm.open(QIODevice::ReadOnly)) continue;
      process.name = QString::fromUtf8(comm.read(256)).trimmed();
      process.nameCut = process.name.toUtf8().size() >= kCommLengthMax;
    }
    if (process.name.isEmpty()) continue;
    processes.push_back(std::move(process));
  }
  return processes;
}

SharedResult<std::vector<RunningProcess>> LinuxProcessScanner::scanRunning() {
  std::vector<RunningProcess> processes = runningProcesses();
  QStringList paths;
  for (const RunningProcess& p : processes) paths << p.executablePath;
  try {
    const IconMap found = icons(paths);
    for (RunningProcess& p : processes) p.iconPath = found.value(p.executablePath.trimmed().toLower());
  } catch (const std::exception&) {
    // without icons
  }
  std::stable_sort(processes.begin(), processes.end(), [](const RunningProcess& a, const RunningProcess& b) {
    return a.name.toLower() < b.name.toLower();
  });
  return SharedResult<std::vector<RunningProcess>>::completed(std::move(processes));
}

QString LinuxProcessScanner::desktopLanguage() const {
  if (!m_options.language.isEmpty()) return m_options.language;
  // zh is written Name[zh_CN] in desktop files, pt Name[pt_BR] or Name[pt];
  // Latin, which the toolkit has no locale for, Name[la].
  const QString code = AppI18n::activeLanguage();
  return AppI18n::toolkitLocales().contains(code) ? QLocale(code).name() : code;
}

void LinuxProcessScanner::rememberIconNames(const std::vector<DesktopApp>& apps) {
  m_iconNames.emplace();
  for (const DesktopApp& app : apps) {
    if (!app.icon.isEmpty() && !m_iconNames->contains(app.executable)) m_iconNames->insert(app.executable, app.icon);
  }
}

std::vector<InstalledApp> LinuxProcessScanner::installedApps() {
  std::vector<InstalledApp> apps;
  QSet<QString> taken;
  const std::vector<DesktopApp> desktopApps =
      scanDesktopApps(m_options.appDirs, desktopLanguage(), m_options.searchPath, m_options.launchRoots);
  // An application installed or removed since the last scan changes which
  // icon an executable gets.
  rememberIconNames(desktopApps);
  for (const DesktopApp& desktop : desktopApps) {
    const QString processName = QFileInfo(desktop.executable).fileName();
    if (isHelperName(processName)) continue;
    const QString lower = desktop.name.toLower();
    if (lower.startsWith(QLatin1String("uninstall ")) || lower.startsWith(QLatin1String("remove "))) continue;
    if (taken.contains(processName.toLower())) continue;
    taken.insert(processName.toLower());
    apps.push_back({desktop.name, desktop.executable, processName, std::nullopt, QString()});
  }
  // Plain, case-sensitive order by UTF-16 code units.
  std::stable_sort(apps.begin(), apps.end(), [](const InstalledApp& a, const InstalledApp& b) {
    return QString::compare(a.name, b.name, Qt::CaseSensitive) < 0;
  });
  return apps;
}

SharedResult<std::vector<InstalledApp>> LinuxProcessScanner::scanInstalled() {
  std::vector<InstalledApp> apps = installedApps();
  if (!apps.empty()) {
    QStringList paths;
    for (const InstalledApp& app : apps) paths << app.execPath;
    try {
      const IconMap found = icons(paths);
      for (InstalledApp& app : apps) {
        const QString icon = found.value(app.execPath.trimmed().toLower());
        if (!icon.isEmpty()) app.iconPath = icon;
      }
    } catch (const std::exception&) {
      // without icons
    }
  }
  return SharedResult<std::vector<InstalledApp>>::completed(std::move(apps));
}

SharedResult<IconMap> LinuxProcessScanner::iconsForExecutables(QStringList paths) {
  try {
    return SharedResult<IconMap>::completed(icons(paths));
  } catch (...) {
    return SharedResult<IconMap>::failed(std::current_exception());
  }
}

QString LinuxProcessScanner::iconNameFor(const QString& executable) {
  if (!m_iconNames)
    rememberIconNames(
        scanDesktopApps(m_options.appDirs, desktopLanguage(), m_options.searchPath, m_options.launchRoots));
  return m_iconNames->value(executable);
}

bool LinuxProcessScanner::extractIcon(const QString& executable, const QString& target) {
  QImage image = loadIcon(iconNameFor(executable));
  if (image.isNull()) return false;
  image = image.scaled(kIconSize, kIconSize, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  // Through a temporary file and rename(2): a reader never sees half a file,
  // and a link planted under the target's name is replaced, not followed
  // (QSaveFile would write through such a link).
  QTemporaryFile file(QFileInfo(target).absolutePath() + QStringLiteral("/.icon-XXXXXX"));
  if (!file.open()) return false;
  file.setAutoRemove(false);
  const bool written = image.save(&file, "PNG") && file.flush();
  file.close();
  if (!written ||
      ::rename(QFile::encodeName(file.fileName()).constData(), QFile::encodeName(target).constData()) != 0) {
    QFile::remove(file.fileName());
    return false;
  }
  return true;
}

IconMap LinuxProcessScanner::icons(const QStringList& paths) {
  ensurePrivateDir(m_options.cacheDir);
  QList<QPair<QString, QString>> candidates;  // trimmed path, lower-case key
  QSet<QString> seen;
  for (const QString& given : paths) {
    const QString path = given.trimmed();
    if (path.isEmpty()) continue;
    const QString lower = path.toLower();
    if (seen.contains(lower)) continue;
    struct stat status {};
    if (::stat(QFile::encodeName(path).constData(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
    seen.insert(lower);
    const qint64 mtime = static_cast<qint64>(status.st_mtim.tv_sec) * 1000000 + status.st_mtim.tv_nsec / 1000;
    const QString file = m_options.cacheDir + QLatin1Char('/') + cacheKey(path, mtime, status.st_size) +
                         QStringLiteral(".png");
    candidates.append({path, file});
  }
  IconMap result;
  for (const auto& [path, file] : candidates) {
    if (!present(file)) extractIcon(path, file);
    if (present(file)) result.insert(path.toLower(), file);
  }
  return result;
}

ProcessScanner& platformProcessScanner() {
  static LinuxProcessScanner scanner;
  return scanner;
}

}  // namespace zelk::posix

namespace zelk {
ProcessScanner& platformProcessScanner() { return posix::platformProcessScanner(); }
}  // namespace zelk
