#include <gtest/gtest.h>

#include <QPointer>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTimer>
#include <QUrlQuery>

#include "core/base/fake_clock.h"
#include "features/connect/services/speed_test_service.h"
#include "tests/support/forward_proxy.h"
#include "tests/support/free_port.h"
#include "tests/support/task_runner.h"
#include "tests/tools/core/test_pki.h"

namespace zelk {
namespace {

// A speed-test origin on 127.0.0.1 that serves both services' paths. Its
// download answer can be switched to the faults the test needs.
class SpeedOrigin : public QTcpServer {
 public:
  enum class Mode { normal, html, json, forbidden, hang, drip, closeMidBody, gzip, latencyForbidden };
  struct Seen {
    QByteArray method;
    QString path;
    QUrlQuery query;
    QMap<QByteArray, QByteArray> headers;
    QByteArray body;
  };

  // With a PKI it speaks TLS as "speed.test".
  explicit SpeedOrigin(const test::TestPki* pki = nullptr) : m_pki(pki) {
    listen(QHostAddress::LocalHost, 0);
  }
  QUrl origin() const {
    return QUrl(m_pki ? QStringLiteral("https://speed.test:%1").arg(serverPort())
                      : QStringLiteral("http://127.0.0.1:%1").arg(serverPort()));
  }
  Mode mode = Mode::normal;
  QList<Seen> seen;
  // In drip mode: one more piece of every open download body.
  void drip() {
    for (const QPointer<QTcpSocket>& socket : m_drips) {
      if (socket) socket->write(QByteArray(1000, 'd'));
    }
  }

 protected:
  void incomingConnection(qintptr fd) override {
    QTcpSocket* socket = nullptr;
    if (m_pki) {
      auto* tls = new QSslSocket(this);
      tls->setSocketDescriptor(fd);
      tls->setLocalCertificate(m_pki->serverCert);
      tls->setPrivateKey(m_pki->serverKey);
      tls->startServerEncryption();
      socket = tls;
    } else {
      socket = new QTcpSocket(this);
      socket->setSocketDescriptor(fd);
    }
    auto buffer = std::make_shared<QByteArray>();
    connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
      *buffer += socket->readAll();
      const qsizetype end = buffer->indexOf("\r\n\r\n");
      if (end < 0) return;
      Seen s;
      const QList<QByteArray> lines = buffer->left(end).split('\n');
      const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
      s.method = first.value(0);
      const QUrl target(QString::fromLatin1(first.value(1)));
      s.path = target.path();
      s.query = QUrlQuery(target.query());
      for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon > 0)
          s.headers[lines[i].left(colon).trimmed().toLower()] = lines[i].mid(colon + 1).trimmed();
      }
      const qsizetype length = s.headers.value("content-length", "0").toLongLong();
      if (buffer->size() < end + 4 + length) return;
      s.body = buffer->mid(end + 4, length);
      buffer->clear();
      seen.append(s);
      answer(socket, s);
    });
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
  }

 private:
  static QByteArray head(int status, const QByteArray& type, qint64 length, const QByteArray& extra = {}) {
    return "HTTP/1.1 " + QByteArray::number(status) + " X\r\nContent-Type: " + type +
           "\r\nContent-Length: " + QByteArray::number(length) + "\r\n" + extra + "Connection: close\r\n\r\n";
  }

  void answer(QTcpSocket* socket, const Seen& s) {
    const bool download = s.path == QLatin1String("/backend/garbage.php") ||
                          (s.path == QLatin1String("/__down") && s.query.queryItemValue("bytes") != "0");
    const bool latency = !download && s.method == "GET";
    if (latency && mode == Mode::latencyForbidden) return send(socket, head(403, "text/plain", 0));
    if (latency && mode == Mode::hang) return;
    if (!download) return send(socket, head(200, "text/plain", 0));
    switch (mode) {
      case Mode::html:
        return send(socket, head(200, "text/html; charset=utf-8", 6) + "<html>");
      case Mode::json:
        return send(socket, head(200, "application/json", 2) + "{}");
      case Mode::forbidden:
        return send(socket, head(403, "text/plain", 0));
      case Mode::closeMidBody:
        socket->write(head(200, "application/octet-stream", 1'000'000) + QByteArray(1000, 'x'));
        socket->flush();
        QTimer::singleShot(50, socket, [socket] { socket->abort(); });
        return;
      case Mode::drip:
        socket->write(head(200, "application/octet-stream", 100'000'000));
        m_drips << socket;
        return;
      case Mode::gzip:
        return send(socket, head(200, "application/octet-stream", 4096, "Content-Encoding: gzip\r\n") +
                                QByteArray(4096, 'z'));
      default:
        break;
    }
    const qint64 size = s.path == QLatin1String("/__down")
                            ? s.query.queryItemValue("bytes").toLongLong()
                            : s.query.queryItemValue("ckSize").toLongLong() * 1048576;
    send(socket, head(200, "application/octet-stream", size) + QByteArray(size, 'b'));
  }

  static void send(QTcpSocket* socket, const QByteArray& bytes) {
    socket->write(bytes);
    socket->disconnectFromHost();
  }

  const test::TestPki* m_pki;
  QList<QPointer<QTcpSocket>> m_drips;
};

