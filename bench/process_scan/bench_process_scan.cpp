// The running-process scan with icons from a warm cache, and the installed-
// application list, on this machine. The connections page repeats the
// running scan every 5 s, so it must stay well inside one frame budget.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include <QGuiApplication>

#include "bench/goal_line.h"
#include "bench/scratch_folder.h"
#include "features/process_rules/scanner/posix/linux_process_scanner.h"

using namespace zelk;
using Clock = std::chrono::steady_clock;

namespace {

double millisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  bench::ScratchFolder cache;
  posix::LinuxProcessScanner::Options options;
  options.cacheDir = cache.path() + "/zelk/process_icons_v2";
  posix::LinuxProcessScanner scanner(options);

  // Warm the icon cache once (this extracts every icon there is).
  const auto warm = Clock::now();
  const auto first = scanner.scanRunning().get();
  std::printf("cold running scan: %zu processes, %.1f ms\n", first.size(), millisSince(warm));

  std::vector<double> running;
  std::size_t withIcons = 0;
  for (int i = 0; i < 30; ++i) {
    const auto start = Clock::now();
    const auto processes = scanner.scanRunning().get();
    running.push_back(millisSince(start));
    withIcons = static_cast<std::size_t>(std::count_if(
        processes.begin(), processes.end(), [](const RunningProcess& p) { return !p.iconPath.isEmpty(); }));
  }

  std::vector<double> installed;
  std::size_t apps = 0;
  for (int i = 0; i < 5; ++i) {
    posix::LinuxProcessScanner fresh(options);
    const auto start = Clock::now();
    apps = fresh.scanInstalled().get().size();
    installed.push_back(millisSince(start));
  }

  const double runningMedian = median(running);
  std::printf("running scan (warm icons): %zu processes, %zu with icons, median %.2f ms, worst %.2f ms\n",
              first.size(), withIcons, runningMedian, *std::max_element(running.begin(), running.end()));
  std::printf("installed applications: %zu, median %.2f ms\n", apps, median(installed));
  std::printf("goal running-process scan: %.2f ms (goal < 50 ms) %s\n", runningMedian,
              zelk::bench::verdict(runningMedian < 50.0));
  return 0;
}
