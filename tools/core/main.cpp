// Our own proxy core, started by the app as "mihomo -d <dir> -f <config>".
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLibraryInfo>
#include <cstdio>
#include <cstdlib>

#include "tools/core/core_runtime.h"
#include "tools/core/knobs.h"
#include "tools/core/log.h"
#include "tools/core/net_util.h"
#include "tools/core/program_stop.h"

using namespace zelk::standin;

namespace {

// How many proxies the configuration holds, so a test can tell its probe
// batches apart by their starts; -1 when the file is not a readable object.
int countProxies(const QString& configFile) {
  QFile f(configFile);
  if (!f.open(QIODevice::ReadOnly)) return -1;
  const QJsonDocument doc = QJsonDocument::fromJson(f.read(64 * 1024 * 1024));
  if (!doc.isObject()) return -1;
  return static_cast<int>(doc.object().value(QLatin1String("proxies")).toArray().size());
}

void writeStartLog(const QString& path, const QString& configFile, const QStringList& arguments) {
  QFile f(path);
  if (!f.open(QIODevice::Append | QIODevice::WriteOnly)) return;
  QByteArray line = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toUtf8() +
                    " pid=" + QByteArray::number(QCoreApplication::applicationPid()) +
                    " cwd=" + QDir::currentPath().toUtf8() +
                    " args=" + arguments.mid(1).join(QLatin1Char(' ')).toUtf8();
  line += " proxies=" + QByteArray::number(configFile.isEmpty() ? -1 : countProxies(configFile));
  f.write(line + "\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (!sys::prepareProgram()) return 1;
  QCoreApplication app(argc, argv);
  const bool granted = sys::runsWithAGrantedRight();
  // Plugins (the TLS backends of the delay probes) only from the toolkit's
  // own installed folder, which root alone may change.
  if (granted) QCoreApplication::setLibraryPaths({QLibraryInfo::path(QLibraryInfo::PluginsPath)});
  // The toolkit's arguments, not argv: on Windows argv passes through the
  // ANSI code page, where a folder under a profile named in another script,
  // or with an emoji, arrives with '?' in place of its letters.
  const QStringList arguments = QCoreApplication::arguments();

  QString dataDir;
  QString configFile;
  for (qsizetype i = 1; i < arguments.size(); ++i) {
    const QString& a = arguments[i];
    if (a == QLatin1String("-v") || a == QLatin1String("-version") || a == QLatin1String("--version")) {
      std::printf("Mihomo Meta %s %s (Zelk's own core, Qt %s)\n", CoreRuntime::version().c_str(),
                  sys::kVersionPlatform, qVersion());
      return 0;
    }
    if (a == QLatin1String("-h") || a == QLatin1String("-help") || a == QLatin1String("--help")) {
      std::fputs(Knobs::helpText(), stdout);
      return 0;
    }
    if (a == QLatin1String("-d") && i + 1 < arguments.size()) {
      dataDir = arguments[++i];
    } else if (a == QLatin1String("-f") && i + 1 < arguments.size()) {
      configFile = arguments[++i];
    } else {
      std::fprintf(stderr, "flag provided but not defined: %s\n%s", a.toUtf8().constData(),
                   Knobs::helpText());
      return 2;
    }
  }
  // The test switches steer what the core trusts (host names, a CA) and where
  // it writes: a caller lending the right never gets them.
  const Knobs knobs = granted ? Knobs() : Knobs::fromEnvironment();
  if (!knobs.startLog.isEmpty()) writeStartLog(knobs.startLog, configFile, arguments);
  if (knobs.exitAtStart) {
    if (knobs.exitAtStartLoud) {
      logInfo("Start initial configuration in progress");
      logError("exiting at start as the test switch asks");
    }
    return knobs.exitCode;
  }

  if (dataDir.isEmpty()) dataDir = QDir::homePath() + QStringLiteral("/.config/mihomo");
  if (configFile.isEmpty()) configFile = dataDir + QStringLiteral("/config.yaml");
  QDir().mkpath(dataDir);

  sys::endOnStopRequests(knobs.ignoreSigterm);

  CoreRuntime runtime(knobs, QFileInfo(configFile).absoluteFilePath());
  if (!runtime.start()) {
    std::fflush(stdout);
    return 1;
  }
  return app.exec();
}
