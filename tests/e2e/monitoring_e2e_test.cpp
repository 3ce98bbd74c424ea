// The live connections and traffic pages of the real program, read as a
// screen reader reads them, while a stand-in controller on 127.0.0.1 answers
// for the core: the connection it lists shows as a row, and the usage its
// per-outbound counters report is recorded and shown on the traffic page.
// Then our core program without its per-outbound counters, as a stock core
// runs: the usage comes from its connections and is marked as estimated.
#include <algorithm>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/storage/box_frame.h"
#include "tests/e2e/box_seed.h"
#include "tests/e2e/probe_origin.h"
#include "tests/e2e/ui_driver.h"
#include "tests/e2e/upstream_node.h"
#include "tests/e2e/zelk_program.h"
#include "tests/support/free_port.h"
#include "tests/tools/core/test_peers.h"

namespace zelk::e2e {
namespace {

using Json = nlohmann::ordered_json;

// Answers GET /connections with one proxied connection and the per-outbound
// block; every other request gets an empty object. It takes no notice of the
// secret, which the program makes afresh each run.
class StandInController {
 public:
  StandInController() {
    m_server.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
      while (QTcpSocket* socket = m_server.nextPendingConnection()) {
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { serve(socket); });
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
      }
    });
  }
  int port() const { return m_server.serverPort(); }
  int connectionRequests() const { return m_requests; }

 private:
  void serve(QTcpSocket* socket) {
    QByteArray request = socket->property("pending").toByteArray() + socket->readAll();
    const int end = request.indexOf("\r\n\r\n");
    if (end < 0) {
      socket->setProperty("pending", request);
      return;
    }
    socket->setProperty("pending", request.mid(end + 4));
    Json body = Json::object();
    if (request.startsWith("GET /connections")) {
      ++m_requests;
      body = {{"downloadTotal", 1536},
              {"uploadTotal", 512},
              {"connections",
               {{{"id", "e2e-1"},
                 {"metadata",
                  {{"network", "tcp"},
                   {"host", "probe.test"},
                   {"destinationIP", "203.0.113.9"},
                   {"destinationPort", "443"},
                   {"process", "curl"},
                   {"processPath", "/usr/bin/curl"}}},
                 {"upload", 512},
                 {"download", 1536},
                 {"start", "2026-12-14T10:00:00Z"},
                 {"chains", {"Tokyo 01", "Proxy"}},
                 {"rule", "Match"},
                 {"rulePayload", ""}}}},
              {"zelkTraffic",
               {{"version", 1},
                {"session", "e2e"},
                {"outbounds", {{"Tokyo 01", {{"upload", 512}, {"download", 1536}}}}}}}};
    }
    const std::string text = body.dump();
    QByteArray reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                       QByteArray::number(qsizetype(text.size())) + "\r\n\r\n";
    reply.append(text.data(), qsizetype(text.size()));
    socket->write(reply);
  }

  QTcpServer m_server;
  int m_requests = 0;
};

// A settings box whose controller port is the stand-in's.
bool writeSettings(int apiPort) {
  QDir().mkpath(QFileInfo(ZelkProgram::settingsBoxFile()).path());
  std::string frames;
  const BoxValue port(apiPort);
  BoxFrame::append(frames, "mihomo_api_port", &port);
  QFile file(ZelkProgram::settingsBoxFile());
  return file.open(QIODevice::WriteOnly) &&
         file.write(frames.data(), qint64(frames.size())) == qint64(frames.size());
}

TEST(ZelkMonitoring, TheCoresConnectionAndItsUsageShowOnTheirPages) {
  StandInController controller;
  ASSERT_GT(controller.port(), 0);
  ASSERT_TRUE(writeSettings(controller.port()));
  UiDriver ui;
  ASSERT_TRUE(ui.ready()) << ui.failure().toStdString();
  ZelkProgram zelk;
  zelk.start({}, ui.programEnvironment());
  ASSERT_TRUE(zelk.waitUntilListening()) << zelk.errors().toStdString();
  ASSERT_TRUE(ui.attach(zelk.running())) << ui.failure().toStdString() << zelk.errors().toStdString();

  const auto connections =
      ui.waitFor({.name = QStringLiteral("Connections"), .role = QStringLiteral("push button")});
  ASSERT_TRUE(connections) << ui.failure().toStdString();
  ASSERT_TRUE(ui.activate(*connections));
  // The row of the core's connection: its target, outbound and program.
  for (const char* cell : {"probe.test:443", "Tokyo 01", "curl", "203.0.113.9:443"}) {
    EXPECT_TRUE(ui.waitFor({.name = QString::fromLatin1(cell)}))
        << cell << ": " << ui.failure().toStdString();
  }

  const auto traffic = ui.waitFor({.name = QStringLiteral("Traffic"), .role = QStringLiteral("push button")});
  ASSERT_TRUE(traffic) << ui.failure().toStdString();
  ASSERT_TRUE(ui.activate(*traffic));
  // The recorder took the counters as today's proxied usage through the node.
  EXPECT_TRUE(ui.waitFor({.name = QStringLiteral("1.5 KB"), .role = QStringLiteral("label")}, 30000))
      << ui.failure().toStdString();
  EXPECT_TRUE(ui.waitFor({.name = QStringLiteral("512 B"), .role = QStringLiteral("label")}))
      << ui.failure().toStdString();
  EXPECT_GT(controller.connectionRequests(), 1);

  EXPECT_EQ(zelk.send("shutdownForUpdate"), 1);
  ASSERT_TRUE(zelk.running().waitForFinished(30000)) << zelk.log().toStdString();
  EXPECT_EQ(zelk.running().exitCode(), 0) << zelk.errors().toStdString();
}

