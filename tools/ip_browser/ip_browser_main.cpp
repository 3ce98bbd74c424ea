// zelk-ip-browser --data-folder=<folder> --proxy-server=http://127.0.0.1:<port> [--switch...]
//
// The node exit-IP lookup's hidden browser: view-less pages in an
// off-the-record profile on the offscreen platform, every request through the
// loopback proxy the switches name. It answers the app's requests on standard
// input (see IPBrowserProgram), quits when that input ends, and ends itself
// after a while in any case so that no browser outlives a lost parent.
#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>

#include <QDir>
#include <QGuiApplication>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QTimer>
#include <QWebEngineProfile>

#include "tools/ip_browser/ip_browser_program.h"

namespace {

constexpr int kLifeLimitMs = 120000;
constexpr qsizetype kLineLimit = 1 << 20;

void writeIPBrowserLine(const QByteArray& line) {
  std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stdout);
  std::fflush(stdout);
}

int usage(const char* why) {
  std::fprintf(stderr, "zelk-ip-browser: %s\n", why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  QString folder;
  QStringList switches;
  quint16 proxyPort = 0;
  static const QRegularExpression proxySwitch(
      QStringLiteral("^--proxy-server=http://127\\.0\\.0\\.1:([0-9]{1,5})$"));
  static const QRegularExpression plainSwitch(QStringLiteral("^--[a-z0-9-]+(=\\S*)?$"));
  for (int i = 1; i < argc; ++i) {
    const QString argument = QString::fromLocal8Bit(argv[i]);
    if (argument.startsWith(QLatin1String("--data-folder="))) {
      folder = argument.mid(14);
      continue;
    }
    // Chromium reads its switches from one blank-separated variable.
    if (!plainSwitch.match(argument).hasMatch()) return usage("arguments are switches without blanks");
    if (const auto proxy = proxySwitch.match(argument); proxy.hasMatch()) {
      const uint port = proxy.captured(1).toUInt();
      if (port == 0 || port > 65535) return usage("the proxy port is out of range");
      proxyPort = static_cast<quint16>(port);
    }
    switches << argument;
  }
  // Without its proxy the browser would reach the pages directly, which the
  // lookup must never do.
  if (proxyPort == 0) return usage("needs --proxy-server=http://127.0.0.1:<port>");
  if (folder.isEmpty() || !QDir(folder).exists()) return usage("needs --data-folder=<existing folder>");

  // The proxy goes in as Chromium's own switches only. Qt's application proxy
  // would take their place and send loopback addresses past the proxy,
  // straight from the browser.
  qputenv("QTWEBENGINE_CHROMIUM_FLAGS", switches.join(QLatin1Char(' ')).toLocal8Bit());
  qputenv("QT_QPA_PLATFORM", "offscreen");
  // Whatever Chromium keeps beside the off-the-record profile stays in the
  // lookup's folder, which the app removes.
  for (const char* variable : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
    const QString path = folder + QLatin1Char('/') + QString::fromLatin1(variable).toLower();
    QDir().mkpath(path);
    qputenv(variable, QFile::encodeName(path));
  }

  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  int qtArgc = 1;
  QGuiApplication app(qtArgc, argv);

  // Ready once the process runs: Chromium itself comes up next, while the
  // app's first request waits in the pipe, so its start counts against the
  // first page's start rather than against the process's.
  writeIPBrowserLine("{\"ready\":true}\n");
  QWebEngineProfile profile;  // no storage name: off the record
  profile.setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
  profile.setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
  zelk::IPBrowserProgram program(profile, writeIPBrowserLine);

  QByteArray pending;
  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
    char buffer[65536];
    const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (got <= 0) {
      input.setEnabled(false);
      app.quit();
      return;
    }
    pending.append(buffer, got);
    for (qsizetype end = pending.indexOf('\n'); end >= 0; end = pending.indexOf('\n')) {
      const QByteArray line = pending.left(end);
      pending.remove(0, end + 1);
      program.handleLine(line);
    }
    if (pending.size() > kLineLimit) {
      input.setEnabled(false);
      app.exit(3);
    }
  });
  QTimer::singleShot(kLifeLimitMs, &app, [&app] { app.exit(4); });
  const int code = app.exec();
  program.closeAll();
  return code;
}
