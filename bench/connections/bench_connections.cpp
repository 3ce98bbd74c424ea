// The live connections page fed by a fake controller on 127.0.0.1 that holds
// 3,000 connections, moves their counters and replaces 5 % of them each
// second. For every refresh: the UI thread's CPU time from the request to the
// painted table, and the wall time from the answer in hand to the painted
// table; median and worst of each. Goal: every figure under 16 ms.
// Before the page runs, the same kind of answers are read by the reader
// alone, by nlohmann's lexer with a handler that does nothing and by
// simdjson's parser alone (the reader's own share is the rest).
//   bench_connections [refreshes]   (default 20, one a second)
// Build with optimisation to measure.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <vector>

#include <simdjson.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include "ui/theme/theme.h"
#include "bench/bench_timing.h"
#include "bench/connections/fake_controller.h"
#include "bench/goal_line.h"
#include "core/mihomo/mihomo_controller_api.h"
#include "features/connections/models/connections_reader.h"
#include "features/connections/screens/connections_screen.h"
#include "features/connections/views/connections_table.h"

namespace {

using namespace zelk;
using Json = nlohmann::ordered_json;

class QuietScanner final : public ProcessScanner {
 public:
  SharedResult<std::vector<RunningProcess>> scanRunning() override {
    return SharedResult<std::vector<RunningProcess>>::completed({});
  }
  SharedResult<std::vector<InstalledApp>> scanInstalled() override {
    return SharedResult<std::vector<InstalledApp>>::completed({});
  }
  SharedResult<IconMap> iconsForExecutables(QStringList) override {
    return SharedResult<IconMap>::completed({});
  }
};

// Notes the end of the first paint of the table after each answer.
class PaintWatch final : public QObject {
 public:
  std::function<void()> painted;
  bool eventFilter(QObject* watched, QEvent* event) override {
    // The time is taken once this paint and its flush are done.
    if (event->type() == QEvent::Paint && painted)
      QTimer::singleShot(0, this, [this] {
        if (painted) painted();
      });
    return QObject::eventFilter(watched, event);
  }
};

double percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, std::size_t(share * double(values.size() - 1) + 0.5))];
}

// Takes every event of an answer and keeps nothing.
struct IgnoringHandler {
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(Json::number_integer_t) { return true; }
  bool number_unsigned(Json::number_unsigned_t) { return true; }
  bool number_float(Json::number_float_t, const std::string&) { return true; }
  bool string(std::string&) { return true; }
  bool binary(Json::binary_t&) { return true; }
  bool start_object(std::size_t) { return true; }
  bool key(std::string&) { return true; }
  bool end_object() { return true; }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
};

