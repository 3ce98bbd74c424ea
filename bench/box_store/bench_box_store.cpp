// Opening a box of 100,000 keys (about 15 MB) against the floor of reading the
// same file into memory and checking its CRC, then 100,000 single-key writes.
// Goal: opening within 3x of the floor.
#include "bench/bench_mode.h"
#include "bench/bench_timing.h"
#include "bench/goal_line.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <time.h>

#include <QCoreApplication>
#include <QFile>

#include "bench/scratch_folder.h"
#include "core/storage/box_frame.h"
#include "core/storage/box_store.h"

using namespace zelk;
using Stopwatch = std::chrono::steady_clock;

namespace {

int kKeys = bench::sized(100000, 2000);
int kWrites = bench::sized(100000, 2000);
const int kRounds = bench::sized(9, 2);

double millisSince(Stopwatch::time_point start) {
  return std::chrono::duration<double, std::milli>(Stopwatch::now() - start).count();
}

BoxValue record(int i) {
  return BoxValue(BoxMap{
      {BoxValue("id"), BoxValue(i)},
      {BoxValue("name"), BoxValue("node-" + std::to_string(i))},
      {BoxValue("link"), BoxValue("vless://" + std::string(50, 'a' + i % 26) + "@example.invalid:443")},
  });
}

template <typename T>
T wait(const SharedResult<T>& result) {
  while (!result.isDone()) QCoreApplication::processEvents(QEventLoop::AllEvents);
  return result.get();
}

double best(std::vector<double> times) { return *std::min_element(times.begin(), times.end()); }

double median(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  // Optional: bench_box_store [keys] [writes]
  if (argc > 1) kKeys = std::atoi(argv[1]);
  if (argc > 2) kWrites = std::atoi(argv[2]);
  bench::ScratchFolder folder;
  const QString path = folder.path() + QStringLiteral("/bench.box");

  std::string bytes;
  bytes.reserve(16u << 20);
  for (int i = 0; i < kKeys; ++i) {
    const BoxValue value = record(i);
    BoxFrame::append(bytes, "key" + std::to_string(i), &value);
  }
  {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return 1;
    file.write(bytes.data(), static_cast<qint64>(bytes.size()));
  }
  std::printf("box file: %d keys, %.1f MB\n", kKeys, static_cast<double>(bytes.size()) / 1e6);

  std::vector<double> floor;
  std::vector<double> opening;
  std::vector<double> floorCpu;
  std::vector<double> openingCpu;
  BoxStore store;
  store.setFolder(folder.path());
  for (int round = 0; round < kRounds; ++round) {
    auto start = Stopwatch::now();
    double cpu = zelk::bench::threadCpuMs();
    // The plainest read: one read into an uninitialised buffer.
    const QByteArray content = BoxFileSystem::real()->open(path, BoxFileSystem::OpenMode::Keep)->readAll();
    const std::uint32_t crc = BoxFrame::crc32(std::string_view(content.constData(), content.size()));
    floor.push_back(millisSince(start));
    floorCpu.push_back(zelk::bench::threadCpuMs() - cpu);
    if (crc == 0) std::printf(" ");  // keeps the CRC from being optimised away

    start = Stopwatch::now();
    cpu = zelk::bench::threadCpuMs();
    auto box = wait(store.open(QStringLiteral("bench")));
    opening.push_back(millisSince(start));
    openingCpu.push_back(zelk::bench::threadCpuMs() - cpu);
    if (box->liveKeyCount() != static_cast<std::size_t>(kKeys)) return 2;
    wait(box->close());
  }
  std::printf("read + CRC (floor): best %.1f ms, median %.1f ms\n", best(floor), median(floor));
  std::printf("open:               best %.1f ms, median %.1f ms\n", best(opening), median(opening));
  std::printf("open / floor:       %.2fx (best), %.2fx (median); goal <= 3x\n", best(opening) / best(floor),
              median(opening) / median(floor));
  std::printf("CPU time: floor best %.1f ms, open best %.1f ms, ratio %.2fx\n", best(floorCpu),
              best(openingCpu), best(openingCpu) / best(floorCpu));

  auto box = wait(store.open(QStringLiteral("bench")));
  auto start = Stopwatch::now();
  const double cpu = zelk::bench::threadCpuMs();
  // Each write waits for the one before, as the application's writes do.
  for (int i = 0; i < kWrites; ++i) wait(box->put("key" + std::to_string((i * 7919) % kKeys), record(-i)));
  const double writing = millisSince(start);
  const double writingCpu = zelk::bench::threadCpuMs() - cpu;
  std::printf(
      "%d single-key writes: %.1f ms (%.1f us each, compactions included; CPU %.1f ms), file %.1f MB\n",
      kWrites, writing, writing * 1000.0 / kWrites, writingCpu,
      static_cast<double>(QFile(path).size()) / 1e6);
  wait(box->close());
  zelk::bench::goalLine("open within the floor (median)", median(opening) / median(floor), "x", "<", 3);
  return 0;
}
