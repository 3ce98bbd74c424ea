// The usage record at its largest: a settings box holding 90 days of 50 nodes
// each and a legacy block. Times opening the box, recording a reading with 50
// moved outbounds and one with none, the write of the kept document that ends
// a write window, the summary, the timeline, the ranking and the ranking reset
// (median of several rounds, wall and thread CPU), and prints the bytes each
// recording and each window's write append to the box file.
// Goal: each operation under 50 ms. Build with optimisation to measure.
//   bench_traffic_usage
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QDate>
#include <QFileInfo>

#include "bench/bench_timing.h"
#include "bench/goal_line.h"
#include "bench/scratch_folder.h"
#include "core/base/fake_clock.h"
#include "core/storage/app_storage.h"
#include "core/storage/box_store.h"
#include "features/traffic/services/traffic_usage_store.h"

namespace {

using namespace zelk;
using Json = nlohmann::ordered_json;
using Stopwatch = std::chrono::steady_clock;
const int kDays = bench::sized(90, 10);
const int kNodes = bench::sized(50, 5);
const int kRounds = bench::sized(7, 1);

template <typename T>
T wait(const SharedResult<T>& result) {
  while (!result.isDone()) QCoreApplication::processEvents(QEventLoop::AllEvents);
  return result.get();
}

template <typename T>
T wait(QCoro::Task<T> task) {
  return wait(SharedResult<T>::run(std::move(task)));
}

void wait(QCoro::Task<> task) { wait(SharedResult<>::run(std::move(task))); }

std::string nodeName(int node) { return "Node " + std::to_string(node) + " \xC2\xB7 Tokyo"; }

Json fullDocument(const QDate& today) {
  Json days = Json::object();
  for (int d = kDays - 1; d >= 0; --d) {
    Json nodes = Json::object();
    for (int n = 0; n < kNodes; ++n) {
      nodes["node:" + std::string(64, char('a' + n % 6)) + std::to_string(n)] = {
          {"name", nodeName(n)},
          {"up", 1000000 + n * 31 + d},
          {"down", 90000000 + n * 977 + d},
          {"country", "JP"}};
    }
    days[today.addDays(-d).toString(Qt::ISODate).toStdString()] = {{"directUp", 5000000},
                                                                   {"directDown", 70000000},
                                                                   {"proxyUp", 40000000},
                                                                   {"proxyDown", 900000000},
                                                                   {"nodes", std::move(nodes)}};
  }
  Json legacyDays = Json::object();
  for (int d = 0; d < 365; ++d) {
    legacyDays[today.addDays(-200 - d).toString(Qt::ISODate).toStdString()] = {{"up", 12345678},
                                                                               {"down", 987654321}};
  }
  return {{"last", Json::object()},
          {"days", std::move(days)},
          {"totalDirect", 1LL << 40},
          {"totalProxy", 1LL << 41},
          {"legacy", {{"totalUsed", 1LL << 39}, {"days", std::move(legacyDays)}}}};
}

Json reading(std::int64_t step) {
  Json outbounds = Json::object();
  for (int n = 0; n < kNodes; ++n)
    outbounds[nodeName(n)] = {{"upload", step * 1000 + n}, {"download", step * 50000}};
  outbounds["DIRECT"] = {{"upload", step * 10}, {"download", step * 20}};
  outbounds["REJECT"] = {{"upload", 0}, {"download", 0}};
  return {{"zelkTraffic", {{"version", 1}, {"session", "bench"}, {"outbounds", std::move(outbounds)}}}};
}

struct Figure {
  std::vector<double> wall;
  std::vector<double> cpu;
};

template <typename F>
void timed(Figure& figure, F&& step) {
  const auto start = Stopwatch::now();
  const double cpu = zelk::bench::threadCpuMs();
  step();
  figure.cpu.push_back(zelk::bench::threadCpuMs() - cpu);
  figure.wall.push_back(std::chrono::duration<double, std::milli>(Stopwatch::now() - start).count());
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  bench::ScratchFolder folder;
  FakeClock clock;
  clock.setWallTime(WallTime(std::chrono::seconds(1'797'000'000)));
  const QDate today = QDateTime::fromSecsSinceEpoch(1'797'000'000).date();
  const QString boxFile = folder.filePath(QStringLiteral("settings.box"));
  BoxStore boxes(clock);
  boxes.setFolder(folder.path());
  {
    auto box = wait(boxes.open(QStringLiteral("settings")));
    wait(box->put(TrafficUsageStore::kStorageKey, BoxValue::fromJson(fullDocument(today))));
    wait(box->close());
  }
  std::printf("box file with 90 days x 50 nodes and a legacy block: %.1f KB\n",
              double(QFileInfo(boxFile).size()) / 1024.0);

  Figure opening, moved, still, flush, summary, timeline, top, reset;
  std::vector<double> appendedMoved, appendedStill, appendedWindow;
  std::int64_t step = 1;
  for (int round = 0; round < kRounds; ++round) {
    std::shared_ptr<Box> box;
    timed(opening, [&] { box = wait(boxes.open(QStringLiteral("settings"))); });
    AppStorage storage(box);
    TrafficUsageStore store(storage, clock);
    // The first reading of a session counts the whole counters; the timed
    // ones measure the steady state.
    wait(store.recordSnapshot(reading(step++), {}));
    wait(store.flush());
    qint64 size = QFileInfo(boxFile).size();
    timed(moved, [&] { wait(store.recordSnapshot(reading(step++), {})); });
    appendedMoved.push_back(double(QFileInfo(boxFile).size() - size));
    size = QFileInfo(boxFile).size();
    timed(still, [&] { wait(store.recordSnapshot(reading(step - 1), {})); });
    appendedStill.push_back(double(QFileInfo(boxFile).size() - size));
    size = QFileInfo(boxFile).size();
    timed(flush, [&] { wait(store.flush()); });
    appendedWindow.push_back(double(QFileInfo(boxFile).size() - size));
    timed(summary, [&] { (void)store.summary(); });
    timed(timeline, [&] { (void)store.timeline(); });
    timed(top, [&] { (void)store.topNodes(); });
    if (round == kRounds - 1) timed(reset, [&] { wait(store.resetNodeRanking()); });
    wait(box->close());
  }

  const std::pair<const char*, Figure*> figures[] = {{"open the box", &opening},
                                                     {"recordSnapshot, 50 outbounds moved", &moved},
                                                     {"recordSnapshot, none moved", &still},
                                                     {"write of a window's usage", &flush},
                                                     {"summary", &summary},
                                                     {"timeline", &timeline},
                                                     {"topNodes", &top},
                                                     {"resetNodeRanking", &reset}};
  for (const auto& [name, figure] : figures) {
    std::printf("%-36s median %7.2f ms wall, %7.2f ms CPU\n", name, median(figure->wall),
                median(figure->cpu));
  }
  std::printf(
      "bytes appended per recording: %.0f (50 moved), %.0f (none moved); per write window (%lld s): %.0f\n",
      median(appendedMoved), median(appendedStill),
      static_cast<long long>(TrafficUsageStore::kWriteWindow.count() / 1000), median(appendedWindow));
  for (const auto& [name, figure] : figures) bench::goalLine(name, median(figure->wall), "ms", "<", 50);
  return 0;
}