// The core's speed-test listener serves only the program: the run's loopback
// password signs in.
constexpr char kSpeedTestPassword[] = "loopback-secret";

class SpeedTestServiceTest : public ::testing::Test {
 protected:
  SpeedTestServiceTest() { listener.requireCredentials(QByteArray("zelk:") + kSpeedTestPassword); }

  std::vector<SpeedTestEndpoint> endpoints() {
    return SpeedTestService::endpoints({first.origin(), second.origin()});
  }
  SharedResult<SpeedTestResult> run(int port, SpeedTestService::Limits limits = {},
                                    Clock& clock = Clock::system()) {
    auto service = std::make_shared<SpeedTestService>(port, QString::fromLatin1(kSpeedTestPassword),
                                                      endpoints(), clock, limits);
    return SharedResult<SpeedTestResult>::run(
        [](std::shared_ptr<SpeedTestService> s,
           QList<SpeedTestProgress>* out) -> QCoro::Task<SpeedTestResult> {
          QCoro::Task<SpeedTestResult> task = s->run([out](const SpeedTestProgress& p) { out->append(p); });
          SpeedTestResult r = co_await task;
          co_return r;
        }(service, &progress));
  }
  static QString failureText(const SharedResult<SpeedTestResult>& result) {
    try {
      result.get();
    } catch (const SpeedTestFailedException& e) {
      return QString::fromStdString(e.what());
    } catch (const std::exception& e) {
      return QStringLiteral("other: ") + QString::fromStdString(e.what());
    }
    return QStringLiteral("succeeded");
  }

  SpeedOrigin first, second;
  test::ForwardProxy listener{"speed"};
  QList<SpeedTestProgress> progress;
};

TEST_F(SpeedTestServiceTest, MeasuresThroughTheListenerWithFreshUncompressedRequests) {
  auto result = run(listener.port());
  ASSERT_TRUE(test::settle(result, 30000));
  ASSERT_FALSE(result.isFailed()) << failureText(result).toStdString();
  EXPECT_GT(result.get().downloadMbps, 0);
  EXPECT_GT(result.get().uploadMbps, 0);
  EXPECT_GE(result.get().latencyMs, 0);
  EXPECT_TRUE(second.seen.isEmpty()) << "the first complete measurement ends the run";

  ASSERT_EQ(first.seen.size(), 3);
  const auto& latency = first.seen[0];
  EXPECT_EQ(latency.path, "/__down");
  EXPECT_EQ(latency.query.queryItems().size(), 2);
  EXPECT_EQ(latency.query.queryItems()[0], qMakePair(QStringLiteral("bytes"), QStringLiteral("0")));
  EXPECT_EQ(latency.query.queryItems()[1].first, "zelk_test");
  EXPECT_EQ(first.seen[1].query.queryItemValue("bytes"), "6000000");
  EXPECT_EQ(first.seen[1].query.queryItems().last().first, "zelk_test");
  const auto& upload = first.seen[2];
  EXPECT_EQ(upload.method, "POST");
  EXPECT_EQ(upload.path, "/__up");
  EXPECT_EQ(upload.headers.value("content-type"), "application/octet-stream");
  EXPECT_EQ(upload.body.size(), SpeedTestService::uploadSize(result.get().downloadMbps));
  EXPECT_EQ(upload.body, SpeedTestService::uploadPayload(upload.body.size()));
  for (const auto& s : first.seen) {
    EXPECT_FALSE(s.query.queryItemValue("zelk_test").isEmpty());
    EXPECT_EQ(s.headers.value("cache-control"), "no-store");
    EXPECT_EQ(s.headers.value("accept-encoding"), "identity");
    EXPECT_EQ(s.headers.value("user-agent"), "Zelk-SpeedTest/1.0");
    EXPECT_EQ(s.headers.value("x-listener"), "speed") << "through the core's listener";
  }
  ASSERT_GE(progress.size(), 4);
  EXPECT_EQ(progress.first(), SpeedTestProgress::starting());
  EXPECT_EQ(progress[1], (SpeedTestProgress{SpeedTestPhase::download, 0, 0}));
  EXPECT_EQ(progress.last(),
            (SpeedTestProgress{SpeedTestPhase::done, result.get().downloadMbps, result.get().uploadMbps}));
  for (qsizetype i = 1; i < progress.size(); ++i) EXPECT_LE(progress[i - 1].phase, progress[i].phase);
}

