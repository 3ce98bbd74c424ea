// The live connections and traffic pages of the real program, read as a
// screen reader reads them, while a stand-in controller on 127.0.0.1 answers
// for the core: the connection it lists shows as a row, and the usage its
// per-outbound counters report is recorded and shown on the traffic page.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/storage/box_frame.h"
#include "tests/e2e/ui_driver.h"
#include "tests/e2e/zelk_program.h"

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

}  // namespace
}  // namespace zelk::e2e
