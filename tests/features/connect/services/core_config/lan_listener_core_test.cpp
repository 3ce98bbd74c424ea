// The LAN listener of a built document, run by our core program inside a
// network namespace of the test's own: what a LAN client may reach through
// it, against the loopback mixed port of the same core. And the map-source
// listener of a built document: who may use it, and to go where.
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QHostInfo>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include "config_fixtures.h"
#include "core/base/clock.h"
#include "features/connect/services/http_fetch.h"
#include "features/policy/state/policy_list.h"
#include "tests/support/ci_skips.h"
#include "tests/support/forward_proxy.h"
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

// Opens a CONNECT tunnel to `authority` over `s` (already connected to a
// proxy, or to the far end of an earlier tunnel); false with the answer when
// it was not opened.
bool openLanCaseTunnel(QTcpSocket& s, const QByteArray& authority, const QByteArray& credentials,
                       QByteArray* seen) {
  const QByteArray signIn =
      credentials.isEmpty() ? QByteArray() : "Proxy-Authorization: Basic " + credentials.toBase64() + "\r\n";
  s.write("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n" + signIn + "\r\n");
  QByteArray head;
  waitForLanCase([&] {
    head += s.readAll();
    return head.contains("\r\n\r\n") || s.state() != QAbstractSocket::ConnectedState;
  });
  *seen = head;
  return head.startsWith("HTTP/1.1 200");
}

// Whether CONNECT tunnels through the proxy at proxyAddress:proxyPort, one
// inside the other through each of `hops` ("host:port"), reached the origin
// at the last one (its 204 came back through them).
bool reachedThrough(const QString& proxyAddress, quint16 proxyPort, const QList<QByteArray>& hops,
                    QByteArray* seen, const QByteArray& credentials = {}) {
  QTcpSocket s;
  s.connectToHost(QHostAddress(proxyAddress), proxyPort);
  if (!waitForLanCase([&] { return s.state() == QAbstractSocket::ConnectedState; })) {
    *seen = "no connection to the proxy";
    return false;
  }
  for (qsizetype i = 0; i < hops.size(); ++i) {
    if (!openLanCaseTunnel(s, hops[i], i == 0 ? credentials : QByteArray(), seen)) return false;
  }
  s.write("GET / HTTP/1.1\r\nHost: " + hops.back() + "\r\n\r\n");
  QByteArray answer;
  waitForLanCase([&] {
    answer += s.readAll();
    return answer.contains("\r\n\r\n") || s.state() != QAbstractSocket::ConnectedState;
  });
  *seen = answer;
  return answer.startsWith("HTTP/1.1 204");
}

