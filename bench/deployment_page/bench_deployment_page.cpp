// The deployment page with 10 expanded servers of 100 links each in a
// 1200 x 800 window, offscreen, while the first server is redeployed again and
// again until at least 200 log lines have been appended. The scripted server
// answers each remote command after 1 ms, in a later turn of the event loop,
// and keeps the document it was given, so each redeployment reads, restores
// and rewrites the hundred links and logs its steps (about six lines) as it
// would over SSH. Each line is stored (the whole list written to the store)
// and shown (the busy card's last line painted). Runs twice: over a store in
// memory (the page and the service alone) and over the application's secure
// store in a temporary folder (the file encrypted and replaced, with a flush
// to the disk, on every write). Prints for each, per line shown while its
// operation runs, the time and the thread's CPU time from the start of its
// store write to the end of the turn that painted it (mean and longest); apart
// from them, each operation's start (the call to the end of the first frame
// with the progress bar, which also shows the lines appended meanwhile) and
// end (its last store write to the end of the first frame painted after it,
// which hides the last line unshown); the longest turn while the page then
// comes to rest before the next operation; the longest stall of the event
// loop over all of it; and whether the store holds every line at the end. The
// cards are expanded, laid out and painted before the operations start (that
// time is printed apart). Goals: under 16 ms per line; no stall over 50 ms.
// Before that, the user's own step: a fresh page whose 10 cards are expanded
// one click at a time, each click followed by the turns of the event loop that
// lay out and paint it; goal: no turn of the first card's expansion, nor of
// any of the 10, over 50 ms (ZELK_BENCH_EXPANSION_ONLY=1 stops after it).
// Build with optimisation to measure. ZELK_BENCH_EACH=1 prints every
// operation with its lines, so a perf recording can be cut to one slow
// operation.
#include "bench/goal_line.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <utility>

#include <QApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QLabel>
#include <QProgressBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QVBoxLayout>

#include "ui/theme/theme.h"
#include "bench/bench_timing.h"
#include "bench/deployment_server_fixture.h"
#include "core/base/clock.h"
#include "core/storage/posix/key_file_data_protector.h"
#include "core/storage/secure_storage.h"
#include "features/deployment/models/deployment_ids.h"
#include "features/deployment/models/deployment_stored_list.h"
#include "features/deployment/services/deployment_commands.h"
#include "features/deployment/services/deployment_config.h"
#include "features/deployment/services/deployment_service.h"
#include "features/deployment/views/deployment_screen.h"

namespace {

using namespace zelk;

// How long the scripted server takes to answer a command: each answer comes
// in a later turn of the event loop, as a remote command's would.
constexpr int kRemoteAnswerMs = 1;

// A deployed server as the service's remote commands see it: it keeps the
// document applied last and answers the inspection from it, so every
// redeployment reads, rewrites and restores the server's hundred links.
class ScriptedRemote {
 public:
  explicit ScriptedRemote(std::string config) : m_config(std::move(config)) {}

  QCoro::Task<QString> run(QString command, DeploymentRunOptions options) {
    SharedResult<> answered;
    QTimer::singleShot(kRemoteAnswerMs, Qt::PreciseTimer, [answered]() mutable { answered.complete(); });
    co_await answered;
    QString output;
    if (command == DeploymentCommands::preflight()) {
      output = QStringLiteral("Debian GNU/Linux 12 · systemd 252 · apt");
    } else if (command == DeploymentCommands::inspection()) {
      output = inspection();
    } else if (command.contains(QLatin1String("ZELK_INSTALLER_URL"))) {
      output = QStringLiteral("Xray 26.3.27 (Xray, Penetrates Everything.)");
    } else if (command.startsWith(QLatin1String("ZELK_EXPECTED_SHA256=")) && options.input) {
      m_config = options.input->toStdString();
    }
    co_return output;
  }

 private:
  QString inspection() const {
    const QByteArray bytes = QByteArray::fromStdString(m_config);
    return QStringLiteral("ZELK_REMOTE_V1\nactive\n") +
           QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex()) +
           QLatin1Char('\n') + QString::fromLatin1(bytes.toBase64()) +
           QStringLiteral("\n\n\n\nZELK_REMOTE_END\n");
  }

