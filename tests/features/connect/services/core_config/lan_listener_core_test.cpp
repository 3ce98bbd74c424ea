// The LAN listener of a built document, run by our core program inside a
// network namespace of the test's own: what a LAN client may reach through
// it, against the loopback mixed port of the same core. And the map-source
// listener of a built document: who may use it, and to go where.
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include "config_fixtures.h"
#include "core/base/clock.h"
#include "features/connect/services/http_fetch.h"
#include "tests/support/ci_skips.h"
#include "tests/support/free_port.h"
#include "tests/support/network_namespace.h"
#include "tests/support/task_runner.h"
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

// Every address of the namespace (or the one given), one port: answers each
// connection with 204.
class LanCaseOrigin : public QTcpServer {
 public:
  explicit LanCaseOrigin(const QHostAddress& address = QHostAddress::Any) { listen(address, 0); }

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
                    QByteArray* seen, const QByteArray& credentials = {}) {
  QTcpSocket s;
  s.connectToHost(QHostAddress(proxyAddress), proxyPort);
  if (!waitForLanCase([&] { return s.state() == QAbstractSocket::ConnectedState; })) {
    *seen = "no connection to the proxy";
    return false;
  }
  const QByteArray authority = host.toUtf8() + ':' + QByteArray::number(port);
  const QByteArray signIn =
      credentials.isEmpty() ? QByteArray() : "Proxy-Authorization: Basic " + credentials.toBase64() + "\r\n";
  s.write("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n" + signIn + "\r\n");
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

// Inputs on free ports with one node selected, going direct by default:
// whatever a listener's own lines do not stop would go out.
YamlBuildInputs directInputs() {
  YamlBuildInputs in = baseInputs();
  in.controllerPort = freePort();
  in.mixedPort = freePort();
  in.sourceGeoPort = freePort();
  in.speedTestPort = freePort();
  in.selectedNodeId = 1;
  in.policy = policyOf({rule(RuleType::match, QString(), RuleAction::direct)});
  return in;
}

// Runs our core on the document of `in` in `dir` until it has printed every
// one of `lines`; false (with what it printed) when it ends or runs out of
// time first.
bool startCore(const QString& core, const YamlBuildInputs& in, const QTemporaryDir& dir, QProcess& process,
               std::initializer_list<const char*> lines, QByteArray* output) {
  QFile file(dir.filePath(QStringLiteral("config.yaml")));
  if (!file.open(QIODevice::WriteOnly)) return false;
  file.write(QByteArray::fromStdString(YamlBuilder::build(in)));
  file.close();
  process.setProcessChannelMode(QProcess::MergedChannels);
  process.start(core, {QStringLiteral("-d"), dir.path(), QStringLiteral("-f"), file.fileName()});
  if (!process.waitForStarted(kLimitMs)) return false;
  const bool ready = waitForLanCase([&] {
    *output += process.readAll();
    return std::all_of(lines.begin(), lines.end(),
                       [&](const char* line) { return output->contains(line); }) ||
           process.state() != QProcess::Running;
  });
  return ready && process.state() == QProcess::Running;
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
  if (!QFileInfo(core).isExecutable()) ZELK_SKIP_OR_FAIL_IN_CI("no core program at " + core.toStdString());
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
  YamlBuildInputs in = directInputs();
  in.listenerSettings = ProxyListenerSettings(true, QStringLiteral("192.168.77.1"));
  in.ownAddresses = {QStringLiteral("203.0.113.1")};
  QTemporaryDir dir;
  QProcess process;
  QByteArray output;
  ASSERT_TRUE(startCore(core, in, dir, process, {"[zelk-lan-proxy] proxy listening", "RESTful API listening"},
                        &output))
      << output.toStdString();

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

// The map-source listener goes out directly, around TUN and the kill switch:
// only the program's own lookup, signed in with the run's password, gets
// through it, and only to the geolocation origin.
TEST(MapSourceListenerCore, ServesOnlyTheProgramAndOnlyTheGeolocationOrigin) {
  const QString core = binDir() + QStringLiteral("/mihomo");
  if (!QFileInfo(core).isExecutable()) ZELK_SKIP_OR_FAIL_IN_CI("no core program at " + core.toStdString());
  LanCaseOrigin geolocation(QHostAddress::LocalHost);
  LanCaseOrigin other(QHostAddress::LocalHost);
  ASSERT_TRUE(geolocation.isListening() && other.isListening());
  YamlBuildInputs in = directInputs();
  in.sourceGeoOrigin = QUrl(QStringLiteral("http://127.0.0.1:%1").arg(geolocation.serverPort()));
  QTemporaryDir dir;
  QProcess process;
  QByteArray output;
  ASSERT_TRUE(startCore(core, in, dir, process, {"[zelk-map-source] proxy listening"}, &output))
      << output.toStdString();

  const QByteArray signedIn = "zelk:" + in.sourceGeoPassword.toUtf8();
  const struct {
    const char* name;
    QByteArray credentials;
    QString host;
    quint16 port;
    bool reaches;
  } rows[] = {
      {"the program, to the origin", signedIn, QStringLiteral("127.0.0.1"), geolocation.serverPort(), true},
      {"no password", {}, QStringLiteral("127.0.0.1"), geolocation.serverPort(), false},
      {"a wrong password", "zelk:guess", QStringLiteral("127.0.0.1"), geolocation.serverPort(), false},
      {"another port of the origin's host", signedIn, QStringLiteral("127.0.0.1"), other.serverPort(), false},
      {"the origin's port by another name", signedIn, QStringLiteral("localhost"), geolocation.serverPort(),
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    QByteArray seen;
    EXPECT_EQ(reachedThrough(QStringLiteral("127.0.0.1"), quint16(in.sourceGeoPort), row.host, row.port,
                             &seen, row.credentials),
              row.reaches)
        << seen.toStdString();
  }

  // The lookup's own client signs in with the password it is given.
  for (const QString& password : {in.sourceGeoPassword, QString()}) {
    SCOPED_TRACE(password.isEmpty() ? "without the password" : "with the password");
    std::unique_ptr<QNetworkAccessManager> client =
        makeLoopbackProxyClient(quint16(in.sourceGeoPort), password);
    const std::optional<Fetched> answer =
        test::await(fetchGet(*client, in.sourceGeoOrigin, {}, {.whole = Millis(kLimitMs)}, Clock::system()));
    EXPECT_EQ(answer && answer->status == 204, !password.isEmpty());
  }
  process.terminate();
  process.waitForFinished(10000);
}
