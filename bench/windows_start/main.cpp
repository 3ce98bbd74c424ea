// Bench: the packaged Windows program (Zelk.exe with the application library)
// started under Wine, against a bare Qt Widgets program on the same SDK in the
// same prefix, each to its first drawn window. The ratio says what the program
// adds to what Wine, Qt and the DLLs cost any program (goal: at most twice, as
// on Linux). Then where the program's own time went, from its log.
//
// ZELK_WINE_PACKAGE names the package folder (the program tree's bin); the
// baseline is bench/bare_qt_window.exe of the same program tree, run beside
// links to the package's DLLs and plug-ins, so that both load them alike
// (ZELK_WINE_BARE_QT names another). The prefix is the bench's own and its
// server stays up between the starts: one start of each first (the first
// start in a new prefix, printed), then [runs] starts of each, in turn.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QList>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>

#include "bench/bench_mode.h"
#include "bench/goal_line.h"
#include "tests/e2e/wine_harness.h"
#include "tests/e2e/x_server.h"

namespace {

using zelk::e2e::XServer;
using Clock = std::chrono::steady_clock;

using zelk::e2e::kStartLimitMs;
using zelk::e2e::pollUntil;
// Screen checks while a program starts: often enough for a figure in tens of
// milliseconds, rarely enough to leave the cores to the program.
constexpr int kPollMs = 20;

struct Subject {
  const char* name;
  QString program;
  QString title;  // the window's, as a search pattern
};

// A visible window of the program (300 px wide or more: Zelk's tray icon and
// bubble carry its name too) whose place on the screen shows a drawing: a
// window Wine maps before the program paints it is one flat colour.
bool drawnWindow(const XServer& x, const QString& title) {
  for (const QString& id : x.windows({QStringLiteral("--onlyvisible"), QStringLiteral("--name"), title})) {
    const QRect place = x.geometryOf(id);
    if (place.width() < 300) continue;
    const QImage area = x.screen().copy(place);
    QSet<QRgb> colours;
    for (int y = 0; y < area.height(); y += 3) {
      for (int px = 0; px < area.width(); px += 3) colours.insert(area.pixel(px, y));
    }
    if (colours.size() > 16) return true;
  }
  return false;
}

// Milliseconds from the start of `subject` to its first drawn window, or a
// negative number when it did not come. The program is ended then, and gone
// from the screen before this returns. `started` gets the wall time of the start.
double startToFirstDrawnWindow(const XServer& x, const QProcessEnvironment& env, const Subject& subject,
                               QDateTime* started = nullptr, const QString& waitForLine = {},
                               const QString& prefix = {}) {
  QProcess program;
  program.setProcessEnvironment(env);
  program.setStandardOutputFile(QProcess::nullDevice());
  program.setStandardErrorFile(QProcess::nullDevice());
  if (started != nullptr) *started = QDateTime::currentDateTimeUtc();
  const Clock::time_point start = Clock::now();
  program.start(QStringLiteral(ZELK_SOURCE_DIR "/scripts/wine-run"), {subject.program});
  const bool drawn =
      pollUntil([&] { return program.state() == QProcess::NotRunning || drawnWindow(x, subject.title); },
                kStartLimitMs, kPollMs);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  const bool shown = drawn && program.state() != QProcess::NotRunning;
  // The program's own account of its start is written a moment later.
  if (shown && !waitForLine.isEmpty())
    pollUntil([&] { return zelk::e2e::loggedIn(prefix, waitForLine); }, 30'000);
  program.kill();
  program.waitForFinished(30'000);
  pollUntil(
      [&] {
        return x.windows({QStringLiteral("--onlyvisible"), QStringLiteral("--name"), subject.title})
            .isEmpty();
      },
      30'000);
  return shown ? ms : -1;
}

double median(QList<double> values) {
  std::sort(values.begin(), values.end());
  return values.isEmpty() ? 0 : values.at(values.size() / 2);
}

// The log's lines from `since` on, each with its time from then.
void printLogSince(const QString& log, const QDateTime& since) {
  QFile file(log);
  if (!file.open(QIODevice::ReadOnly)) {
    std::printf("  (no log at %s)\n", qPrintable(log));
    return;
  }
  for (const QByteArray& raw : file.readAll().split('\n')) {
    const QString line = QString::fromUtf8(raw).trimmed();
    const QDateTime at = QDateTime::fromString(line.section(QLatin1Char(' '), 0, 0), Qt::ISODateWithMs);
    if (!at.isValid() || at < since) continue;
    std::printf("  +%6lld ms  %s\n", static_cast<long long>(since.msecsTo(at)),
                qPrintable(line.section(QLatin1Char(' '), 1)));
  }
}

// A folder with the baseline program beside links to the package's DLLs and
// plug-in folders: Windows loads them from the program's own folder, as it
// does for Zelk.exe.
bool layBaseline(const QString& package, const QString& program, const QString& folder) {
  const QDir from(package);
  for (const QFileInfo& entry : from.entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot)) {
    const bool library =
        entry.isFile() && entry.suffix().compare(QLatin1String("dll"), Qt::CaseInsensitive) == 0;
    const bool plugins = entry.isDir() && entry.fileName() != QLatin1String("data");
    if ((library || plugins) &&
        !QFile::link(entry.absoluteFilePath(), folder + QLatin1Char('/') + entry.fileName()))
      return false;
  }
  return QFile::copy(program, folder + QStringLiteral("/bare_qt_window.exe"));
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication application(argc, argv);
  // Each start's line as it comes: a full run takes minutes.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const QString package = zelk::e2e::packageFolder();
  if (package.isEmpty()) {
    std::printf("skipped: ZELK_WINE_PACKAGE names no Windows package\n");
    return 0;
  }
  QString baseline = qEnvironmentVariable("ZELK_WINE_BARE_QT");
  if (baseline.isEmpty()) baseline = package + QStringLiteral("/../bench/bare_qt_window.exe");
  if (!QFileInfo::exists(package + QStringLiteral("/Zelk.exe")) || !QFileInfo::exists(baseline)) {
    std::fprintf(
        stderr,
        "no Zelk.exe in %s, or no %s: cmake --build <program tree> --target Zelk app bare_qt_window\n",
        qPrintable(package), qPrintable(baseline));
    return 1;
  }
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : zelk::bench::sized(5, 1);

  QTemporaryDir scratch;
  const QString prefix = scratch.path() + QStringLiteral("/prefix");
  const QString bareFolder = scratch.path() + QStringLiteral("/bare");
  QDir().mkpath(bareFolder);
  if (!layBaseline(package, baseline, bareFolder)) {
    std::fprintf(stderr, "could not lay out the baseline in %s\n", qPrintable(bareFolder));
    return 1;
  }
  XServer x;
  if (x.display().isEmpty()) {
    std::fprintf(stderr, "no X server (Xvfb)\n");
    return 1;
  }
  const QString locale = QStringLiteral("en_US.UTF-8");
  QProcessEnvironment env =
      zelk::e2e::wineEnvironment(x, prefix, zelk::e2e::compiledLocales({locale}), locale);
  // The bench's own platform (offscreen, from ctest) is no Windows program's.
  env.remove(QStringLiteral("QT_QPA_PLATFORM"));
  // The prefix made whole, and its server kept up between the starts (as
  // Windows is up before a program starts).
  zelk::e2e::runInPrefix(env, {QStringLiteral("cmd"), QStringLiteral("/c"), QStringLiteral("exit")},
                         kStartLimitMs);
  QProcess server;
  server.setProcessEnvironment(env);
  server.start(QStringLiteral("wineserver"), {QStringLiteral("-p")});
  server.waitForFinished(30'000);

  const Subject zelk{"Zelk.exe (the package)", package + QStringLiteral("/Zelk.exe"),
                     QStringLiteral("^Zelk$")};
  const Subject bare{"bare Qt Widgets window", bareFolder + QStringLiteral("/bare_qt_window.exe"),
                     QStringLiteral("^Bare Qt$")};
  bool failed = false;
  QList<double> zelkTimes;
  QList<double> bareTimes;
  for (const Subject* subject : {&bare, &zelk}) {
    const double first = startToFirstDrawnWindow(x, env, *subject);
    std::printf("%s: first start in a new prefix %.0f ms\n", subject->name, first);
    failed = failed || first < 0;
  }
  QDateTime lastZelkStart;
  const QString lastLine = QStringLiteral("[startup] window configuration completed");
  for (int run = 0; run < runs && !failed; ++run) {
    const double bareMs = startToFirstDrawnWindow(x, env, bare);
    const double zelkMs = startToFirstDrawnWindow(x, env, zelk, &lastZelkStart, lastLine, prefix);
    std::printf("run %d: bare %.0f ms, Zelk %.0f ms\n", run + 1, bareMs, zelkMs);
    failed = bareMs < 0 || zelkMs < 0;
    bareTimes << bareMs;
    zelkTimes << zelkMs;
  }

  QProcess stop;
  stop.setProcessEnvironment(env);
  stop.start(QStringLiteral("wineserver"), {QStringLiteral("-k")});
  stop.waitForFinished(30'000);
  if (failed) {
    std::fprintf(stderr, "a program did not show a drawn window within %d s\n", kStartLimitMs / 1000);
    return 1;
  }

  std::printf("Zelk's own log of its last start, from the process's start:\n");
  printLogSince(zelk::e2e::connectionLogIn(prefix), lastZelkStart);
  const double zelkMedian = median(zelkTimes);
  const double bareMedian = median(bareTimes);
  std::printf("to the first drawn window, median of %d warm starts: Zelk %.0f ms, bare Qt %.0f ms\n", runs,
              zelkMedian, bareMedian);
  zelk::bench::goalLine("warm start to the first drawn window against a bare Qt window",
                        zelkMedian / bareMedian, "times", "<=", 2);
  return 0;
}