  std::string m_config;
};

class ScriptedConnection final : public DeploymentConnection {
 public:
  explicit ScriptedConnection(ScriptedRemote& remote) : m_remote(remote) {}
  QCoro::Task<QString> run(QString command, DeploymentRunOptions options) override {
    auto running = m_remote.run(std::move(command), std::move(options));
    QString output = co_await running;
    co_return output;
  }
  void close() override {}
  QString fingerprint() const override { return QStringLiteral("SHA256:benchmarkhostkey"); }

 private:
  ScriptedRemote& m_remote;
};

std::vector<DeploymentServer> servers(int count, int links) {
  const DeploymentProtocol kinds[] = {DeploymentProtocol::socks5, DeploymentProtocol::http,
                                      DeploymentProtocol::ss, DeploymentProtocol::vmess};
  std::vector<DeploymentServer> list;
  for (int s = 0; s < count; ++s) {
    DeploymentServer server =
        bench::readyRealityServer(deploymentRandomUuid(), QStringLiteral("Server %1").arg(s),
                                  QStringLiteral("203.0.113.%1").arg(s + 1));
    for (int l = 0; l < links; ++l) {
      DeploymentLink link;
      link.name = QStringLiteral("link %1-%2").arg(s).arg(l);
      link.uuid = deploymentRandomUuid();
      link.protocol = kinds[l % 4];
      link.port = 10000 + l;
      link.username = QStringLiteral("zelk-%1").arg(l);
      server.links.push_back(link);
    }
    list.push_back(server);
  }
  return list;
}

// The page in a 1200 x 800 window, shown.
DeploymentScreen* showPage(QWidget& window, DeploymentService& service) {
  auto* layout = new QVBoxLayout(&window);
  auto* page = new DeploymentScreen(service, {}, &window);
  layout->addWidget(page);
  window.resize(1200, 800);
  window.show();
  return page;
}

// Runs turns of the event loop until three in a row find nothing left to do
// (the link rows are built a slice per turn); returns the longest turn.
double settle() {
  QElapsedTimer all;
  all.start();
  double longest = 0;
  for (int quiet = 0; quiet < 3 && all.elapsed() < 10000;) {
    QElapsedTimer turn;
    turn.start();
    QApplication::processEvents();
    const double ms = double(turn.nsecsElapsed()) / 1e6;
    longest = std::max(longest, ms);
    quiet = ms < 1 ? quiet + 1 : 0;
  }
  return longest;
}

// The longest, the mean and the CPU time of a set of like steps.
struct Spread {
  int count = 0;
  double total = 0;
  double longest = 0;
  double cpu = 0;

  void add(double ms, double cpuMs) {
    ++count;
    total += ms;
    longest = std::max(longest, ms);
    cpu += cpuMs;
  }
  void add(const Spread& other) {
    count += other.count;
    total += other.total;
    longest = std::max(longest, other.longest);
    cpu += other.cpu;
  }
  double mean() const { return count > 0 ? total / count : 0; }
  double cpuMean() const { return count > 0 ? cpu / count : 0; }
};

struct Figures {
  Spread lines;  // shown while the operation runs
  Spread starts;
  Spread ends;
  double settlingTurn = 0;  // the longest turn after an end's frame until the page is at rest
  int linesWithStart = 0;   // shown in the start's first frame
  int linesWithEnd = 0;     // hidden by the end before any frame showed them
  int operations = 0;
  double longestStall = 0;
  bool complete = false;
};

// A point in time and in the thread's CPU time.
struct Mark {
  double ms = 0;
  double cpu = 0;

  static Mark now(const QElapsedTimer& clock) {
    return {double(clock.nsecsElapsed()) / 1e6, bench::threadCpuMs()};
  }
};

// Notes which of the watched widgets were painted during a turn of the event
// loop, and whether anything was painted after the running operation ended.
class PaintWatch final : public QObject {
 public:
  QObject* line = nullptr;
  QObject* bar = nullptr;
  const SharedResult<>* operation = nullptr;
  bool linePainted = false;
  bool barPainted = false;
  bool paintedAfterEnd = false;