// The thread's CPU time of reading one answer a second, by the reader and by
// the lexer alone; the first answer, read into an empty memory, is left out.
void printReadingAlone(int answers) {
  bench::ChurningConnections churning(3000, 0.05);
  ConnectionsReader reader;
  std::vector<double> reading;
  std::vector<double> lexing;
  std::vector<double> parsing;
  simdjson::dom::parser parser;
  std::size_t bytes = 0;
  for (int i = 0; i <= answers; ++i) {
    const std::string answer = churning.answer(1.0).dump();
    bytes = answer.size();
    double since = zelk::bench::threadCpuMs();
    const ConnectionsSnapshot read = reader.read(answer, WallTime{});
    if (i > 0) reading.push_back(zelk::bench::threadCpuMs() - since);
    IgnoringHandler ignoring;
    since = zelk::bench::threadCpuMs();
    Json::sax_parse(answer.begin(), answer.end(), &ignoring);
    if (i > 0) lexing.push_back(zelk::bench::threadCpuMs() - since);
    since = zelk::bench::threadCpuMs();
    const simdjson::padded_string padded(answer);
    if (parser.parse(padded).error()) std::printf("simdjson turned an answer down\n");
    if (i > 0) parsing.push_back(zelk::bench::threadCpuMs() - since);
  }
  std::printf(
      "an answer of %zu bytes read alone: median %.2f ms, worst %.2f ms; by nlohmann's lexer alone: median "
      "%.2f ms; by simdjson's parser alone (with a padded copy): median %.2f ms\n",
      bytes, percentile(reading, 0.5), percentile(reading, 1.0), percentile(lexing, 0.5),
      percentile(parsing, 0.5));
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  AppTheme::dark().apply(app);
  const int refreshes = argc > 1 ? std::max(3, std::atoi(argv[1])) : 20;
  printReadingAlone(refreshes);

  QThread serverThread;
  auto* server = new bench::FakeController(3000, 0.05);
  server->moveToThread(&serverThread);
  QObject::connect(&serverThread, &QThread::finished, server, &QObject::deleteLater);
  serverThread.start();
  int port = 0;
  QMetaObject::invokeMethod(
      server, [server] { return server->listen(); }, Qt::BlockingQueuedConnection, &port);
  if (port == 0) {
    std::fprintf(stderr, "the fake controller could not listen\n");
    return 1;
  }

  MihomoControllerApi api(port, QStringLiteral("bench"));
  QuietScanner scanner;
  double fetchCpu = 0;
  double answerCpu = 0;
  QElapsedTimer answerWall;
  bool waitingForPaint = false;
  ConnectionsService service({.getConnections = [&]() -> QCoro::Task<QByteArray> {
                                fetchCpu = zelk::bench::threadCpuMs();
                                QCoro::Task<QByteArray> asking = api.getConnectionsText();
                                QByteArray answer = co_await asking;
                                answerCpu = zelk::bench::threadCpuMs();
                                answerWall.start();
                                waitingForPaint = true;
                                co_return answer;
                              },
                              .closeConnection = [](QString) -> QCoro::Task<> { co_return; },
                              .closeAllConnections = []() -> QCoro::Task<> { co_return; }},
                             scanner, Clock::system());
  ConnectionsPaused paused;
  ConnectionsFilterState filter;
  ConnectionsPoller poller([&] { return service.fetchSnapshot(); }, [&] { return paused.value(); },
                           Clock::system());
  FilteredConnections filtered(poller, filter);
  ConnectionCountsState counts(poller);
  State<TrafficStats> traffic{TrafficStats{}};
  QWidget window;
  window.resize(1280, 800);
  auto* layout = new QVBoxLayout(&window);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* screen = new ConnectionsScreen(
      {poller, filtered, counts, paused, filter, service, traffic, nullptr, Clock::system()}, &window);
  layout->addWidget(screen);
  window.show();

  std::vector<double> cpu;
  std::vector<double> wall;
  std::vector<double> parse;
  PaintWatch watch;
  watch.painted = [&] {
    if (!waitingForPaint) return;
    waitingForPaint = false;
    // A request that started before this paint counts in its own refresh.
    if (answerCpu < fetchCpu) return;
    const double now = zelk::bench::threadCpuMs();
    cpu.push_back(now - fetchCpu);
    parse.push_back(answerCpu - fetchCpu);
    wall.push_back(double(answerWall.nsecsElapsed()) / 1e6);
    std::printf(
        "refresh %2zu: %5zu rows, UI-thread CPU %6.2f ms (answer read %6.2f ms), answer to painted %6.2f "
        "ms\n",
        cpu.size(), poller.value() ? poller.value()->connections.size() : 0, cpu.back(), parse.back(),
        wall.back());
    // The first answer builds the table from nothing; the figures count the steady state.
    if (int(cpu.size()) >= refreshes + 1) app.quit();
  };
  screen->table()->view()->viewport()->installEventFilter(&watch);
  QTimer::singleShot(std::chrono::seconds(refreshes + 30), &app, [&] {
    std::fprintf(stderr, "timed out after %zu refreshes\n", cpu.size());
    app.quit();
  });
  app.exec();
  serverThread.quit();
  serverThread.wait();

  if (cpu.size() < 2) return 1;
  cpu.erase(cpu.begin());
  wall.erase(wall.begin());
  std::printf("\n%zu refreshes of %d connections (5 %% replaced each second)\n", cpu.size(), 3000);
  std::printf("UI-thread CPU per refresh: median %.2f ms, worst %.2f ms\n", percentile(cpu, 0.5),
              percentile(cpu, 1.0));
  std::printf("answer to painted table:   median %.2f ms, worst %.2f ms\n", percentile(wall, 0.5),
              percentile(wall, 1.0));
  bench::goalLine("UI-thread CPU per refresh, median", percentile(cpu, 0.5), "ms", "<", 16);
  bench::goalLine("UI-thread CPU per refresh, worst", percentile(cpu, 1.0), "ms", "<", 16);
  bench::goalLine("answer to painted table, median", percentile(wall, 0.5), "ms", "<", 16);
  bench::goalLine("answer to painted table, worst", percentile(wall, 1.0), "ms", "<", 16);
  return 0;
}
