// The LAN listener of a built document, run by our core program inside a
// network namespace of the test's own: what a LAN client may reach through
// it, against the loopback mixed port of the same core.
#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include "config_fixtures.h"
#include "tests/support/free_port.h"
#include "tests/support/network_namespace.h"
#include "tests/support/test_env.h"

using namespace zelk;
using namespace zelk::test;

namespace {

constexpr int kLimitMs = 15000;

bool waitForLanCase(const std::function<bool()>& done, int timeoutMs = kLimitMs) {
  QDeadlineTimer deadline(timeoutMs);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  return true;
}

// Every address of the namespace, one port: answers each connection with 204.
class LanCaseOrigin : public QTcpServer {
 public:
  LanCaseOrigin() { listen(QHostAddress::Any, 0); }

 protected:
  void incomingConnection(qintptr fd) override {
    auto* socket = new QTcpSocket(this);
    socket->setSocketDescriptor(fd);
    connect(socket, &QTcpSocket::readyRead, socket, [socket] {
      socket->readAll();
      socket->write("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
      socket->disconnectFromHost();
    });
  }
};

// Whether a CONNECT through the proxy at proxyAddress:proxyPort reached the
// origin at host:port (its 204 came back through the tunnel).
bool reachedThrough(const QString& proxyAddress, quint16 proxyPort, const QString& host, quint16 port,
                    QByteArray* seen) {
  QTcpSocket s;
  s.connectToHost(QHostAddress(proxyAddress), proxyPort);
  if (!waitForLanCase([&] { return s.state() == QAbstractSocket::ConnectedState; })) {
    *seen = "no connection to the proxy";
    return false;
  }
  const QByteArray authority = host.toUtf8() + ':' + QByteArray::number(port);
  s.write("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
  QByteArray head;
  waitForLanCase([&] {
    head += s.readAll();
    return head.contains("\r\n\r\n") || s.state() != QAbstractSocket::ConnectedState;
  });
  *seen = head;
  if (!head.startsWith("HTTP/1.1 200")) return false;
  s.write("GET / HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
  QByteArray answer;
  waitForLanCase([&] {
    answer += s.readAll();
    return answer.contains("\r\n\r\n") || s.state() != QAbstractSocket::ConnectedState;
  });
  *seen = answer;
  return answer.startsWith("HTTP/1.1 204");
}

}  // namespace

// A LAN client gets nothing of this machine or of the networks behind it, by
// address or by name, while the loopback mixed port serves every one of them
// as before; a host out there stays reachable through both.
TEST(LanListenerCore, RefusesThisMachineAndWhatIsBehindItToLanClients) {
  if (!inside()) {
    runInsideNamespace();
    return;
  }
  const QString core = binDir() + QStringLiteral("/mihomo");
  if (!QFileInfo(core).isExecutable()) GTEST_SKIP() << "no core program at " << core.toStdString();
  // lo; the LAN interface with this machine's LAN address and a public one of
  // its own; a container bridge behind it; 203.0.113.2 stands for a host out there.
  ip(QStringLiteral("link set lo up"));
  ip(QStringLiteral("link add lan0 type veth peer name lan1"));
  ip(QStringLiteral("addr add 192.168.77.1/24 dev lan0"));
  ip(QStringLiteral("addr add 203.0.113.1/24 dev lan0"));
  ip(QStringLiteral("addr add 203.0.113.2/24 dev lan1"));
  ip(QStringLiteral("link add br0 type veth peer name br1"));
  ip(QStringLiteral("addr add 172.17.0.1/16 dev br0"));
  for (const char* link : {"lan0", "lan1", "br0", "br1"})
    ip(QStringLiteral("link set %1 up").arg(QLatin1String(link)));

  LanCaseOrigin origin;
  ASSERT_TRUE(origin.isListening());
  YamlBuildInputs in = baseInputs();
  in.controllerPort = freePort();
  in.mixedPort = freePort();
  in.sourceGeoPort = freePort();
  in.speedTestPort = freePort();
  in.selectedNodeId = 1;
  in.listenerSettings = ProxyListenerSettings(true, QStringLiteral("192.168.77.1"));
  in.ownAddresses = {QStringLiteral("203.0.113.1")};
  // Direct by default: without the refusals every row would go out directly.
  in.policy = policyOf({rule(RuleType::match, QString(), RuleAction::direct)});
  QTemporaryDir dir;
  QFile file(dir.filePath(QStringLiteral("config.yaml")));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(QByteArray::fromStdString(YamlBuilder::build(in)));
  file.close();

  QProcess process;
  process.setProcessChannelMode(QProcess::MergedChannels);
  process.start(core, {QStringLiteral("-d"), dir.path(), QStringLiteral("-f"), file.fileName()});
  ASSERT_TRUE(process.waitForStarted(kLimitMs));
  QByteArray output;
  const bool ready = waitForLanCase([&] {
    output += process.readAll();
    return (output.contains("[zelk-lan-proxy] proxy listening") &&
            output.contains("RESTful API listening")) ||
           process.state() != QProcess::Running;
  });
  ASSERT_TRUE(ready && process.state() == QProcess::Running) << output.toStdString();

  const struct {
    const char* name;
    QString host;
    bool lanReaches;
  } rows[] = {
      {"loopback", QStringLiteral("127.0.0.1"), false},
      {"IPv6 loopback", QStringLiteral("[::1]"), false},
      {"localhost by name", QStringLiteral("localhost"), false},
      {"the unspecified address, loopback on Linux", QStringLiteral("0.0.0.0"), false},
      {"this machine's LAN address", QStringLiteral("192.168.77.1"), false},
      {"a private network behind this machine", QStringLiteral("172.17.0.1"), false},
      {"this machine's own public address", QStringLiteral("203.0.113.1"), false},
      {"a host out there", QStringLiteral("203.0.113.2"), true},
  };
  const quint16 port = origin.serverPort();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    QByteArray seen;
    EXPECT_EQ(reachedThrough(QStringLiteral("192.168.77.1"), quint16(in.mixedPort), row.host, port, &seen),
              row.lanReaches)
        << "through the LAN listener: " << seen.toStdString();
    EXPECT_TRUE(reachedThrough(QStringLiteral("127.0.0.1"), quint16(in.mixedPort), row.host, port, &seen))
        << "through the loopback mixed port: " << seen.toStdString();
  }
  process.terminate();
  process.waitForFinished(10000);
}
