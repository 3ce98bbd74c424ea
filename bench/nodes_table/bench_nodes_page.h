#pragma once

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

#include <QElapsedTimer>

namespace zelk::bench {

struct FrameFigures {
  double slowest = 0;
  double median = 0;
};

// Times `frames` calls of `frame`, in ms.
inline FrameFigures timeFrames(const std::function<void()>& frame, int frames) {
  std::vector<double> times;
  for (int i = 0; i < frames; ++i) {
    QElapsedTimer timer;
    timer.start();
    frame();
    times.push_back(double(timer.nsecsElapsed()) / 1e6);
  }
  std::sort(times.begin(), times.end());
  return {times.back(), times[times.size() / 2]};
}

// Prints one line of figures and returns its slowest frame.
inline double printFrames(const char* what, FrameFigures f) {
  std::printf("%-34s slowest %7.2f ms   median %7.2f ms\n", what, f.slowest, f.median);
  return f.slowest;
}

// The nodes page part of the nodes table bench: builds the whole page over
// the real holders, prints its frames and returns the slowest in ms (-1 when
// the page could not be built). Needs the application object.
double nodesPageSlowestFrame();

}  // namespace zelk::bench