TEST_F(SpeedTestServiceTest, AFailedEndpointIsRecordedAndTheNextIsTried) {
  struct Case {
    const char* name;
    SpeedOrigin::Mode mode;
    const char* failure;
  } cases[] = {
      {"an HTML page", SpeedOrigin::Mode::html, "Cloudflare/download: Unexpected speed test response"},
      {"a JSON answer", SpeedOrigin::Mode::json, "Cloudflare/download: Unexpected speed test response"},
      {"403", SpeedOrigin::Mode::forbidden, "Cloudflare/download: HTTP 403"},
      {"403 on latency", SpeedOrigin::Mode::latencyForbidden, "Cloudflare/latency: HTTP 403"},
      {"a hang", SpeedOrigin::Mode::hang, "Cloudflare/latency: Timed out"},
      {"closed mid-body", SpeedOrigin::Mode::closeMidBody, "Cloudflare/download: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    first.mode = c.mode;
    first.seen.clear();
    second.seen.clear();
    // The second endpoint fails too, at once, so the joined text shows both.
    second.mode = SpeedOrigin::Mode::latencyForbidden;
    auto result = run(listener.port(), {.step = Millis(1500), .downloadWindow = Millis(1000)});
    ASSERT_TRUE(test::settle(result, 20000));
    const QString text = failureText(result);
    EXPECT_TRUE(text.startsWith(QString::fromLatin1(c.failure))) << text.toStdString();
    EXPECT_TRUE(text.endsWith(QStringLiteral("; LibreSpeed (Clouvider)/latency: HTTP 403")))
        << text.toStdString();
    ASSERT_EQ(second.seen.size(), 1) << "the run went on with the next endpoint";
  }
}

TEST_F(SpeedTestServiceTest, TheSecondServiceAsksInItsUnits) {
  first.mode = SpeedOrigin::Mode::html;
  auto result = run(listener.port());
  ASSERT_TRUE(test::settle(result, 30000));
  ASSERT_FALSE(result.isFailed()) << failureText(result).toStdString();
  ASSERT_EQ(second.seen.size(), 3);
  EXPECT_EQ(second.seen[0].path, "/backend/empty.php");
  EXPECT_EQ(second.seen[1].path, "/backend/garbage.php");
  EXPECT_EQ(second.seen[1].query.queryItems()[0], qMakePair(QStringLiteral("ckSize"), QStringLiteral("6")));
  EXPECT_EQ(second.seen[2].method, "POST");
  EXPECT_EQ(second.seen[2].path, "/backend/empty.php");
}

TEST_F(SpeedTestServiceTest, ACompressedAnswerIsCountedAsReceived) {
  first.mode = SpeedOrigin::Mode::gzip;
  auto result = run(listener.port());
  ASSERT_TRUE(test::settle(result, 30000));
  EXPECT_FALSE(result.isFailed()) << failureText(result).toStdString();
}

// The body is read for the window on the clock, not to its end: a body that
// keeps coming is cut when the window ends, with a progress report at every
// step of it.
TEST_F(SpeedTestServiceTest, ADripIsCutAtTheWindow) {
  first.mode = SpeedOrigin::Mode::drip;
  FakeClock clock;
  const auto downloadReports = [this] {
    int count = 0;
    for (const auto& p : progress) count += p.phase == SpeedTestPhase::download && p.downloadMbps > 0;
    return count;
  };
  auto result = run(listener.port(), {.downloadWindow = Millis(1200), .progressEvery = Millis(200)}, clock);
  // The body's wait is armed for the whole window once the head is in.
  ASSERT_TRUE(test::waitUntil([&] { return clock.nextDueIn() == Millis(1200); }))
      << failureText(result).toStdString();
  for (int step = 1; step <= 5; ++step) {
    clock.advance(Millis(200));
    first.drip();
    ASSERT_TRUE(test::waitUntil([&] { return downloadReports() == step; })) << "step " << step;
  }
  test::drainEvents();
  EXPECT_FALSE(result.isDone()) << "cut before the window ended";
  clock.advance(Millis(200));
  ASSERT_TRUE(test::settle(result, 20000));
  ASSERT_FALSE(result.isFailed()) << failureText(result).toStdString();
  EXPECT_GT(result.get().downloadMbps, 0);
  EXPECT_EQ(downloadReports(), 5);
}

TEST_F(SpeedTestServiceTest, AClosedListenerEndsTheRunAtOnce) {
  auto result = run(test::freePort());
  ASSERT_TRUE(test::settle(result, 20000));
  EXPECT_THROW(result.get(), SpeedTestProxyUnavailableException);
  EXPECT_TRUE(first.seen.isEmpty());
  EXPECT_TRUE(second.seen.isEmpty());
}

TEST_F(SpeedTestServiceTest, AnEndpointWithoutAHostFailsAtOnce) {
  SpeedTestService service(listener.port(), QString::fromLatin1(kSpeedTestPassword),
                           SpeedTestService::endpoints({}), Clock::system());
  auto result = SharedResult<SpeedTestResult>::run(service.run({}));
  ASSERT_TRUE(test::settle(result, 5000));
  EXPECT_EQ(failureText(result),
            "Cloudflare/latency: not configured; LibreSpeed (Clouvider)/latency: not configured");
  EXPECT_TRUE(listener.targets().isEmpty()) << "nothing is sent";
}

TEST(SpeedTestTlsTest, MeasuresAnHttpsOriginThroughATunnel) {
  const test::TestPki pki = test::makeTestPki(QStringLiteral("speed.test"));
  // The test CA is trusted in this test's process only.
  QSslConfiguration config = QSslConfiguration::defaultConfiguration();
  config.addCaCertificates(QSslCertificate::fromData(pki.caPem));
  QSslConfiguration::setDefaultConfiguration(config);
  SpeedOrigin origin(&pki);
  test::ForwardProxy listener("speed");
  listener.mapHost(QStringLiteral("speed.test"), QStringLiteral("127.0.0.1"));
  listener.requireCredentials(QByteArray("zelk:") + kSpeedTestPassword);
  SpeedTestService service(listener.port(), QString::fromLatin1(kSpeedTestPassword),
                           SpeedTestService::endpoints({origin.origin(), {}}), Clock::system());
  auto result = SharedResult<SpeedTestResult>::run(service.run({}));
  ASSERT_TRUE(test::settle(result, 30000));
  ASSERT_FALSE(result.isFailed());
  EXPECT_GT(result.get().downloadMbps, 0);
  ASSERT_EQ(origin.seen.size(), 3);
  EXPECT_EQ(origin.seen[1].query.queryItemValue("bytes"), "6000000");
  EXPECT_EQ(listener.targets().value(0), QStringLiteral("speed.test:%1").arg(origin.serverPort()));
}

TEST(SpeedTestSizesTest, UploadSizeAndPayload) {
  struct Case {
    double mbps;
    std::int64_t bytes;
  } cases[] = {{0.01, 4096}, {10, 1'500'000}, {4, 1'000'000}, {0, 4096}, {0.1, 25'000}, {1e300, 1'500'000}};
  for (const Case& c : cases) EXPECT_EQ(SpeedTestService::uploadSize(c.mbps), c.bytes) << c.mbps;
  const QByteArray payload = SpeedTestService::uploadPayload(600);
  EXPECT_EQ(static_cast<unsigned char>(payload[0]), 0);
  EXPECT_EQ(static_cast<unsigned char>(payload[250]), 250);
  EXPECT_EQ(static_cast<unsigned char>(payload[251]), 0);
  EXPECT_EQ(static_cast<unsigned char>(payload[503]), 1);
}

TEST(SpeedTestFailureTest, Texts) {
  const SpeedTestFailure one{"Cloudflare", SpeedTestPhase::download,
                             std::make_exception_ptr(SpeedTestError("Unexpected speed test response"))};
  const SpeedTestFailure two{"LibreSpeed (Clouvider)", SpeedTestPhase::latency,
                             std::make_exception_ptr(SpeedTestError("HTTP 403"))};
  EXPECT_EQ(QString::fromStdString(SpeedTestFailedException({one, two}).what()),
            "Cloudflare/download: Unexpected speed test response; LibreSpeed (Clouvider)/latency: HTTP 403");
}

}  // namespace
}  // namespace zelk
