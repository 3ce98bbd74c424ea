// A verified free subscription as large as the channel carries (its sealed
// reply just under the 12 MiB body limit) fetched from a local server through
// the built-in sender: session, signed request, decryption. Prints each run
// and the median. Goal: a whole fetch under 300 ms on the client's side. The
// local server shares the client's one thread: it encrypts the subscription
// and builds most of its reply once, before the runs; per request it checks
// the signatures and adds the tag for that request, and the time that takes
// is measured apart and taken out of each run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include <sys/resource.h>

#include <QCoreApplication>

#include "bench/bench_timing.h"
#include "bench/goal_line.h"
#include "core/base/clock.h"
#include "free_subscriptions/transport/free_transport_crypto.h"
#include "tests/core/api/local_http_server.h"
#include "tests/free_subscriptions/transport/fake_free_server.h"

using namespace zelk;

namespace {

const int kRuns = bench::sized(7, 1);

// CPU time of the whole process (every thread, the HTTP client's included),
// which a busy machine inflates far less than the wall time.
double processCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Fresh memory costs a page fault per 4 KiB on first touch, which a virtual
// machine makes expensive: the count shows what a change saves there.
long pageFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt + usage.ru_majflt;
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
  // Sealed once: the key follows from the server's fixed session token and
  // the ciphertext does not depend on the request. Its length is a multiple
  // of three, so the tag's base64url can be appended to the ciphertext's.
  const std::string iv = freecrypto::randomBytes(12);
  const std::string responseKey = freecrypto::mac(maker.sessionKey(), settings.responseLabel.toStdString());
  std::string sealed = test::sealAesGcm(responseKey, iv, plain, std::string());
  sealed.resize(plain.size());
  const QByteArray head =
      QByteArray::fromStdString(R"({"v":1,"alg":"A256GCM","iv":")" + freecrypto::encode(iv) +
                                R"(","ciphertext":")" + freecrypto::encode(sealed));
  const QByteArray tail = "\"}";
  const qsizetype bodySize = head.size() + 22 + tail.size();
  QByteArray sealedReply = test::LocalHttpServer::response(200, QByteArray());
  sealedReply.replace("Content-Length: 0", "Content-Length: " + QByteArray::number(bodySize));
  sealedReply += head;
  sealedReply.reserve(sealedReply.size() + 22 + tail.size());
  const qsizetype sealedHead = sealedReply.size();
  std::string resourceCanonical;
  // Every header and signature is still checked; only the sealing is left to
  // the handler.
  maker.resourceReply = [&resourceCanonical](const std::string&, const std::string& canonical) {
    resourceCanonical = canonical;
    return std::string();
  };
  double serverMs = 0;
  double serverCpuMs = 0;
  server.setHandler([&](const test::LocalHttpServer::Request& r) -> std::optional<QByteArray> {
    const auto start = std::chrono::steady_clock::now();
    const double startCpu = zelk::bench::threadCpuMs();
    resourceCanonical.clear();
    const FreeSecureResponse answer = maker.answerRequest(r);
    QByteArray reply;
    if (answer.status == 200 && !resourceCanonical.empty() && maker.failures.empty()) {
      sealedReply.truncate(sealedHead);
      sealedReply += QByteArray::fromStdString(
          freecrypto::encode(test::gcmSeal(responseKey, iv, plain, resourceCanonical)));
      sealedReply += tail;
      reply = sealedReply;  // shared, not copied
    } else {
      reply = test::LocalHttpServer::response(static_cast<int>(answer.status), answer.body);
    }
    serverMs += bench::elapsedMs(start);
    serverCpuMs += zelk::bench::threadCpuMs() - startCpu;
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
    const long startFaults = pageFaults();
    const auto start = std::chrono::steady_clock::now();
    SharedResult<QString> fetching = transport.fetchVerifiedSubscription(url, {});
    QDeadlineTimer deadline(60000);
    while (!fetching.isDone() && !deadline.hasExpired())
      QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    const double wholeMs = bench::elapsedMs(start);
    const double ms = wholeMs - serverMs;
    const double cpuMs = processCpuMs() - startCpu - serverCpuMs;
    const long faults = pageFaults() - startFaults;
    if (!fetching.isDone() || fetching.isFailed() ||
        fetching.get().size() != static_cast<qsizetype>(plainBytes)) {
      std::fprintf(stderr, "fetch failed\n");
      return 2;
    }
    std::printf(
        "run %d: %.1f ms, %.1f ms of CPU, %ld page faults (%.1f ms with the server's part; %zu bytes of "
        "subscription)\n",
        run + 1, ms, cpuMs, faults, wholeMs, plainBytes);
    runs.push_back(ms);
  }
  std::sort(runs.begin(), runs.end());
  const double median = runs[runs.size() / 2];
  std::printf("median %.1f ms\n", median);
  bench::goalLine("verified subscription fetch", median, "ms", "<", 300);
  return 0;
}
