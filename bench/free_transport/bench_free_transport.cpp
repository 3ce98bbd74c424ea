// A verified free subscription as large as the channel carries (its sealed
// reply just under the 12 MiB body limit) fetched from a local server through
// the built-in sender: session, signed request, decryption. Prints each run
// and the median. Goal: a whole fetch under 300 ms on the client's side. The
// local server shares the client's one thread, so the time it spends sealing
// and building its reply is measured apart and taken out of each run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <vector>

#include <QCoreApplication>

#include "bench/bench_timing.h"
#include "bench/goal_line.h"
#include "core/base/clock.h"
#include "tests/core/api/local_http_server.h"
#include "tests/free_subscriptions/transport/fake_free_server.h"

using namespace zelk;

namespace {

constexpr int kRuns = 7;

// CPU time of the whole process (every thread, the HTTP client's included),
// which a busy machine inflates far less than the wall time.
double processCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double threadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  test::LocalHttpServer server;
  const FreeTransportSettings settings = test::fakeFreeSettings(QUrl(server.origin()));
  test::FakeFreeServer maker(Clock::system(), settings);
  maker.timeSlack = 1;
  // Base64 makes four characters of three bytes; leave room for the envelope's fields.
  const std::size_t plainBytes = (ZelkFreeTransport::kMaxBodyBytes - 256) / 4 * 3;
  std::string plain;
  plain.reserve(plainBytes);
  for (int i = 0; plain.size() < plainBytes; ++i) {
    plain += "vless://0b6c4a5e-7d3f-4c1a-9e2b-" + std::to_string(100000000000 + i) + "@10." +
             std::to_string(i % 250) + ".1.1:443?security=tls&type=ws#node-" + std::to_string(i) + "\n";
  }
  plain.resize(plainBytes);
  maker.plaintext = plain;
  double serverMs = 0;
  double serverCpuMs = 0;
  server.setHandler([&maker, &serverMs,
                     &serverCpuMs](const test::LocalHttpServer::Request& r) -> std::optional<QByteArray> {
    const auto start = std::chrono::steady_clock::now();
    const double startCpu = threadCpuMs();
    const FreeSecureResponse answer = maker.answerRequest(r);
    QByteArray reply = test::LocalHttpServer::response(static_cast<int>(answer.status), answer.body);
    serverMs += bench::elapsedMs(start);
    serverCpuMs += threadCpuMs() - startCpu;
    return reply;
  });
  ZelkFreeTransport transport([settings] { return settings; }, Clock::system());
  const QString url = QStringLiteral("https://") + settings.managedHosts.value(1) +
                      QStringLiteral("/api/client/free-subscriptions/verified");

  std::vector<double> runs;
  for (int run = 0; run < kRuns; ++run) {
    serverMs = 0;
    serverCpuMs = 0;
    const double startCpu = processCpuMs();
    const auto start = std::chrono::steady_clock::now();
    SharedResult<QString> fetching = transport.fetchVerifiedSubscription(url, {});
    QDeadlineTimer deadline(60000);
    while (!fetching.isDone() && !deadline.hasExpired())
      QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    const double wholeMs = bench::elapsedMs(start);
    const double ms = wholeMs - serverMs;
    const double cpuMs = processCpuMs() - startCpu - serverCpuMs;
    if (!fetching.isDone() || fetching.isFailed() ||
        fetching.get().size() != static_cast<qsizetype>(plainBytes)) {
      std::fprintf(stderr, "fetch failed\n");
      return 2;
    }
    std::printf(
        "run %d: %.1f ms, %.1f ms of CPU (%.1f ms with the server's sealing; %zu bytes of subscription)\n",
        run + 1, ms, cpuMs, wholeMs, plainBytes);
    runs.push_back(ms);
  }
  std::sort(runs.begin(), runs.end());
  const double median = runs[runs.size() / 2];
  std::printf("median %.1f ms\n", median);
  bench::goalLine("verified subscription fetch", median, "ms", "<", 300);
  return 0;
}