// Sends `size` bytes to every connection at once and keeps it open, so that
// the core lists it at the recorder's next reading.
class HeldDownload : public QTcpServer {
 public:
  explicit HeldDownload(qsizetype size) : m_size(size) { listen(QHostAddress::LocalHost, 0); }

 protected:
  void incomingConnection(qintptr fd) override {
    auto* socket = new QTcpSocket(this);
    socket->setSocketDescriptor(fd);
    socket->write(QByteArray(m_size, 'z'));
  }

 private:
  qsizetype m_size;
};

TEST(ZelkMonitoring, WithoutTheCoresCountersTheUsageOfItsConnectionsShowsAsEstimated) {
  test::UpstreamProxy upstream(test::UpstreamProxy::Kind::Socks5);
  LocalProbeOrigin probe(upstream);
  ASSERT_TRUE(probe.ready());
  const Node node = upstreamNode(upstream.listenPort());
  ASSERT_NO_FATAL_FAILURE(seedBox(QStringLiteral("nodes_cache"),
                                  {{"nodes", BoxValue(BoxList{BoxValue::fromJson(node.toJson())})}}));
  const int mixedPort = test::freePort();
  ASSERT_NO_FATAL_FAILURE(
      seedBox(QStringLiteral("settings"), {{"last_node_id", BoxValue(std::int64_t(1))},
                                           {"system_proxy_enabled", BoxValue(false)},
                                           {"auto_connect_on_start", BoxValue(true)},
                                           {"mihomo_mixed_port", BoxValue(std::int64_t(mixedPort))}}));
  UiDriver ui;
  ASSERT_TRUE(ui.ready()) << ui.failure().toStdString();
  QMap<QString, QString> environment = ui.programEnvironment();
  environment.insert(QStringLiteral("TARNO_MIHOMO_PATH"), QStringLiteral(ZELK_TEST_CORE));
  environment.insert(QStringLiteral("ZELK_STANDIN_CA"), probe.caFile());
  environment.insert(QStringLiteral("ZELK_STANDIN_FAULTS"), QStringLiteral("no-zelk-traffic"));
  ZelkProgram zelk;
  zelk.start({}, environment);
  ASSERT_TRUE(zelk.waitUntilListening()) << zelk.errors().toStdString();
  ASSERT_TRUE(ui.attach(zelk.running())) << ui.failure().toStdString() << zelk.errors().toStdString();
  ASSERT_TRUE(zelk.waitForLog(QStringLiteral("connecting -> connected"), 60000))
      << zelk.log().toStdString() << zelk.errors().toStdString();

  // 40 KiB through the node on a connection that stays open.
  constexpr qsizetype kDownload = 40 * 1024;
  HeldDownload origin(kDownload);
  QTcpSocket client;
  client.connectToHost(QHostAddress::LocalHost, quint16(mixedPort));
  ASSERT_TRUE(pollUntil([&] { return client.state() == QAbstractSocket::ConnectedState; }));
  const QByteArray target = QByteArray(test::kProbeHost) + ':' + QByteArray::number(origin.serverPort());
  client.write("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
  QByteArray received;
  ASSERT_TRUE(pollUntil(
      [&] {
        received += client.readAll();
        const qsizetype head = received.indexOf("\r\n\r\n");
        return head >= 0 && received.size() - head - 4 >= kDownload;
      },
      30000))
      << received.left(200).toStdString();
  EXPECT_TRUE(upstream.requestedTargets().contains(QString::fromLatin1(target)));

  const auto traffic = ui.waitFor({.name = QStringLiteral("Traffic"), .role = QStringLiteral("push button")});
  ASSERT_TRUE(traffic) << ui.failure().toStdString();
  ASSERT_TRUE(ui.activate(*traffic));
  // Today's proxied download holds the connection's 40 KiB (the egress
  // probes may add a little), marked as estimated, and the page says why.
  const QRegularExpression estimated(QStringLiteral("^\u2248 (\\d+\\.\\d) KB$"));
  const auto shownDownload = [&] {
    double largest = 0;
    for (const ControlInfo& info : ui.tree()) {
      const QRegularExpressionMatch match = estimated.match(info.name);
      if (info.showing && match.hasMatch()) largest = std::max(largest, match.captured(1).toDouble());
    }
    return largest;
  };
  EXPECT_TRUE(pollUntil([&] { return shownDownload() >= 40.0; }, 30000)) << ui.dump().toStdString();
  EXPECT_TRUE(
      ui.waitFor({.name = QStringLiteral("\u2248 Estimated from the connections list: the core in use does "
                                         "not count traffic per outbound, so connections that open and "
                                         "close between two readings are missed.")}))
      << ui.failure().toStdString();
  client.close();

  EXPECT_EQ(zelk.send("shutdownForUpdate"), 1);
  ASSERT_TRUE(zelk.running().waitForFinished(30000)) << zelk.log().toStdString();
  EXPECT_EQ(zelk.running().exitCode(), 0) << zelk.errors().toStdString();
}

}  // namespace
}  // namespace zelk::e2e
