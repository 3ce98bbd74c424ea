// An hour of monitoring on a fake clock: the connections poller over 3,000
// connections that churn 5 % a second, each new one from a new executable
// (so the process and icon caches keep meeting new paths), the usage recorder
// every 2 s over a real settings box, and the connections page shown for one
// minute and gone for the next. Prints the resident memory at minutes 5 and
// 60. Goal: flat, under 2 MB of growth between them.
//   bench_monitoring_hour [minutes]   (default 60; fewer only to try it out)
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>

#include <QApplication>
#include <QVBoxLayout>

#include "ui/theme/theme.h"
#include "bench/bench_mode.h"
#include "bench/connections/fake_controller.h"
#include "bench/goal_line.h"
#include "bench/scratch_folder.h"
#include "core/base/fake_clock.h"
#include "core/storage/app_storage.h"
#include "core/storage/box_store.h"
#include "features/connections/screens/connections_screen.h"
#include "features/traffic/providers/traffic_providers.h"

namespace {

using namespace zelk;
using Json = nlohmann::ordered_json;

double residentMb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// The connections held at once; the short run (CI's, on a loaded machine)
// holds a tenth, which still churns new executables through the caches.
int connectionCount() { return bench::sized(3000, 300); }

// Every new executable is running and has an icon of its own.
class ChurningScanner final : public ProcessScanner {
 public:
  explicit ChurningScanner(bench::ChurningConnections& connections) : m_connections(connections) {}
  SharedResult<std::vector<RunningProcess>> scanRunning() override {
    std::vector<RunningProcess> running;
    const int newest = m_connections.newest();
    for (int serial = std::max(1, newest - connectionCount()); serial <= newest; ++serial) {
      const QString path = QString::fromStdString(m_connections.executable(serial));
      running.push_back({path.section(QLatin1Char('/'), -1), serial, path, QString()});
    }
    return SharedResult<std::vector<RunningProcess>>::completed(std::move(running));
  }
  SharedResult<std::vector<InstalledApp>> scanInstalled() override {
    return SharedResult<std::vector<InstalledApp>>::completed({});
  }
  SharedResult<IconMap> iconsForExecutables(QStringList paths) override {
    IconMap icons;
    for (const QString& path : paths)
      icons.insert(path, QStringLiteral("/nonexistent/icons") + path + ".png");
    return SharedResult<IconMap>::completed(std::move(icons));
  }

 private:
  bench::ChurningConnections& m_connections;
};

template <typename T>
T wait(const SharedResult<T>& result) {
  while (!result.isDone()) QCoreApplication::processEvents(QEventLoop::AllEvents);
  return result.get();
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  AppTheme::dark().apply(app);
  FakeClock clock;
  clock.setWallTime(WallTime(std::chrono::seconds(1'797'000'000)));

  bench::ScratchFolder folder;
  BoxStore boxes(clock);
  boxes.setFolder(folder.path());
  std::shared_ptr<Box> box = wait(boxes.open(QStringLiteral("settings")));
  AppStorage storage(box);
  TrafficUsageStore store(storage, clock);
  TrafficRevision revision;

  bench::ChurningConnections connections(connectionCount(), 0.05, true);
  ChurningScanner scanner(connections);
  Json latest;
  ConnectionsService service({.getConnections = [&]() -> QCoro::Task<QByteArray> {
                                latest = connections.answer(1.0);
                                QByteArray text = QByteArray::fromStdString(latest.dump());
                                co_return text;
                              },
                              .closeConnection = [](QString) -> QCoro::Task<> { co_return; },
                              .closeAllConnections = []() -> QCoro::Task<> { co_return; }},
                             scanner, clock);
  ConnectionsPaused paused;
  ConnectionsFilterState filter;
  ConnectionsPoller poller([&] { return service.fetchSnapshot(); }, [&] { return paused.value(); }, clock);
  FilteredConnections filtered(poller, filter);
  ConnectionCountsState counts(poller);
  State<TrafficStats> traffic{TrafficStats{}};

  // The recorder reads per-outbound counters that grow with the hour, through
  // ever new node names as subscriptions change.
  std::int64_t tick = 0;
  TrafficUsageRecorder recorder(
      clock,
      [&]() -> QCoro::Task<Json> {
        ++tick;
        Json outbounds = Json::object();
        for (int n = 0; n < 50; ++n) {
          outbounds["Node " + std::to_string(n + tick / 300)] = {{"upload", tick * 1000},
                                                                 {"download", tick * 90000}};
        }
        outbounds["DIRECT"] = {{"upload", tick * 10}, {"download", tick * 20}};
        co_return Json{
            {"zelkTraffic", {{"version", 1}, {"session", "hour"}, {"outbounds", std::move(outbounds)}}}};
      },
      [] { return std::vector<Node>{}; }, store, revision);

  QWidget window;
  window.resize(1280, 800);
  auto* layout = new QVBoxLayout(&window);
  layout->setContentsMargins(0, 0, 0, 0);
  window.show();
  ConnectionsScreen* screen = nullptr;

  const int minutes = argc > 1 ? std::max(6, std::atoi(argv[1])) : 60;
  double atFive = 0;
  double atSixty = 0;
  for (int second = 1; second <= minutes * 60; ++second) {
    const int minute = (second - 1) / 60;
    const bool shown = minute % 2 == 0;
    if (shown && screen == nullptr) {
      screen = new ConnectionsScreen(
          {poller, filtered, counts, paused, filter, service, traffic, nullptr, clock}, &window);
      layout->addWidget(screen);
    } else if (!shown && screen != nullptr) {
      delete screen;
      screen = nullptr;
    }
    clock.advance(Millis(1000));
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    if (second % 60 == 0) {
      malloc_trim(0);
      const double rss = residentMb();
      std::printf("minute %2d: resident %.1f MB, %zu connections, icon cache %d, tries %d\n", second / 60,
                  rss, poller.value() ? poller.value()->connections.size() : 0, service.iconCacheSize(),
                  service.iconAttemptCount());
      std::fflush(stdout);
      if (second == 5 * 60) atFive = rss;
      if (second == minutes * 60) atSixty = rss;
    }
  }
  delete screen;
  std::printf("resident memory: %.1f MB at minute 5, %.1f MB at minute %d\n", atFive, atSixty, minutes);
  bench::goalLine("resident growth from minute 5 to the end", atSixty - atFive, "MB", "<", 2);
  return 0;
}