  void clear() { linePainted = barPainted = paintedAfterEnd = false; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint) {
      linePainted = linePainted || watched == line;
      barPainted = barPainted || watched == bar;
      paintedAfterEnd = paintedAfterEnd || (operation && operation->isDone());
    }
    return false;
  }
};

void printAt() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  std::printf("at %ld.%09ld ", long(now.tv_sec), long(now.tv_nsec));
}

Figures measure(const std::vector<DeploymentServer>& list, DeploymentService::ReadFunction read,
                DeploymentService::WriteFunction write) {
  const DeploymentServer& deployed = list.front();
  ScriptedRemote remote(buildDeploymentConfig(deployed));
  DeploymentServiceOptions options;
  options.defaultOpener = [&remote](DeploymentServer) -> QCoro::Task<std::shared_ptr<DeploymentConnection>> {
    co_return std::make_shared<ScriptedConnection>(remote);
  };
  options.installer = [] {
    return DeploymentInstallerSource{QStringLiteral("https://installer.example/install.sh"),
                                     QString(64, QLatin1Char('c'))};
  };
  // Each line's time starts when the service hands its list to the store.
  QElapsedTimer clock;
  clock.start();
  Mark lastWrite;
  DeploymentService service(
      read,
      [&](const QString& text) {
        lastWrite = Mark::now(clock);
        return write(text);
      },
      options);
  service.load();
  bench::waitFor([&] { return !service.loading(); });

  QWidget window;
  DeploymentScreen* page = showPage(window, service);
  // Expanding the cards is the user's step before any operation: its layout
  // and first paint finish before the clock starts, and are timed apart.
  QElapsedTimer expanding;
  expanding.start();
  for (const DeploymentServer& server : list) page->toggle(server.id);
  settle();
  window.repaint();
  std::printf("expanding 10 servers of 100 links, laid out and painted: %.1f ms (not an operation)\n",
              double(expanding.nsecsElapsed()) / 1e6);

  PaintWatch watch;
  watch.line = window.findChild<QLabel*>(QStringLiteral("deployment-log-line-") + deployed.id);
  if (QWidget* progress = window.findChild<QWidget*>(QStringLiteral("deployment-progress")))
    watch.bar = progress->findChild<QProgressBar*>();
  if (!watch.line || !watch.bar) {
    std::printf("the busy card's last line or the progress bar is missing\n");
    return {};
  }
  qApp->installEventFilter(&watch);

  // The longest gap between two turns of the event loop, the operations'
  // calls, starts and ends included.
  double longestStall = 0;
  QElapsedTimer sinceTick;
  QTimer watchdog;
  watchdog.setTimerType(Qt::PreciseTimer);
  QObject::connect(&watchdog, &QTimer::timeout, [&] {
    longestStall = std::max(longestStall, double(sinceTick.nsecsElapsed()) / 1e6);
    sinceTick.restart();
  });

  // The lines appended and not yet on screen, each from its store write.
  std::vector<Mark> waiting;
  int lines = 0;
  QObject::connect(&service, &DeploymentService::logAppended, [&](const QString& id) {
    if (id != deployed.id) return;
    waiting.push_back(lastWrite);
    ++lines;
  });

  static const bool each = qEnvironmentVariableIntValue("ZELK_BENCH_EACH") != 0;
  Figures figures;
  const Mark began = Mark::now(clock);
  sinceTick.start();
  watchdog.start(1);
  while (lines < 200 && figures.operations < 100) {
    const int linesBefore = lines;
    const double stallBefore = std::exchange(longestStall, 0);
    Spread operationLines;
    if (each) {
      printAt();
      std::printf("operation %d starts\n", figures.operations);
    }
    const Mark called = Mark::now(clock);
    SharedResult<> operation = service.deploy(deployed.id);
    watch.operation = &operation;
    bool started = false;
    std::optional<Mark> ending;
    double startMs = 0;
    double endMs = 0;
    while (clock.elapsed() - called.ms < 30000) {
      watch.clear();
      // Waits while the server answers, so that the CPU time is the page's.
      QApplication::processEvents(QEventLoop::WaitForMoreEvents);
      const Mark turned = Mark::now(clock);
      if (!started && watch.barPainted) {
        // The start's first frame shows the lines appended meanwhile.
        started = true;
        startMs = turned.ms - called.ms;
        figures.starts.add(startMs, turned.cpu - called.cpu);
        figures.linesWithStart += int(waiting.size());
        waiting.clear();
      }
      if (started && watch.linePainted && !operation.isDone()) {
        for (std::size_t i = 0; i < waiting.size(); ++i) {
          const Mark& line = waiting[i];
          operationLines.add(turned.ms - line.ms, turned.cpu - line.cpu);
          if (each)
            std::printf("  line %d: %.1f ms, CPU %.1f ms\n", lines - int(waiting.size() - i) + 1,
                        turned.ms - line.ms, turned.cpu - line.cpu);
        }
        waiting.clear();
      }
      if (operation.isDone() && !ending) {
        // The end starts with the operation's last write, the record stored
        // as the server now is; lines still unshown are hidden with it.
        ending = lastWrite;
        figures.linesWithEnd += int(waiting.size());
        waiting.clear();
      }
      if (ending && watch.paintedAfterEnd) {
        endMs = turned.ms - ending->ms;
        figures.ends.add(endMs, turned.cpu - ending->cpu);
        break;
      }
    }
    watch.operation = nullptr;
    const Mark finished = Mark::now(clock);
    // The rows out of view follow the end a slice per turn: those turns
    // count in the stall and are timed apart, and the next operation starts
    // from a page at rest.
    const double settling = settle();
    figures.settlingTurn = std::max(figures.settlingTurn, settling);
    if (operation.isFailed()) {
      std::printf("the deployment failed: %s\n", qPrintable(deploymentErrorText(operation.error())));
      break;
    }
    if (!ending || !started) {
      std::printf("the deployment's start or end was never painted\n");
      break;
    }
    if (each)
      std::printf(
          "operation %d: %d lines, start %.1f ms, end %.1f ms, lines mean %.1f ms longest %.1f ms, "
          "stall %.1f ms, %.1f ms to the end's frame (CPU %.1f ms), then turns of up to %.1f ms\n",
          figures.operations, lines - linesBefore, startMs, endMs, operationLines.mean(),
          operationLines.longest, longestStall, finished.ms - called.ms, finished.cpu - called.cpu, settling);
    figures.lines.add(operationLines);
    longestStall = std::max(longestStall, stallBefore);
    ++figures.operations;
  }
  watchdog.stop();
  qApp->removeEventFilter(&watch);
  const Mark done = Mark::now(clock);
  std::printf(
      "%d log lines in %d deployments on 10 expanded servers of 100 links: %.1f ms in all, %.1f ms CPU "
      "(remote answers after %d ms each)\n",
      lines, figures.operations, done.ms - began.ms, done.cpu - began.cpu, kRemoteAnswerMs);
  figures.longestStall = longestStall;
  // Nothing may be left unwritten: the store holds the list as shown.
  SharedResult<std::optional<QString>> reading = read();
  bench::waitFor([&] { return reading.isDone(); });
  figures.complete = !reading.isFailed() && reading.get() &&
                     readStoredDeploymentServers(reading.get()->toStdString()) == service.servers();
  return figures;
}