bool reachedThrough(const QString& proxyAddress, quint16 proxyPort, const QString& host, quint16 port,
                    QByteArray* seen, const QByteArray& credentials = {}) {
  return reachedThrough(proxyAddress, proxyPort, {host.toUtf8() + ':' + QByteArray::number(port)}, seen,
                        credentials);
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

// This machine's host name in the case's own namespace.
constexpr char kLanCaseHostName[] = "zelk-lan-pc";

// The names this machine resolves, as its /etc/hosts holds them: Debian's own
// lines (the host name on 127.0.1.1 among them), two names standing for a
// public name of an attacker's that answers with loopback, and names of the
// networks behind this machine: a container bridge and the TUN side.
constexpr char kLanCaseHosts[] =
    "127.0.0.1 localhost localhost.localdomain localhost4\n"
    "::1 ip6-localhost ip6-loopback localhost6\n"
    "127.0.1.1 zelk-lan-pc\n"
    "127.0.0.1 evil-loopback.test\n"
    "::1 evil-loopback6.test\n"
    "172.17.0.1 bridge-behind.test\n"
    "198.18.0.1 tun-side.test\n";

// Gives the case's mount namespace the hosts file above and its UTS
// namespace the host name; false (with why) where that is refused.
bool nameThisMachine(const QTemporaryDir& dir, std::string* why) {
  QFile hosts(dir.filePath(QStringLiteral("hosts")));
  if (!hosts.open(QIODevice::WriteOnly) || hosts.write(kLanCaseHosts) < 0) {
    *why = "cannot write the hosts file";
    return false;
  }
  hosts.close();
  if (::mount(QFile::encodeName(hosts.fileName()).constData(), "/etc/hosts", nullptr, MS_BIND, nullptr) !=
      0) {
    *why = std::string("cannot mount a hosts file of the case's own: ") + std::strerror(errno);
    return false;
  }
  if (::sethostname(kLanCaseHostName, std::strlen(kLanCaseHostName)) != 0) {
    *why = std::string("cannot name the host: ") + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

// A LAN client gets nothing of this machine or of the networks behind it, by
// address, by any other writing of one, or by a name this machine resolves
// to one, whatever the policy; the loopback mixed port serves every one of
// them as before, and a host out there stays reachable through both.
TEST(LanListenerCore, RefusesThisMachineAndWhatIsBehindItToLanClients) {
  if (!inside()) {
    runInsideNamespace({QStringLiteral("--mount"), QStringLiteral("--uts")});
    return;
  }
  const QString core = binDir() + QStringLiteral("/mihomo");
  if (!QFileInfo(core).isExecutable()) ZELK_SKIP_OR_FAIL_IN_CI("no core program at " + core.toStdString());
  QTemporaryDir names;
  std::string refused;
  if (!nameThisMachine(names, &refused)) ZELK_SKIP_OR_FAIL_IN_CI(refused);
  // lo; the LAN interface with this machine's LAN address and a public one of
  // its own; a container bridge and the TUN adapter behind it; 203.0.113.2
  // stands for a host out there.
  ip(QStringLiteral("link set lo up"));
  ip(QStringLiteral("link add lan0 type veth peer name lan1"));
  ip(QStringLiteral("addr add 192.168.77.1/24 dev lan0"));
  ip(QStringLiteral("addr add 203.0.113.1/24 dev lan0"));
  ip(QStringLiteral("addr add 203.0.113.2/24 dev lan1"));
  ip(QStringLiteral("link add br0 type veth peer name br1"));
  ip(QStringLiteral("addr add 172.17.0.1/16 dev br0"));
  ip(QStringLiteral("link add Zelk type veth peer name zelk-peer"));
  ip(QStringLiteral("addr add 198.18.0.1/30 dev Zelk"));
  for (const char* link : {"lan0", "lan1", "br0", "br1", "Zelk", "zelk-peer"})
    ip(QStringLiteral("link set %1 up").arg(QLatin1String(link)));

  LanCaseOrigin origin;
  ASSERT_TRUE(origin.isListening());
  const QByteArray port = QByteArray::number(origin.serverPort());
  // The node: a forward proxy on this machine's loopback.
  ForwardProxy node("node");
  ASSERT_TRUE(node.isListening());

  const struct {
    const char* name;
    Policy policy;
  } policies[] = {
      {"the default policy (Smart Routing)", builtinPoliciesForLanguage(QStringLiteral("en")).front()},
      {"everything direct", policyOf({rule(RuleType::match, QString(), RuleAction::direct)})},
  };
  for (const auto& policy : policies) {
    SCOPED_TRACE(policy.name);
    YamlBuildInputs in = directInputs();
    in.policy = policy.policy;
    in.nodes = {socksNode(1, QStringLiteral("node"))};
    in.nodes[0].link = QStringLiteral("http://127.0.0.1:%1#node").arg(node.port());
    in.listenerSettings = ProxyListenerSettings(true, QStringLiteral("192.168.77.1"));
    in.ownAddresses = {QStringLiteral("203.0.113.1")};
    QTemporaryDir dir;
    QProcess process;
    QByteArray output;
    ASSERT_TRUE(startCore(core, in, dir, process,
                          {"[zelk-lan-proxy] proxy listening", "RESTful API listening"}, &output))
        << output.toStdString();

    const struct {
      const char* name;
      QList<QByteArray> hops;
      bool lanReaches;
    } rows[] = {
        {"loopback", {"127.0.0.1:" + port}, false},
        {"IPv6 loopback", {"[::1]:" + port}, false},
        {"localhost by name", {"localhost:" + port}, false},
        {"the unspecified address, loopback on Linux", {"0.0.0.0:" + port}, false},
        {"this machine's LAN address", {"192.168.77.1:" + port}, false},
        {"a private network behind this machine", {"172.17.0.1:" + port}, false},
        {"this machine's own public address", {"203.0.113.1:" + port}, false},
        {"loopback in shorthand", {"127.1:" + port}, false},
        {"the unspecified address in shorthand", {"0:" + port}, false},
        {"loopback as one number", {"2130706433:" + port}, false},
        {"loopback in hexadecimal", {"0x7f000001:" + port}, false},
        {"loopback in octal", {"0177.0.0.1:" + port}, false},
        {"loopback in mixed shorthand", {"0x7f.1:" + port}, false},
        {"loopback with padded fields", {"127.000.000.001:" + port}, false},
        {"localhost in look-alike letters", {QStringLiteral("\u24DBocalhost").toUtf8() + ':' + port}, false},
        {"another name of localhost", {"localhost.localdomain:" + port}, false},
        {"a name of IPv6 loopback", {"ip6-localhost:" + port}, false},
        {"this machine's host name", {QByteArray(kLanCaseHostName) + ':' + port}, false},
        {"a name out there that answers with loopback", {"evil-loopback.test:" + port}, false},
        {"a name out there that answers with IPv6 loopback", {"evil-loopback6.test:" + port}, false},
        {"a name of the private network behind this machine", {"bridge-behind.test:" + port}, false},
        {"a name of the TUN side of this machine", {"tun-side.test:" + port}, false},
        {"by name to the loopback mixed port, then to loopback",
         {"evil-loopback.test:" + QByteArray::number(in.mixedPort), "127.0.0.1:" + port},
         false},
        {"a host out there", {"203.0.113.2:" + port}, true},
    };
    for (const auto& row : rows) {
      SCOPED_TRACE(row.name);
      QByteArray seen;
      EXPECT_EQ(reachedThrough(QStringLiteral("192.168.77.1"), quint16(in.mixedPort), row.hops, &seen),
                row.lanReaches)
          << "through the LAN listener: " << seen.toStdString();
      EXPECT_TRUE(reachedThrough(QStringLiteral("127.0.0.1"), quint16(in.mixedPort), row.hops, &seen))
          << "through the loopback mixed port: " << seen.toStdString();
    }
    EXPECT_EQ(QHostInfo::localHostName(), QLatin1String(kLanCaseHostName));
    process.terminate();
    process.waitForFinished(10000);
  }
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
