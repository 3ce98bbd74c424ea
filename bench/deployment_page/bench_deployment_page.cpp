// The deployment page with 10 expanded servers of 100 links each in a
// 1200 x 800 window, offscreen, while remote operations append at least 200
// log lines: each line is stored (the whole list written to the store) and
// shown (the busy card updated in place, the frame painted). Runs twice: over
// a store in memory (the page and the service alone) and over the
// application's secure store in a temporary folder (the file encrypted and
// replaced, with a flush to the disk, on every write). Prints for each the mean
// time and the thread's CPU time per line from the operation's start to the
// line being on screen, the longest stall of the event loop meanwhile, and
// whether the store holds every line at the end. The cards are expanded, laid
// out and painted before the operations start (that time is printed apart).
// Goals: under 16 ms per line; no stall over 50 ms. Before that, the user's
// own step: a fresh page whose 10 cards are expanded one click at a time, each
// click followed by the turns of the event loop that lay out and paint it;
// goal: no turn of the first card's expansion, nor of any of the 10, over
// 50 ms (ZELK_BENCH_EXPANSION_ONLY=1 stops after it). Build with optimisation
// to measure. ZELK_BENCH_EACH=1 prints every operation's steps, so a perf
// recording can be cut to one slow operation.
#include "bench/goal_line.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>
#include <QVBoxLayout>

#include "app/theme/theme.h"
#include "bench/bench_timing.h"
#include "bench/deployment_server_fixture.h"
#include "core/base/clock.h"
#include "core/storage/posix/key_file_data_protector.h"
#include "core/storage/secure_storage.h"
#include "features/deployment/models/deployment_ids.h"
#include "features/deployment/models/deployment_stored_list.h"
#include "features/deployment/services/deployment_service.h"
#include "features/deployment/views/deployment_screen.h"

namespace {

using namespace zelk;

// The SSH check passes (one log line) and the inspection that follows fails,
// so every test appends a line, records an error and ends.
class RefusingConnection final : public DeploymentConnection {
 public:
  QCoro::Task<QString> run(QString, DeploymentRunOptions) override {
    if (m_runs++ == 0) co_return QStringLiteral("Debian GNU/Linux 12 · systemd 252 · apt");
    throw std::runtime_error("Remote command failed (1): connection reset by peer");
  }
  void close() override {}
  QString fingerprint() const override { return QStringLiteral("SHA256:benchmarkhostkey"); }

 private:
  int m_runs = 0;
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

struct Figures {
  double perLine = 0;
  double cpuPerLine = 0;
  double longestStall = 0;
  bool complete = false;
};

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

Figures measure(const std::vector<DeploymentServer>& list, DeploymentService::ReadFunction read,
                DeploymentService::WriteFunction write) {
  DeploymentServiceOptions options;
  options.defaultOpener = [](DeploymentServer) -> QCoro::Task<std::shared_ptr<DeploymentConnection>> {
    co_return std::make_shared<RefusingConnection>();
  };
  DeploymentService service(read, write, options);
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

  // The longest gap between two turns of the event loop.
  double longestStall = 0;
  QElapsedTimer sinceTick;
  sinceTick.start();
  QTimer watchdog;
  watchdog.setTimerType(Qt::PreciseTimer);
  QObject::connect(&watchdog, &QTimer::timeout, [&] {
    longestStall = std::max(longestStall, double(sinceTick.nsecsElapsed()) / 1e6);
    sinceTick.restart();
  });

  int lines = 0;
  QObject::connect(&service, &DeploymentService::logAppended, [&](const QString& id) {
    if (id == list.front().id) ++lines;
  });

  const auto started = std::chrono::steady_clock::now();
  const double cpuStarted = zelk::bench::threadCpuMs();
  watchdog.start(1);
  int operations = 0;
  static const bool each = qEnvironmentVariableIntValue("ZELK_BENCH_EACH") != 0;
  while (lines < 200 && operations < 400) {
    // The operation may finish without returning to the event loop: that
    // whole stretch counts as one stall.
    QElapsedTimer stretch;
    stretch.start();
    const double cpuBefore = zelk::bench::threadCpuMs();
    const double stallBefore = longestStall;
    longestStall = 0;
    SharedResult<> test = service.test(list.front().id);
    const double starting = double(stretch.nsecsElapsed()) / 1e6;
    longestStall = std::max(longestStall, starting);
    stretch.restart();
    bench::waitFor([&] { return test.isDone(); });
    const double waiting = double(stretch.nsecsElapsed()) / 1e6;
    stretch.restart();
    window.repaint();
    const double painting = double(stretch.nsecsElapsed()) / 1e6;
    longestStall = std::max(longestStall, painting);
    stretch.restart();
    QApplication::processEvents();
    const double rest = double(stretch.nsecsElapsed()) / 1e6;
    if (each) {
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      std::printf("at %ld.%09ld ", long(now.tv_sec), long(now.tv_nsec));
      std::printf(
          "operation %d: start %.1f ms, until done %.1f ms, paint %.1f ms, events %.1f ms, stall %.1f ms, "
          "CPU %.1f ms\n",
          operations, starting, waiting, painting, rest, longestStall,
          zelk::bench::threadCpuMs() - cpuBefore);
    }
    longestStall = std::max(longestStall, stallBefore);
    sinceTick.restart();
    ++operations;
  }
  watchdog.stop();
  const double total = bench::elapsedMs(started);
  const double cpu = zelk::bench::threadCpuMs() - cpuStarted;
  std::printf(
      "%d log lines in %d operations on 10 expanded servers of 100 links: %.1f ms in all, %.1f ms CPU\n",
      lines, operations, total, cpu);
  Figures figures;
  figures.perLine = lines > 0 ? total / lines : total;
  figures.cpuPerLine = lines > 0 ? cpu / lines : cpu;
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
  std::printf("%s: the store holds every line as shown: %s; CPU per line %.1f ms\n", store,
              figures.complete ? "yes" : "NO", figures.cpuPerLine);
  const std::string perLine = std::string("time to store and show one log line, ") + store;
  const std::string stall = std::string("longest event-loop stall, ") + store;
  bench::goalLine(perLine.c_str(), figures.perLine, "ms", "<", 16);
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