// The user expands the cards one click at a time. A click is one turn of the
// event loop; the layout and painting it causes follow in the next turns,
// which run until three in a row find nothing left to do. Each turn paints
// what changed on screen, as the window system asks it to.
struct Expansion {
  double firstCardStall = 0;
  double longestStall = 0;
  double total = 0;
  double cpu = 0;
};

Expansion measureExpansion(const std::vector<DeploymentServer>& list) {
  const QString text = QString::fromStdString(writeStoredDeploymentServers(list));
  DeploymentService service([text] { return SharedResult<std::optional<QString>>::completed(text); },
                            [](const QString&) { return SharedResult<>::completed(); }, {});
  service.load();
  bench::waitFor([&] { return !service.loading(); });
  QWidget window;
  DeploymentScreen* page = showPage(window, service);
  settle();
  window.repaint();
  static const bool each = qEnvironmentVariableIntValue("ZELK_BENCH_EACH") != 0;
  Expansion figures;
  for (std::size_t card = 0; card < list.size(); ++card) {
    const double cpuBefore = zelk::bench::threadCpuMs();
    QElapsedTimer all;
    all.start();
    page->toggle(list[card].id);
    const double click = double(all.nsecsElapsed()) / 1e6;
    const double longest = std::max(click, settle());
    const double ms = double(all.nsecsElapsed()) / 1e6;
    const double cpu = zelk::bench::threadCpuMs() - cpuBefore;
    if (each)
      std::printf("expanding card %zu: %.1f ms, click %.1f ms, longest turn %.1f ms, CPU %.1f ms\n", card + 1,
                  ms, click, longest, cpu);
    if (card == 0) figures.firstCardStall = longest;
    figures.longestStall = std::max(figures.longestStall, longest);
    figures.total += ms;
    figures.cpu += cpu;
  }
  std::printf(
      "expanding 10 cards of 100 links one click at a time: %.1f ms in all, %.1f ms CPU; first card's "
      "longest turn %.1f ms\n",
      figures.total, figures.cpu, figures.firstCardStall);
  return figures;
}

