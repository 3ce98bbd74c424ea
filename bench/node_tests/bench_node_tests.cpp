// Bench: the real connection test of 1,000 socks5 nodes, through probe cores of
// our own core program, against a local 204 target. Ten nodes of one batch
// answer after 5 s, twenty point at a closed port.
//   bench_node_tests [path of the core program, default bin/mihomo]
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QtEndian>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "bench/goal_line.h"
#include "bench/scratch_folder.h"
#include "core/base/shared_result.h"
#include "features/nodes/services/node_connectivity_tester.h"

namespace {

// A short run: 60 nodes, the slow ones in the second batch, answering after 1 s.
const int kNodes = zelk::bench::sized(1000, 60);
const int kSlowFirst = zelk::bench::sized(300, 10);  // nodes 300..309, all in the seventh batch
constexpr int kSlow = 10;
const int kSlowDelayMs = zelk::bench::sized(5000, 1000);
constexpr int kDead = 20;  // every 50th node from 25 on

bool isSlow(int i) { return i >= kSlowFirst && i < kSlowFirst + kSlow; }
bool isDead(int i) { return i % 50 == 25 && i / 50 < kDead; }

// A SOCKS5 upstream (no authentication) that resolves "probe.test" to
// 127.0.0.1, optionally holds each reply back, and counts the connections it
// holds at once.
class Upstream : public QTcpServer {
 public:
  explicit Upstream(int replyDelayMs, int* open, int* mostOpen)
      : m_delayMs(replyDelayMs), m_open(open), m_mostOpen(mostOpen) {
    listen(QHostAddress::LocalHost, 0);
    connect(this, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* s = nextPendingConnection()) serve(s);
    });
  }

 private:
  void serve(QTcpSocket* client) {
    *m_mostOpen = std::max(*m_mostOpen, ++*m_open);
    auto buffer = std::make_shared<QByteArray>();
    auto stage = std::make_shared<int>(0);
    auto* target = new QTcpSocket(client);
    connect(client, &QTcpSocket::disconnected, this, [this, client] {
      --*m_open;
      client->deleteLater();
    });
    connect(target, &QTcpSocket::readyRead, client, [client, target] { client->write(target->readAll()); });
    connect(target, &QTcpSocket::disconnected, client, [client] { client->disconnectFromHost(); });
    connect(client, &QTcpSocket::readyRead, client, [this, client, target, buffer, stage] {
      buffer->append(client->readAll());
      if (*stage == 2) {
        target->write(*buffer);
        buffer->clear();
        return;
      }
      if (*stage == 0) {
        if (buffer->size() < 2 || buffer->size() < 2 + static_cast<unsigned char>(buffer->at(1))) return;
        buffer->remove(0, 2 + static_cast<unsigned char>(buffer->at(1)));
        client->write(QByteArray("\x05\x00", 2));
        *stage = 1;
      }
      if (*stage == 1 && buffer->size() >= 5) {
        const auto kind = static_cast<unsigned char>(buffer->at(3));
        QString host;
        qsizetype end = 0;
        if (kind == 1 && buffer->size() >= 10) {
          host = QHostAddress(qFromBigEndian<quint32>(buffer->constData() + 4)).toString();
          end = 8;
        } else if (kind == 3 && buffer->size() >= 5 + static_cast<unsigned char>(buffer->at(4)) + 2) {
          host = QString::fromLatin1(buffer->mid(5, static_cast<unsigned char>(buffer->at(4))));
          end = 5 + static_cast<unsigned char>(buffer->at(4));
        } else {
          return;
        }
        const quint16 port = qFromBigEndian<quint16>(buffer->constData() + end);
        buffer->remove(0, end + 2);
        *stage = 2;
        if (host == QLatin1String("probe.test")) host = QStringLiteral("127.0.0.1");
        QTimer::singleShot(m_delayMs, target, [client, target, host, port, buffer] {
          target->connectToHost(host, port);
          QObject::connect(target, &QTcpSocket::connected, client, [client, target, buffer] {
            client->write(QByteArray("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x00", 10));
            if (!buffer->isEmpty()) target->write(*buffer);
            buffer->clear();
          });
        });
      }
    });
  }

  int m_delayMs;
  int* m_open;
  int* m_mostOpen;
};

// Answers every request with 204 and closes.
class Target204 : public QTcpServer {
 public:
  Target204() {
    listen(QHostAddress::LocalHost, 0);
    connect(this, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* s = nextPendingConnection()) {
        connect(s, &QTcpSocket::readyRead, s, [s] {
          if (!s->readAll().isEmpty()) {
            s->write("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
            s->disconnectFromHost();
          }
        });
        connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
      }
    });
  }
};

