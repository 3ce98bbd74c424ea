// The dashboard's animated paint, offscreen: the live traffic chart and the
// world map's route layer, frame by frame as the animations step them.
//
// Chart: one new sample per simulated second for a whole 60-sample window;
// each sample starts the 150 ms transition, painted at 60 frames a second.
// Map: the 3.2 s reveal and one 2.4 s flow cycle with 3 and with 200 exits, at
// 1840 x 920 and 960 x 480; each frame paints the map box as the map's route
// layer does: a copy of the kept picture of land and route (drawing out, the
// curves drawn so far, each frame adding the newly revealed stretches; once
// revealed, the still route) plus what moves.
//
// Prints wall and CPU milliseconds per frame and the frames per second they
// allow, for the chart, the map and both together, and the slowest single
// frame (a draw-out's first frame starts its pictures). Last, the node picker
// with 5,000 nodes: opening it and one keystroke in its search
// (node_picker_bench). Goal: chart and map together under 8 ms a frame (60 fps
// with half the frame spare). ZELK_BENCH_EACH=1 prints every frame with its
// start in CLOCK_MONOTONIC seconds, so that a `perf record -k CLOCK_MONOTONIC`
// can be cut to one frame.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

#include "bench/bench_timing.h"
#include "bench/dashboard_paint/node_picker_bench.h"
#include "bench/goal_line.h"
#include "core/base/fake_clock.h"
#include "features/connect/views/route_painter.h"
#include "features/connect/views/traffic_chart.h"

namespace {

using zelk::FakeClock;
using zelk::Millis;

using zelk::bench::threadCpuMs;

double wallMs() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct Cost {
  double wall = 0;
  double cpu = 0;
  int frames = 0;
  double slowest = 0;
  double slowestCpu = 0;
  double perFrame() const { return frames ? wall / frames : 0; }
  double cpuPerFrame() const { return frames ? cpu / frames : 0; }
};

template <typename Paint>
void measure(Cost &cost, Paint paint, const char *what = nullptr) {
  static const bool each = qEnvironmentVariableIsSet("ZELK_BENCH_EACH");
  timespec mono{};
  clock_gettime(CLOCK_MONOTONIC, &mono);
  const double w0 = wallMs();
  const double c0 = threadCpuMs();
  paint();
  const double wall = wallMs() - w0;
  const double cpu = threadCpuMs() - c0;
  cost.wall += wall;
  cost.cpu += cpu;
  cost.slowest = std::max(cost.slowest, wall);
  cost.slowestCpu = std::max(cost.slowestCpu, cpu);
  if (each && what) {
    std::printf("  %s frame %d: %.2f ms cpu %.2f ms start %.6f\n", what,
                cost.frames, wall, cpu,
                double(mono.tv_sec) + double(mono.tv_nsec) / 1e9);
  }
  ++cost.frames;
}

void report(const char *what, const Cost &cost) {
  std::printf("%-44s %6d frames  %7.3f ms/frame  CPU %7.3f ms/frame  slowest "
              "%7.3f ms (CPU %7.3f)  %8.0f fps\n",
              what, cost.frames, cost.perFrame(), cost.cpuPerFrame(),
              cost.slowest, cost.slowestCpu,
              cost.perFrame() > 0 ? 1000.0 / cost.perFrame() : 0.0);
}

Cost benchChart() {
  FakeClock clock;
  zelk::TrafficChart24h chart(clock);
  const QSize size(360, 150);
  QImage image(size, QImage::Format_ARGB32_Premultiplied);
  std::vector<double> direct(60, 0.0), proxy(60, 0.0);
  Cost cost;
  for (int second = 0; second < 60; ++second) {
    direct.erase(direct.begin());
    proxy.erase(proxy.begin());
    direct.push_back(1.5 + std::sin(second / 3.0));
    proxy.push_back(4.0 + 2.0 * std::cos(second / 5.0));
    chart.setData(direct, proxy, QStringLiteral("6.00 MB/s"),
                  QStringLiteral("4.00 MB/s"), false);
    for (int frame = 0; frame < 10; ++frame) { // 150 ms at 16 ms a frame
      clock.advance(Millis(16));
      measure(
          cost,
          [&] {
            image.fill(Qt::transparent);
            QPainter painter(&image);
            chart.paintPlot(painter, QSizeF(size));
          },
          "chart");
    }
    clock.advance(Millis(1000 - 160));
  }
  return cost;
}

zelk::OutletGeoPoint benchPoint(int i, double lat, double lon) {
  return {QStringLiteral("198.51.%1.%2").arg(i / 250).arg(i % 250 + 1),
          QStringLiteral("City %1").arg(i),
          lat,
          lon,
          QStringLiteral("C%1").arg(i % 26),
          {}};
}

zelk::RouteInputs benchRoute(int exits) {
  zelk::RouteInputs in;
  in.labels = {QStringLiteral("Source"),      QStringLiteral("Front"),
               QStringLiteral("Relay"),       QStringLiteral("Node"),
               QStringLiteral("Recent node"), QStringLiteral("Exit")};
  in.source = benchPoint(9000, 52.5, 13.4);
  in.front = benchPoint(9001, 50.1, 8.7);
  in.exitNode = benchPoint(9002, 1.35, 103.8);
  in.loadBalancing = exits > 3;
  for (int i = 0; i < exits; ++i) {
    // Spread over the inhabited latitudes, each exit its own place.
    in.exits.push_back(benchPoint(i, -40 + std::fmod(i * 37.0, 100.0),
                                  -170 + std::fmod(i * 71.0, 340.0)));
  }
  in.latestExitIp = in.exits.front().ip;
  return in;
}

struct MapCase {
  int exits;
  QSize size;
};

struct MapCost {
  Cost reveal;
  Cost flow;
};

MapCost benchMap(const MapCase &c, QSvgRenderer &land) {
  const zelk::RouteInputs inputs = benchRoute(c.exits);
  const zelk::RoutePlan plan = zelk::planRoute(inputs);
  // Opaque, the sea under the land, as the map keeps it.
  QPixmap landPixmap(c.size);
  landPixmap.fill(QColor(0x0F, 0x17, 0x2A));
  const double l0 = wallMs();
  {
    QPainter p(&landPixmap);
    p.setRenderHint(QPainter::Antialiasing, true);
    land.render(&p, QRectF(QPointF(0, 0), QSizeF(c.size)));
  }
  std::printf("land drawn once at %dx%d: %.1f ms\n", c.size.width(),
              c.size.height(), wallMs() - l0);
  // The frame, as a window's backing store is, in use already.
  QImage image(c.size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::black);
  zelk::RouteFramePainter frames;
  frames.setBackdrop(landPixmap);
  MapCost cost;
  auto frame = [&](double reveal, double flow) {
    measure(
        reveal < 1 ? cost.reveal : cost.flow,
        [&] {
          QPainter p(&image);
          frames.paint(p, plan, 1, reveal, flow, c.size);
        },
        reveal < 1 ? "reveal" : "flow");
  };
  {
    // The pure step alone, to tell building the display list from painting it.
    const double s0 = wallMs();
    std::size_t markers = 0;
    for (int i = 0; i < 20; ++i)
      markers += zelk::routeDisplayList(plan, 1.0, i / 20.0, QSizeF(c.size))
                     .markers.size();
    std::printf("display list alone: %.3f ms a frame (%zu markers)\n",
                (wallMs() - s0) / 20, markers / 20);
  }
  int unready = 0;
  int restless = 0;
  for (int i = 0; i < 200; ++i) { // the reveal, 3.2 s
    frame(i / 200.0, 0);
    unready += !frames.ready();
    restless += !frames.restReady();
  }
  std::printf("draw-out frames before its curves show: %d, before its resting "
              "picture is ready: %d\n",
              unready, restless);
  for (int i = 0; i < 150; ++i)
    frame(1.0, i / 150.0); // one flow cycle, 2.4 s (repeats)
  return cost;
}

} // namespace

