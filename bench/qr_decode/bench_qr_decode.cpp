// Decodes two 4000 × 3000 photo-like JPEGs: one whose code reads at the
// 1600 px candidate and one whose small code needs the full size. Prints each
// decode's CPU time on one core, the longest stall of the event loop while the
// decode runs on its worker, and the memory left behind after repeated decodes.
// Goals: the first decode under 1 s on one core; every stall under 50 ms;
// resident memory after five decodes within 64 MB of where it started.
// Build with optimisation to measure.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <random>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QTimer>

#include "bench/goal_line.h"
#include "features/nodes/services/node_qr_image.h"
#include "tests/features/nodes/support/qr_fixtures.h"

namespace {

const std::string kLink =
    "vless://"
    "b831381d-6324-4d53-ad4f-8cda48b30811@203.0.113.7:443?security=reality&pbk="
    "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8"
    "&sid=6ba85179e30d4fc2&type=tcp&flow=xtls-rprx-vision&sni=www.example.com#Photo";

// A 4000 × 3000 "photo": a colour gradient with grain, the code printed on it.
QByteArray photo(int module) {
  QImage canvas(4000, 3000, QImage::Format_RGB32);
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> grain(-12, 12);
  for (int y = 0; y < canvas.height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(canvas.scanLine(y));
    for (int x = 0; x < canvas.width(); ++x) {
      const int g = grain(rng);
      line[x] = qRgb(std::clamp(120 + x / 40 + g, 0, 255), std::clamp(140 + y / 30 + g, 0, 255),
                     std::clamp(110 + (x + y) / 70 + g, 0, 255));
    }
  }
  const QImage code = zelk::qrfixture::code(kLink, module);
  return zelk::qrfixture::encoded(zelk::qrfixture::onCanvas(code, canvas.size(), (4000 - code.width()) / 2,
                                                            (3000 - code.height()) / 2, Qt::white)
                                      .copy(),
                                  "JPG", 92);
}

double threadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

long residentMb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * 4096 / (1024 * 1024);
}

// The decode on its worker while the event loop ticks every 5 ms; returns the
// longest gap between ticks in milliseconds.
double longestStall(const QByteArray& bytes) {
  QElapsedTimer clock;
  clock.start();
  qint64 last = clock.elapsed();
  qint64 worst = 0;
  QTimer ticker;
  ticker.setInterval(5);
  QObject::connect(&ticker, &QTimer::timeout, [&] {
    const qint64 now = clock.elapsed();
    worst = std::max(worst, now - last);
    last = now;
  });
  ticker.start();
  zelk::SharedResult<QString> result = zelk::decodeNodeQrImage(bytes);
  while (!result.isDone()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  worst = std::max(worst, clock.elapsed() - last);
  if (result.isFailed()) std::printf("  (the decode failed)\n");
  return static_cast<double>(worst);
}

void goal(const char* what, double figure, const char* unit, const char* op, double value, bool met) {
  std::printf("goal %s: %.1f %s (goal %s %.0f) %s\n", what, figure, unit, op, value,
              zelk::bench::verdict(met));
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QByteArray readsAt1600 = photo(14);
  const QByteArray needsFullSize = photo(2);
  std::printf("photos: %lld and %lld bytes of JPEG\n", static_cast<long long>(readsAt1600.size()),
              static_cast<long long>(needsFullSize.size()));

  double seconds[2] = {};
  const QByteArray* inputs[2] = {&readsAt1600, &needsFullSize};
  const char* names[2] = {"code read at 1600 px", "code needing full size"};
  for (int i = 0; i < 2; ++i) {
    std::vector<QSize> tried;
    const double start = threadCpuSeconds();
    QString text;
    try {
      text = zelk::decodeNodeQrImageNow(*inputs[i], [&](QSize size) { tried.push_back(size); });
    } catch (const std::exception& error) {
      std::printf("%s: failed: %s\n", names[i], error.what());
    }
    seconds[i] = threadCpuSeconds() - start;
    std::printf("%s: %.3f s CPU, %zu candidate(s), text %s\n", names[i], seconds[i], tried.size(),
                text.toStdString() == kLink ? "matches" : "DIFFERS");
  }

  const double stallFirst = longestStall(readsAt1600);
  const double stallSecond = longestStall(needsFullSize);
  std::printf("longest event-loop stall: %.0f ms and %.0f ms\n", stallFirst, stallSecond);

  const long before = residentMb();
  for (int i = 0; i < 5; ++i) {
    try {
      zelk::decodeNodeQrImageNow(needsFullSize);
    } catch (const std::exception&) {
    }
  }
  const long after = residentMb();
  std::printf("resident memory: %ld MB before, %ld MB after five decodes\n", before, after);

  goal("decode at 1600 px on one core", seconds[0] * 1000, "ms", "<", 1000, seconds[0] < 1.0);
  goal("event-loop stall, 1600 px code", stallFirst, "ms", "<", 50, stallFirst < 50);
  goal("event-loop stall, full-size code", stallSecond, "ms", "<", 50, stallSecond < 50);
  goal("memory left after five decodes", static_cast<double>(after - before), "MB", "<", 64,
       after - before < 64);
  return 0;
}