int probeCoresAlive() {
  int alive = 0;
  const QByteArray marker = (QDir::tempPath() + QStringLiteral("/zelk-node-probe-")).toUtf8();
  for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    if (!pid.at(0).isDigit()) continue;
    QFile cmdline(QStringLiteral("/proc/") + pid + QStringLiteral("/cmdline"));
    if (cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().contains(marker)) ++alive;
  }
  return alive;
}

void goal(const char* what, double figure, const char* unit, const char* op, double value, bool met) {
  std::printf("goal %s: %g %s (goal %s %g) %s\n", what, figure, unit, op, value, zelk::bench::verdict(met));
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QString core = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(ZELK_BIN_DIR "/mihomo");
  zelk::bench::ScratchFolder work;
  const QString startLog = work.filePath(QStringLiteral("starts.log"));
  qputenv("ZELK_STANDIN_FAULTS", ("start-log=" + startLog).toUtf8());

  int open = 0;
  int mostOpen = 0;
  Upstream fast(0, &open, &mostOpen);
  Upstream slow(kSlowDelayMs, &open, &mostOpen);
  Target204 target;
  QTcpServer closed;
  closed.listen(QHostAddress::LocalHost, 0);
  const quint16 deadPort = closed.serverPort();
  closed.close();

  QList<zelk::Node> nodes;
  for (int i = 0; i < kNodes; ++i) {
    zelk::Node node;
    node.id = i + 1;
    node.name = QStringLiteral("bench %1").arg(i);
    node.server = QStringLiteral("127.0.0.1");
    node.port = isDead(i) ? deadPort : isSlow(i) ? slow.serverPort() : fast.serverPort();
    node.protocol = zelk::NodeProtocol::socks5;
    node.link = QStringLiteral("socks5://127.0.0.1:%1#n%2").arg(node.port).arg(i);
    nodes << node;
  }

  int mostCores = 0;
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&] { mostCores = std::max(mostCores, probeCoresAlive()); });
  watch.start(10);

  zelk::NodeConnectivityTester tester(core,
                                      QStringLiteral("http://probe.test:%1/204").arg(target.serverPort()));
  QElapsedTimer elapsed;
  elapsed.start();
  auto run = zelk::SharedResult<zelk::NodeLatencies>::run(tester.test(nodes));
  run.onDone([&app] { app.quit(); });
  if (!run.isDone()) app.exec();
  const double seconds = elapsed.elapsed() / 1000.0;
  watch.stop();
  if (run.isFailed()) {
    std::printf("the test failed\n");
    return 1;
  }
  const zelk::NodeLatencies& result = run.get();

  int liveZero = 0;
  int deadNonZero = 0;
  int slowInRange = 0;
  int slowMin = 1 << 30;
  int slowMax = 0;
  for (int i = 0; i < kNodes; ++i) {
    const int ms = result.count(i + 1) ? result.at(i + 1) : -1;
    if (isDead(i)) {
      deadNonZero += ms != 0;
    } else {
      liveZero += ms <= 0;
    }
    if (isSlow(i)) {
      slowMin = std::min(slowMin, ms);
      slowMax = std::max(slowMax, ms);
      slowInRange += ms >= kSlowDelayMs && ms < kSlowDelayMs + 1500;
    }
  }
  QFile log(startLog);
  log.open(QIODevice::ReadOnly);
  const int starts = static_cast<int>(log.readAll().count('\n'));

  std::printf("nodes              : %d (%d slow, %d dead)\n", kNodes, kSlow, kDead);
  std::printf("total time         : %.2f s\n", seconds);
  std::printf("core starts        : %d\n", starts);
  std::printf("most in flight     : %d delay requests at the upstreams\n", mostOpen);
  std::printf("most cores alive   : %d\n", mostCores);
  std::printf("slow nodes         : %d..%d ms\n", slowMin, slowMax);
  std::printf("live nodes at 0    : %d\n", liveZero);
  goal("total time", seconds, "s", "<", 60, seconds < 60);
  goal("probe cores alive at once", mostCores, "cores", "<=", 1, mostCores <= 1);
  goal("delay requests in flight", mostOpen, "requests", "<=", 10, mostOpen <= 10);
  goal("live nodes reported 0", liveZero, "nodes", "=", 0, liveZero == 0);
  goal("slow nodes measured near 5000 ms", slowInRange, "nodes", "=", kSlow, slowInRange == kSlow);
  goal("dead nodes not reported 0", deadNonZero, "nodes", "=", 0, deadNonZero == 0);
  return 0;
}
