// Our own proxy core, started by the app as "mihomo -d <dir> -f <config>".
#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#endif

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSocketNotifier>
#include <cstdio>
#include <cstdlib>

#include "tools/core/core_runtime.h"
#include "tools/core/knobs.h"
#include "tools/core/log.h"
#include "tools/core/net_util.h"
#ifdef _WIN32
#include "tools/core/win32/stop_requests.h"
#endif

using namespace zelk::standin;

namespace {

#ifdef _WIN32
constexpr const char* kPlatform = "windows amd64";

// Open connections are not drained: the app waits a few seconds at most.
void stopNow() {
  std::fflush(stdout);
  std::_Exit(0);
}

// The ignore-sigterm switch: the refusal is said aloud, in the words of the
// Linux build, so that a test sees it as it happens.
void refuseStop() {
  std::printf("standin: SIGTERM ignored\n");
  std::fflush(stdout);
}
#else
constexpr const char* kPlatform = "linux amd64";

int g_signalPipe[2] = {-1, -1};

// Hands the signal's number to the event loop, which decides.
void onSignal(int signal) {
  const char c = static_cast<char>(signal);
  [[maybe_unused]] const ssize_t n = ::write(g_signalPipe[1], &c, 1);
}
#endif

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
#ifdef _WIN32
  if (!sys::startNetworking()) return 1;
#else
  ::signal(SIGPIPE, SIG_IGN);
  if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sys::raiseFileLimit();
  // The plain poll dispatcher: fewer layers per wake-up on the relay path.
  qputenv("QT_NO_GLIB", "1");
#endif
  QCoreApplication app(argc, argv);
  // The toolkit's arguments, not argv: on Windows argv passes through the
  // ANSI code page, where a folder under a profile named in another script,
  // or with an emoji, arrives with '?' in place of its letters.
  const QStringList arguments = QCoreApplication::arguments();

  QString dataDir;
  QString configFile;
  for (qsizetype i = 1; i < arguments.size(); ++i) {
    const QString& a = arguments[i];
    if (a == QLatin1String("-v") || a == QLatin1String("-version") || a == QLatin1String("--version")) {
      std::printf("Mihomo Meta %s %s (Zelk's own core, Qt %s)\n", CoreRuntime::version().c_str(), kPlatform,
                  qVersion());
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
  const Knobs knobs = Knobs::fromEnvironment();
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

#ifdef _WIN32
  // The app ends the core with QProcess::terminate(): a WM_CLOSE to this thread.
  sys::watchStopRequests(knobs.ignoreSigterm ? refuseStop : stopNow);
#else
  QSocketNotifier signalNotifier(g_signalPipe[0], QSocketNotifier::Read);
  const bool ignoreSigterm = knobs.ignoreSigterm;
  QObject::connect(&signalNotifier, &QSocketNotifier::activated, [ignoreSigterm] {
    char received[16];
    const ssize_t n = ::read(g_signalPipe[0], received, sizeof received);
    bool end = n <= 0;
    for (ssize_t i = 0; i < n; ++i) {
      if (ignoreSigterm && received[i] == SIGTERM) {
        // Said aloud, so that a test sees the refusal as it happens instead
        // of waiting a while for an end that does not come.
        std::printf("standin: SIGTERM ignored\n");
        std::fflush(stdout);
      } else {
        end = true;
      }
    }
    if (!end) return;
    // Open connections are not drained: the app waits a few seconds at most.
    std::fflush(stdout);
    ::_exit(0);
  });
#endif

  CoreRuntime runtime(knobs, QFileInfo(configFile).absoluteFilePath());
  if (!runtime.start()) {
    std::fflush(stdout);
    return 1;
  }
  return app.exec();
}
