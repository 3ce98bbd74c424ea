#include "bench/connections/fake_controller.h"

#include <QTcpSocket>

namespace zelk::bench {

using Json = nlohmann::ordered_json;

ChurningConnections::ChurningConnections(int count, double churn, bool newExecutables)
    : m_churn(churn), m_newExecutables(newExecutables) {
  for (int i = 0; i < count; ++i) m_entries.push_back(make());
}

ChurningConnections::Entry ChurningConnections::make() {
  Entry entry;
  entry.serial = ++m_serial;
  entry.id = "c" + std::to_string(entry.serial) + "-0f8e6d1c-5b4a-4392-8170-" +
             std::to_string(1000000 + entry.serial);
  return entry;
}

std::string ChurningConnections::executable(int serial) const {
  const int app = m_newExecutables ? serial : serial % 40;
  return "/opt/apps/app" + std::to_string(app) + "/bin/app" + std::to_string(app);
}

Json ChurningConnections::answer(double seconds) {
  m_owed += seconds * m_churn * double(m_entries.size());
  for (; m_owed >= 1.0; m_owed -= 1.0) {
    m_entries[m_next] = make();
    m_next = (m_next + 1) % m_entries.size();
  }
  Json list = Json::array();
  std::int64_t upTotal = 0;
  std::int64_t downTotal = 0;
  for (Entry& e : m_entries) {
    e.up += 1000 + e.serial % 5000;
    e.down += 20000 + (e.serial * 7919) % 400000;
    upTotal += e.up;
    downTotal += e.down;
    const std::string path = executable(e.serial);
    const char* outbound = e.serial % 10 == 0 ? "DIRECT" : e.serial % 23 == 0 ? "REJECT" : "Tokyo 01";
    list.push_back({{"id", e.id},
                    {"metadata",
                     {{"network", e.serial % 7 == 0 ? "udp" : "tcp"},
                      {"type", "HTTPS"},
                      {"sourceIP", "127.0.0.1"},
                      {"sourcePort", std::to_string(30000 + e.serial % 30000)},
                      {"destinationIP", "203.0.113." + std::to_string(e.serial % 250)},
                      {"destinationPort", "443"},
                      {"host", "host" + std::to_string(e.serial % 900) + ".example.com"},
                      {"process", path.substr(path.rfind('/') + 1)},
                      {"processPath", path}}},
                    {"upload", e.up},
                    {"download", e.down},
                    {"start", "2026-12-14T10:00:00.000000000Z"},
                    {"chains", Json::array({outbound})},
                    {"rule", "DomainSuffix"},
                    {"rulePayload", "example.com"}});
  }
  return Json{{"downloadTotal", downTotal}, {"uploadTotal", upTotal}, {"connections", std::move(list)}};
}

FakeController::FakeController(int count, double churn, QObject* parent)
    : QObject(parent), m_server(this), m_connections(count, churn) {
  m_since.start();
  connect(&m_server, &QTcpServer::newConnection, this, [this] {
    while (QTcpSocket* socket = m_server.nextPendingConnection()) {
      connect(socket, &QTcpSocket::readyRead, this, [this, socket] { serve(socket); });
      connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }
  });
}

int FakeController::listen() {
  return m_server.listen(QHostAddress::LocalHost, 0) ? m_server.serverPort() : 0;
}

void FakeController::serve(QTcpSocket* socket) {
  QByteArray request = socket->property("request").toByteArray() + socket->readAll();
  const int end = request.indexOf("\r\n\r\n");
  if (end < 0) {
    socket->setProperty("request", request);
    return;
  }
  socket->setProperty("request", request.mid(end + 4));
  std::string body = "{}";
  if (request.startsWith("GET /connections"))
    body = m_connections.answer(double(m_since.restart()) / 1000.0).dump();
  QByteArray reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                     QByteArray::number(qsizetype(body.size())) + "\r\n\r\n";
  reply.append(body.data(), qsizetype(body.size()));
  socket->write(reply);
}

}  // namespace zelk::bench
