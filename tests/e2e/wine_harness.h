#pragma once

// What the cases that drive the packaged Windows program under Wine share:
// the package, the program in a prefix of its own, the locales Wine takes its
// Windows locale from, and the screen comparisons the clicks are checked by.
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QMap>
#include <QProcess>
#include <QRect>
#include <QString>
#include <QStringList>

#include "tests/e2e/x_server.h"

namespace zelk::e2e {

// A new prefix is made first (about a minute), then the program starts (tens
// of seconds); a busy machine stretches both severalfold.
inline constexpr int kStartLimitMs = 420'000;
inline constexpr int kScreenLimitMs = 60'000;

// The package folder (Zelk.exe beside its DLLs, plug-ins and data), from
// ZELK_WINE_PACKAGE; empty when the cases are to skip.
inline QString packageFolder() { return qEnvironmentVariable("ZELK_WINE_PACKAGE"); }

// Compiled glibc locales for Wine to take its Windows locale from: the test
// machine need not have them generated.
inline QString compiledLocales(const QStringList& locales) {
  const QString folder = QDir::tempPath() + QStringLiteral("/locales");
  QDir().mkpath(folder);
  for (const QString& locale : locales) {
    const QString name = locale.section(QLatin1Char('.'), 0, 0);
    QProcess define;
    define.start(QStringLiteral("localedef"), {QStringLiteral("-i"), name, QStringLiteral("-f"),
                                               QStringLiteral("UTF-8"), folder + QLatin1Char('/') + locale});
    define.waitForFinished(120'000);
  }
  return folder;
}

// The share of pixels that differ clearly between two equal areas.
inline double differingShare(const QImage& a, const QImage& b) {
  if (a.size() != b.size() || a.isNull()) return 1.0;
  qint64 differing = 0;
  for (int y = 0; y < a.height(); ++y) {
    for (int x = 0; x < a.width(); ++x) {
      const QRgb p = a.pixel(x, y);
      const QRgb q = b.pixel(x, y);
      if (qAbs(qRed(p) - qRed(q)) + qAbs(qGreen(p) - qGreen(q)) + qAbs(qBlue(p) - qBlue(q)) > 48) ++differing;
    }
  }
  return double(differing) / (double(a.width()) * a.height());
}

// Waits until `area` shows the same picture for a run of grabs in a row: the
// view fades its changes (the first-use offer's dimming, a selection) in.
template <typename Grab>
bool settled(Grab area, int limitMs) {
  QImage last;
  int same = 0;
  return pollUntil(
      [&] {
        const QImage now = area();
        same = now == last ? same + 1 : 0;
        last = now;
        return same >= 15;
      },
      limitMs);
}

// The program's connection log in `prefix` (in the roaming application data
// of the prefix's user), empty while it has written none.
inline QString connectionLogIn(const QString& prefix) {
  QDirIterator users(prefix + QStringLiteral("/drive_c/users"), QDir::Dirs | QDir::NoDotAndDotDot);
  while (users.hasNext()) {
    const QString log =
        users.next() + QStringLiteral("/AppData/Roaming/online.zelk/Zelk/logs/connection.log");
    if (QFileInfo::exists(log)) return log;
  }
  return {};
}

// Whether the program's log in `prefix` holds `line` (a part of one).
inline bool loggedIn(const QString& prefix, const QString& line) {
  QFile log(connectionLogIn(prefix));
  return log.open(QIODevice::ReadOnly) && QString::fromUtf8(log.readAll()).contains(line);
}

// The environment of a Windows program in `prefix` on `x`'s display, Wine's
// locale taken from `locale` among the compiled `locales`.
inline QProcessEnvironment wineEnvironment(const XServer& x, const QString& prefix, const QString& locales,
                                           const QString& locale) {
  QProcessEnvironment env = x.environment();
  env.insert(QStringLiteral("WINEPREFIX"), prefix);
  env.insert(QStringLiteral("LOCPATH"), locales);
  env.insert(QStringLiteral("LANG"), locale);
  env.insert(QStringLiteral("LC_ALL"), locale);
  return env;
}

// Runs a Windows program of the prefix (always through scripts/wine-run, which
// also makes the prefix whole the first time) to its end: its standard output.
// The test's own servers keep answering meanwhile.
inline QString runInPrefix(const QProcessEnvironment& env, const QStringList& arguments, int limitMs) {
  QProcess process;
  process.setProcessEnvironment(env);
  process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  process.start(QStringLiteral(ZELK_SOURCE_DIR "/scripts/wine-run"), arguments);
  pollUntil([&] { return process.state() == QProcess::NotRunning; }, limitMs);
  return QString::fromUtf8(process.readAllStandardOutput());
}

// How Zelk.exe is started: through scripts/wine-run, which gives a new
// prefix shell folders of its own, or with plain `wine`, as a user starts it.
enum class Launch { Wrapped, Plain };

// Zelk.exe under Wine in a prefix of its own.
class WineProgram {
 public:
  WineProgram(const XServer& x, const QString& prefix, const QString& locales, const QString& locale)
      : WineProgram(wineEnvironment(x, prefix, locales, locale)) {}
  explicit WineProgram(const QProcessEnvironment& env, Launch launch = Launch::Wrapped) : m_env(env) {
    m_process.setProcessEnvironment(m_env);
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.setStandardOutputFile(QProcess::nullDevice());
    m_process.start(launch == Launch::Plain ? QStringLiteral("/usr/bin/wine")
                                            : QStringLiteral(ZELK_SOURCE_DIR "/scripts/wine-run"),
                    {packageFolder() + QStringLiteral("/Zelk.exe")});
  }
  ~WineProgram() {
    // Ends every process of this prefix: the program, its core and Wine's own.
    QProcess kill;
    kill.setProcessEnvironment(m_env);
    kill.start(QStringLiteral("wineserver"), {QStringLiteral("-k")});
    kill.waitForFinished(30'000);
    m_process.waitForFinished(30'000);
  }
  // Whether the program has ended (Wine's launcher ends with it).
  bool ended() const { return m_process.state() == QProcess::NotRunning; }
  // Once it ended: its exit code, which Wine's launcher passes on.
  int exitCode() const { return m_process.exitCode(); }
  WineProgram(const WineProgram&) = delete;
  WineProgram& operator=(const WineProgram&) = delete;

 private:
  QProcessEnvironment m_env;
  QProcess m_process;
};

// Ends the program through its tray menu's last entry, Quit (Wine's tray
// shows the icon at its left end). Empty when it went, else what failed.
inline QString quitFromTray(const XServer& x, const WineProgram& program) {
  const QStringList trays = x.windows(
      {QStringLiteral("--onlyvisible"), QStringLiteral("--name"), QStringLiteral("^Wine System Tray$")});
  if (trays.isEmpty()) return QStringLiteral("no tray");
  const QRect tray = x.geometryOf(trays.constFirst());
  x.click(tray.x() + tray.height() / 2, tray.y() + tray.height() / 2, 3);
  QRect menu;
  const bool shown = pollUntil(
      [&] {
        for (const QString& id : x.windows(
                 {QStringLiteral("--onlyvisible"), QStringLiteral("--name"), QStringLiteral("^Zelk$")})) {
          const QRect place = x.geometryOf(id);
          if (place.width() < 300) menu = place;
        }
        return menu.isValid();
      },
      kScreenLimitMs);
  if (!shown) return QStringLiteral("the tray menu never showed");
  x.click(menu.center().x(), menu.bottom() - 18);
  if (!pollUntil([&] { return program.ended(); }, kStartLimitMs))
    return QStringLiteral("the tray's quit did not end it");
  return {};
}

}  // namespace zelk::e2e