void report(const char* store, const Figures& figures) {
  std::printf("%s: the store holds every line as shown: %s\n", store, figures.complete ? "yes" : "NO");
  std::printf(
      "%s: %d lines shown while their deployment ran: mean %.1f ms, longest %.1f ms, CPU per line %.1f ms\n",
      store, figures.lines.count, figures.lines.mean(), figures.lines.longest, figures.lines.cpuMean());
  std::printf(
      "%s: %d starts (call to first frame with the progress bar, %d lines in those frames): mean %.1f ms, "
      "longest %.1f ms, CPU %.1f ms\n",
      store, figures.starts.count, figures.linesWithStart, figures.starts.mean(), figures.starts.longest,
      figures.starts.cpuMean());
  std::printf(
      "%s: %d ends (last store write to first frame without the operation, %d lines hidden unshown): mean "
      "%.1f ms, longest %.1f ms, CPU %.1f ms\n",
      store, figures.ends.count, figures.linesWithEnd, figures.ends.mean(), figures.ends.longest,
      figures.ends.cpuMean());
  std::printf("%s: the longest turn after an end's frame until the page is at rest: %.1f ms\n", store,
              figures.settlingTurn);
  const std::string perLine = std::string("time to store and show one log line, ") + store;
  const std::string stall = std::string("longest event-loop stall, ") + store;
  bench::goalLine(perLine.c_str(), figures.lines.mean(), "ms", "<", 16);
  bench::goalLine(stall.c_str(), figures.longestStall, "ms", "<", 50);
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  AppTheme::dark().apply(app);

  const std::vector<DeploymentServer> list = servers(10, 100);
  const Expansion expansion = measureExpansion(list);
  // For a perf recording of the expansion alone.
  if (qEnvironmentVariableIntValue("ZELK_BENCH_EXPANSION_ONLY") != 0) return 0;
  const QString initial = QString::fromStdString(writeStoredDeploymentServers(list));

  auto stored = std::make_shared<QString>(initial);
  const Figures memory = measure(
      list, [stored] { return SharedResult<std::optional<QString>>::completed(*stored); },
      [stored](const QString& text) {
        *stored = text;
        return SharedResult<>::completed();
      });

  QTemporaryDir folder;
  SecureStorage secure(
      folder.filePath(QStringLiteral("secure_storage.dat")),
      std::make_unique<KeyFileDataProtector>(folder.filePath(QStringLiteral("secure_storage.key"))),
      Clock::system());
  SharedResult<> seeding = secure.writeDeployments(initial);
  bench::waitFor([&] { return seeding.isDone(); });
  const Figures disk = measure(
      list, [&secure] { return secure.readDeployments(); },
      [&secure](const QString& text) { return secure.writeDeployments(text); });

  report("memory store", memory);
  report("secure store", disk);
  bench::goalLine("longest event-loop stall expanding one card of 100 links", expansion.firstCardStall, "ms",
                  "<", 50);
  bench::goalLine("longest event-loop stall expanding 10 cards of 100 links one by one",
                  expansion.longestStall, "ms", "<", 50);
  return 0;
}