int main(int argc, char **argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
    qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const QString svg = argc > 1 ? QString::fromLocal8Bit(argv[1])
                               : QStringLiteral(ZELK_WORLD_LAND_SVG);
  QSvgRenderer land(svg);
  if (!land.isValid())
    std::printf("no world picture at %s: the land is left out\n",
                qPrintable(svg));

  const Cost chart = benchChart();
  report("chart (360x150, 60 samples, transitions)", chart);
  const MapCase cases[] = {
      {3, {1840, 920}}, {200, {1840, 920}}, {3, {960, 480}}, {200, {960, 480}}};
  double worstBoth = 0;
  double worstFlow = 0;
  double slowestBoth = 0;
  double slowestBothCpu = 0;
  for (const MapCase &c : cases) {
    const MapCost map = benchMap(c, land);
    for (const auto &[phase, cost] :
         {std::pair<const char *, const Cost &>{"reveal", map.reveal},
          {"flow", map.flow}}) {
      char name[96];
      std::snprintf(name, sizeof name, "map %dx%d, %d exits, %s",
                    c.size.width(), c.size.height(), c.exits, phase);
      report(name, cost);
      Cost both = cost;
      both.wall += chart.perFrame() * cost.frames;
      both.cpu += chart.cpuPerFrame() * cost.frames;
      both.slowest += chart.slowest;
      both.slowestCpu += chart.slowestCpu;
      std::snprintf(name, sizeof name, "chart + map %dx%d, %d exits, %s",
                    c.size.width(), c.size.height(), c.exits, phase);
      report(name, both);
      if (std::string(phase) == "flow")
        worstFlow = std::max(worstFlow, both.perFrame());
      worstBoth = std::max(worstBoth, both.perFrame());
      slowestBoth = std::max(slowestBoth, both.slowest);
      slowestBothCpu = std::max(slowestBothCpu, both.slowestCpu);
    }
  }
  zelk::bench::goalLine("chart and map per frame, running arrows (worst case)",
                        worstFlow, "ms", "<", 8);
  const double keystroke = zelk::bench::runNodePickerBench();
  zelk::bench::goalLine("chart and map per frame, any phase (worst case)",
                        worstBoth, "ms", "<", 8);
  // The first frame of a draw-out starts the route's pictures: no frame may
  // stall.
  std::printf("chart and map, slowest single frame in thread CPU: %.1f ms\n",
              slowestBothCpu);
  zelk::bench::goalLine("chart and map, slowest single frame (worst case)",
                        slowestBoth, "ms", "<", 8);
  zelk::bench::goalLine("node picker keystroke, 5,000 nodes (slowest)",
                        keystroke, "ms", "<", 16);
  return 0;
}
