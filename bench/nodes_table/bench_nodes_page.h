#pragma once

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

#include <QElapsedTimer>

#include "bench/bench_timing.h"

namespace zelk::bench {

struct FrameFigures {
  double slowest = 0;
  double median = 0;
  // The same in CPU time of this thread: on a shared machine the wall time
  // also counts the time other programs held the core.
  double slowestCpu = 0;
  double medianCpu = 0;
};

// Times `frames` calls of `frame`, in ms.
inline FrameFigures timeFrames(const std::function<void()>& frame, int frames) {
  std::vector<double> times;
  std::vector<double> cpu;
  for (int i = 0; i < frames; ++i) {
    QElapsedTimer timer;
    timespec mono{};
    clock_gettime(CLOCK_MONOTONIC, &mono);
    const double monoStart = double(mono.tv_sec) + double(mono.tv_nsec) / 1e9;
    const double cpuStart = threadCpuMs();
    timer.start();
    frame();
    times.push_back(double(timer.nsecsElapsed()) / 1e6);
    cpu.push_back(threadCpuMs() - cpuStart);
    // ZELK_BENCH_EACH=1 shows every frame, so that a slow first frame stands
    // out, with its start in CLOCK_MONOTONIC seconds, so that a
    // `perf record -k CLOCK_MONOTONIC` can be cut to that frame (--time).
    if (qEnvironmentVariableIsSet("ZELK_BENCH_EACH"))
      std::printf("  frame %d: %.2f ms cpu start %.6f\n", i, cpu.back(), monoStart);
  }
  std::sort(times.begin(), times.end());
  std::sort(cpu.begin(), cpu.end());
  return {times.back(), times[times.size() / 2], cpu.back(), cpu[cpu.size() / 2]};
}

// Prints one line of figures and returns its slowest frame.
inline double printFrames(const char* what, FrameFigures f) {
  std::printf("%-34s slowest %7.2f ms   median %7.2f ms   (thread CPU: slowest %7.2f ms, median %7.2f ms)\n",
              what, f.slowest, f.median, f.slowestCpu, f.medianCpu);
  return f.slowest;
}

// The nodes page part of the nodes table bench: builds the whole page over
// the real holders, prints its frames and returns the slowest in ms (-1 when
// the page could not be built). Needs the application object.
double nodesPageSlowestFrame();

}  // namespace zelk::bench
