// Local network sharing for real: the program runs in a "home" network
// namespace whose way out is its physical adapter phys0 (marked physical by a
// sysfs folder of the test's own), beside a preferred default route into a
// dead end; the server half of the tunnel (share_portal) runs in a "router"
// namespace with a web server, a LAN host, a private host and a DNS-over-HTTPS
// resolver of the test (its authority trusted at home only) and an SSH server. Switching
// sharing on in the footer starts the sharing core beside the program, and a
// remote device in the router namespace reaches the internet, and nothing
// private unless allowed, through the portal and this computer. Needs root
// (ip netns); skipped otherwise.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QSslSocket>
#include <QSysInfo>
#include <QTcpServer>
#include <QTcpSocket>

#include "core/storage/secure_storage.h"
#include "features/deployment/models/deployment_stored_list.h"
#include "features/network_sharing/services/sharing_resolver_settings.h"
#include "tests/e2e/box_seed.h"
#include "tests/e2e/ui_driver.h"
#include "tests/e2e/zelk_program.h"
#include "tests/features/deployment/support/deployment_fixtures.h"
#include "tests/features/deployment/support/deployment_remote_fixture.h"
#include "tests/support/ci_skips.h"
#include "tests/support/task_runner.h"
#include "tests/support/test_env.h"
#include "tests/support/test_sshd.h"
#include "tests/tools/core/test_pki.h"
#include "tests/tools/share/test_doh_server.h"
#include "tools/share/share_resolver.h"

namespace zelk::e2e {
namespace {

using role::kButton;
using role::kCheckBox;
const QString kDeviceId = QStringLiteral("5f0c1d2e-3a4b-4c5d-8e6f-708192a3b4c5");
const QString kAccount = QStringLiteral("0d9e8f7a-6b5c-4d3e-9f2a-1b0c9d8e7f6a");
const QString kOnline = QStringLiteral("Sharing on · 1 online");
const QString kResolver = QStringLiteral("198.51.100.53");
constexpr quint16 kTunnelPort = 24443;
constexpr quint16 kSocksPort = 1080;
constexpr quint16 kWebPort = 8080;

// `program` with its words; the output, or nothing with `ok` false.
QString runTool(const QString& program, const QStringList& words, bool* ok = nullptr) {
  QProcess process;
  process.setProcessChannelMode(QProcess::MergedChannels);
  process.start(program, words);
  const bool done = process.waitForFinished(10000) && process.exitStatus() == QProcess::NormalExit &&
                    process.exitCode() == 0;
  if (ok != nullptr) *ok = done;
  return QString::fromUtf8(process.readAll());
}

QString ipTool(const QStringList& words, bool* ok = nullptr) {
  return runTool(QStringLiteral("ip"), words, ok);
}

// The two namespaces and the cable between them, removed with this object.
class SharingNetworks {
 public:
  SharingNetworks()
      : home(QStringLiteral("zkh%1").arg(QCoreApplication::applicationPid())),
        router(QStringLiteral("zkr%1").arg(QCoreApplication::applicationPid())) {}
  ~SharingNetworks() {
    for (const QString& ns : {home, router}) ipTool({QStringLiteral("netns"), QStringLiteral("del"), ns});
  }

  // Empty when the namespaces are up; else why not.
  QString build() {
    if (geteuid() != 0) return QStringLiteral("network namespaces need root");
    bool ok = false;
    const QString added = ipTool({QStringLiteral("netns"), QStringLiteral("add"), home}, &ok);
    if (!ok) return QStringLiteral("ip netns is not available: ") + added;
    const QString cable = home + QStringLiteral("a");
    const QString peer = home + QStringLiteral("b");
    const QList<QStringList> steps = {
        {"netns", "add", router},
        {"link", "add", cable, "type", "veth", "peer", "name", peer},
        {"link", "set", cable, "netns", home},
        {"link", "set", peer, "netns", router},
        {"-n", home, "link", "set", cable, "name", "phys0"},
        {"-n", home, "link", "set", "lo", "up"},
        {"-n", home, "addr", "add", "192.168.8.10/24", "dev", "phys0"},
        {"-n", home, "link", "set", "phys0", "up"},
        {"-n", home, "route", "add", "default", "via", "192.168.8.1", "dev", "phys0", "metric", "100"},
        // A device that is no adapter (a VPN's, say) with the preferred
        // default route: its gateway never answers, so whatever follows the
        // route goes nowhere.
        {"-n", home, "link", "add", "dead0", "type", "veth", "peer", "name", "dead1"},
        {"-n", home, "addr", "add", "10.77.0.2/24", "dev", "dead0"},
        {"-n", home, "link", "set", "dead1", "up"},
        {"-n", home, "link", "set", "dead0", "up"},
        {"-n", home, "route", "add", "default", "via", "10.77.0.1", "dev", "dead0", "metric", "10"},
        {"-n", router, "link", "set", peer, "name", "lan0"},
        {"-n", router, "link", "set", "lo", "up"},
        {"-n", router, "addr", "add", "192.168.8.1/24", "dev", "lan0"},
        // A host on home's LAN.
        {"-n", router, "addr", "add", "192.168.8.20/24", "dev", "lan0"},
        {"-n", router, "link", "set", "lan0", "up"},
        // The server's address, a web server's and the resolver's, all far
        // from home, and a private host behind the router.
        {"-n", router, "addr", "add", "203.0.113.1/32", "dev", "lo"},
        {"-n", router, "addr", "add", "198.51.100.7/32", "dev", "lo"},
        {"-n", router, "addr", "add", kResolver + "/32", "dev", "lo"},
        {"-n", router, "addr", "add", "10.9.9.9/32", "dev", "lo"},
    };
    for (const QStringList& step : steps) {
      const QString output = ipTool(step, &ok);
      if (!ok) return QStringLiteral("ip ") + step.join(QLatin1Char(' ')) + QStringLiteral(": ") + output;
    }
    return {};
  }

  // Runs `make` with this thread inside `ns`: sockets made there belong to it.
  template <typename Make>
  auto inside(const QString& ns, Make make) {
    const int self = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = ::open(("/run/netns/" + ns).toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(self, 0);
    EXPECT_EQ(::setns(target, CLONE_NEWNET), 0) << ns.toStdString();
    auto made = make();
    EXPECT_EQ(::setns(self, CLONE_NEWNET), 0);
    ::close(target);
    ::close(self);
    return made;
  }

  // A TCP connection made inside `ns` to `address`:`port`, bound to
  // `device` when one is named; -1 when refused or unreachable.
  int connectInside(const QString& ns, const char* address, quint16 port, const char* device = nullptr) {
    return inside(ns, [&] {
      const int made = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (made >= 0 && device != nullptr)
        ::setsockopt(made, SOL_SOCKET, SO_BINDTODEVICE, device, socklen_t(std::strlen(device)));
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(port);
      ::inet_pton(AF_INET, address, &to.sin_addr);
      if (made >= 0 && ::connect(made, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(made);
        return -1;
      }
      return made;
    });
  }

  const QString home;
  const QString router;
};

// Writes the folder the host's reader takes for /sys/class/net: phys0 is a
// wired adapter with hardware behind it (dead0 is not listed, so not one).
QString physicalFixture() {
  const QString folder = test::sandboxRoot() + QStringLiteral("/sys-class-net");
  QDir().mkpath(folder + QStringLiteral("/phys0/device"));
  for (const auto& [name, value] : {std::pair{"ifindex", "2"}, {"type", "1"}, {"operstate", "up"}}) {
    QFile file(folder + QStringLiteral("/phys0/") + QString::fromLatin1(name));
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(value);
  }
  return folder;
}

// The folder that stands for /etc/ssl/certs at home: the test's authority
// alone, as a bundle and under its subject hash.
QString trustedAuthorities(const QByteArray& caPem) {
  const QString folder = test::sandboxRoot() + QStringLiteral("/ssl-certs");
  QDir().mkpath(folder);
  QFile bundle(folder + QStringLiteral("/ca-certificates.crt"));
  EXPECT_TRUE(bundle.open(QIODevice::WriteOnly));
  bundle.write(caPem);
  bundle.close();
  bool ok = false;
  const QString hash = runTool(QStringLiteral("openssl"),
                               {QStringLiteral("x509"), QStringLiteral("-hash"), QStringLiteral("-noout"),
                                QStringLiteral("-in"), bundle.fileName()},
                               &ok)
                           .trimmed();
  EXPECT_TRUE(ok) << hash.toStdString();
  EXPECT_TRUE(QFile::copy(bundle.fileName(), folder + QLatin1Char('/') + hash + QStringLiteral(".0")));
  return folder;
}

// This computer's id, the server list, the sharing record and the settings
// (the sharing core asks the test's resolver), written before the program
// starts.
void writeStores(const DeploymentServer& server, const QString& sharingRecord) {
  SecureStorage store;
  for (SharedResult<> written :
       {store.write(QString::fromLatin1(SecureStorage::kDeviceIdKey), kDeviceId),
        store.writeDeployments(QString::fromStdString(writeStoredDeploymentServers({server}))),
        store.writeNetworkSharing(sharingRecord)}) {
    ASSERT_TRUE(test::settle(written));
    written.get();
  }
  const QString resolver = QStringLiteral("https://%1/dns-query").arg(kResolver);
  ASSERT_NO_FATAL_FAILURE(seedBox(QStringLiteral("settings"),
                                  {{SharingResolverSettings::kIpv4PrimaryKey, BoxValue(resolver)},
                                   {SharingResolverSettings::kIpv4SecondaryKey, BoxValue(resolver)}}));
}

// The sharing record of this computer: sharing off, these servers enabled.
QString sharingRecord(const QStringList& servers) {
  QJsonArray ids;
  for (const QString& id : servers) ids.append(id);
  return QStringLiteral(R"({"deviceId":"%1","enabled":false,"allowLan":false,"lanNetworks":"",)"
                        R"("servers":%2,"serviceMode":false})")
      .arg(kDeviceId, QString::fromUtf8(QJsonDocument(ids).toJson(QJsonDocument::Compact)));
}

// The server (its SSH log-in the test server's, on the router) whose sharing
// entry belongs to this computer, enabled in the sharing record, sharing
// itself off.
void seedStores(const test::TestSshd& sshd, const QString& password) {
  DeploymentServer server = deploymenttest::readyServer();
  server.id = QStringLiteral("s1");
  server.name = QStringLiteral("Router box");
  server.host = QStringLiteral("203.0.113.1");
  server.sshPort = sshd.port();
  server.username = sshd.user();
  server.authMethod = DeploymentAuthMethod::password;
  server.password = password;
  server.fingerprint = sshd.hostKeyFingerprint();
  DeploymentNetworkShare share;
  share.deviceId = kDeviceId;
  share.deviceName = QStringLiteral("home");
  share.uuid = kAccount;
  share.port = kTunnelPort;
  share.probePort = 42000;
  share.publicKey = QStringLiteral("pk");
  share.shortId = QStringLiteral("0a1b");
  share.sni = QStringLiteral("www.example.com");
  server.networkShares.push_back(share);
  writeStores(server, sharingRecord({server.id}));
}

// The portal's list of devices: ours, with its account, probe account and
// health name.
QString portalDevices() {
  DeploymentNetworkShare share;
  share.deviceId = kDeviceId;
  share.uuid = kAccount;
  const QString path = test::sandboxRoot() + QStringLiteral("/devices.json");
  QFile file(path);
  EXPECT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(QStringLiteral(
                 R"({"devices":[{"name":"home","account":"%1","probeAccount":"%2","healthDomain":"%3"}]})")
                 .arg(kAccount, share.probeUuid(), share.healthDomain())
                 .toUtf8());
  return path;
}

// The "Xray" the program runs as its sharing core: the tests' build of our
// core, which serves plain VLESS to the portal in the router namespace, fed
// the program's document with its "reality" turned into "none".
QString plainCoreStandIn() {
  const QString path = test::sandboxRoot() + QStringLiteral("/plain-share-core");
  QFile script(path);
  if (!script.open(QIODevice::WriteOnly)) return {};
  script.write("#!/bin/bash\nexec '" + QFile::encodeName(QStringLiteral(ZELK_TEST_SHARE_CORE)) +
               "' \"$@\" < <(sed 's/\"security\":\"reality\"/\"security\":\"none\"/g')\n");
  script.close();
  script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  return path;
}

// Starts the program at home, its /sys/class/net the fixture's and, when
// given, its /etc/ssl/certs `certificates`; its sharing core the stand-in
// above unless `shippedCore`.
void startAtHome(UiDriver& ui, ZelkProgram& zelk, const SharingNetworks& networks,
                 const QString& certificates = {}, bool shippedCore = false) {
  QStringList launcher = {QStringLiteral("ip"), QStringLiteral("netns"), QStringLiteral("exec"),
                          networks.home,        QStringLiteral("sh"),    QStringLiteral("-c")};
  if (certificates.isEmpty()) {
    launcher << QStringLiteral("mount --bind \"$0\" /sys/class/net && exec \"$@\"") << physicalFixture();
  } else {
    launcher << QStringLiteral(
                    "mount --bind \"$0\" /sys/class/net && mount --bind \"$1\" /etc/ssl/certs && "
                    "shift && exec \"$@\"")
             << physicalFixture() << certificates;
  }
  zelk.setLauncher(launcher);
  QMap<QString, QString> environment = ui.programEnvironment();
  if (!shippedCore) environment.insert(QStringLiteral("TARNO_XRAY_PATH"), plainCoreStandIn());
  zelk.start({}, environment);
  ASSERT_TRUE(zelk.waitUntilListening()) << zelk.errors().toStdString();
  ASSERT_TRUE(ui.attach(zelk.running())) << ui.failure().toStdString() << zelk.errors().toStdString();
}

// Processes of the sharing core the stand-in runs: the program's children,
// or with no parent named every one, wherever it was left.
QList<qint64> sharingCores(std::optional<qint64> parent) {
  const QString core = QFileInfo(QStringLiteral(ZELK_TEST_SHARE_CORE)).canonicalFilePath();
  QList<qint64> found;
  for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    if (QFileInfo(QStringLiteral("/proc/") + entry + QStringLiteral("/exe")).symLinkTarget() != core)
      continue;
    QFile stat(QStringLiteral("/proc/") + entry + QStringLiteral("/stat"));
    if (!stat.open(QIODevice::ReadOnly)) continue;
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() > 1 && (!parent || fields[1].toLongLong() == *parent))
      found.push_back(entry.toLongLong());
  }
  return found;
}

// Echoes what it gets, after a line naming the address the connection came from.
class WebServer : public QTcpServer {
 public:
  WebServer() {
    connect(this, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* socket = nextPendingConnection()) {
        socket->write(socket->peerAddress().toString().toUtf8() + '\n');
        connect(socket, &QTcpSocket::readyRead, socket, [socket] { socket->write(socket->readAll()); });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
      }
    });
  }
};

// A destination as a SOCKS5 address: IPv4, IPv6 or a name, then the port.
QByteArray socksAddress(const QString& host, quint16 port) {
  QByteArray out;
  const QHostAddress address(host);
  if (host.contains(QLatin1Char(':'))) {
    const Q_IPV6ADDR bytes = address.toIPv6Address();
    out = QByteArray(1, '\x04') + QByteArray(reinterpret_cast<const char*>(bytes.c), 16);
  } else if (!address.isNull()) {
    out = QByteArray(1, '\x01');
    for (int shift : {24, 16, 8, 0}) out += char((address.toIPv4Address() >> shift) & 0xff);
  } else {
    out = QByteArray(1, '\x03') + char(host.size()) + host.toLatin1();
  }
  return out + char(port >> 8) + char(port & 0xff);
}

// A remote device: asks the portal's SOCKS5 entry (inside the router
// namespace) for the web server's port at `host`; what came back, or nothing.
QByteArray remoteDeviceAsks(SharingNetworks& networks, const QString& host) {
  // Loopback: connected or refused at once.
  const int fd = networks.connectInside(networks.router, "127.0.0.1", kSocksPort);
  if (fd < 0) return {};
  QTcpSocket socket;
  socket.setSocketDescriptor(fd);
  socket.write(QByteArray("\x05\x01\x00\x05\x01\x00", 6) + socksAddress(host, kWebPort) + "ping");
  QByteArray received;
  pollUntil(
      [&] {
        received += socket.readAll();
        return received.endsWith("ping") || socket.state() == QAbstractSocket::UnconnectedState;
      },
      10000);
  // The method choice and the connect reply come first.
  return received.size() > 12 ? received.mid(12) : QByteArray();
}

// What the web server answers a remote device reaching it through this
// computer's physical adapter.
const QByteArray kThroughHome("192.168.8.10\nping");

// A remote device's DNS question in a UDP datagram to port 53 through the
// portal's SOCKS5 UDP entry; the address answered, or nothing.
QString remoteDeviceResolves(SharingNetworks& networks, const QString& name) {
  const int fd = networks.connectInside(networks.router, "127.0.0.1", kSocksPort);
  if (fd < 0) return {};
  QTcpSocket control;
  control.setSocketDescriptor(fd);
  control.write(QByteArray("\x05\x01\x00\x05\x03\x00\x01\0\0\0\0\0\0", 13));
  QByteArray reply;
  pollUntil([&] {
    reply += control.readAll();
    return reply.size() >= 12 || control.state() == QAbstractSocket::UnconnectedState;
  });
  if (reply.size() < 12 || reply[3] != 0) return {};
  const quint16 relayPort = quint16(uint8_t(reply[10]) << 8 | uint8_t(reply[11]));
  const int udp = networks.inside(
      networks.router, [] { return ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0); });
  sockaddr_in relay{};
  relay.sin_family = AF_INET;
  relay.sin_port = htons(relayPort);
  relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 53 of an address where nothing answers DNS: only the sharing core can.
  const QByteArray datagram =
      QByteArray(3, '\0') + socksAddress(kResolver, 53) + share::buildDnsQuery(name.toStdString(), 1, 0x2a2a);
  ::sendto(udp, datagram.constData(), size_t(datagram.size()), 0, reinterpret_cast<sockaddr*>(&relay),
           sizeof relay);
  QString answered;
  pollUntil(
      [&] {
        char buffer[2048];
        const ssize_t n = ::recv(udp, buffer, sizeof buffer, 0);
        if (n <= 10) return false;
        const auto answer = share::readDnsAnswer(QByteArray(buffer + 10, qsizetype(n - 10)), 1);
        if (answer) answered = QString::fromStdString(answer->first.toString());
        return true;
      },
      10000);
  ::close(udp);
  return answered;
}

// Where remote devices get to, phase by phase: a table of destinations.
struct Destination {
  const char* what;
  QString host;
  bool reached;
};

void expectDestinations(SharingNetworks& networks, const char* phase, const std::vector<Destination>& table) {
  for (const Destination& d : table) {
    EXPECT_EQ(remoteDeviceAsks(networks, d.host), d.reached ? kThroughHome : QByteArray())
        << phase << ": " << d.what << " (" << d.host.toStdString() << ")";
  }
}

TEST(NetworkSharingNamespaces, TheFooterSwitchRunsTheSharingCoreForRemoteDevices) {
  SharingNetworks networks;
  if (const QString why = networks.build(); !why.isEmpty()) ZELK_SKIP_OR_FAIL_IN_CI(why.toStdString());
  if (const QString why = test::TestSshd::unavailableReason(); !why.isEmpty())
    ZELK_SKIP_OR_FAIL_IN_CI(why.toStdString());

  // The router: the SSH server of the server record, on the server's address.
  test::TestSshd sshd;
  test::TestSshd::Options login;
  login.login = test::TestSshd::Login::password;
  login.listenAddress = QStringLiteral("203.0.113.1");
  ASSERT_TRUE(networks.inside(networks.router, [&] { return sshd.start(login); }))
      << sshd.error().toStdString();
  ASSERT_NO_FATAL_FAILURE(seedStores(sshd, login.password));

  // The router: the web server (on every address), the resolver and the portal.
  WebServer web;
  ASSERT_TRUE(networks.inside(networks.router, [&] { return web.listen(QHostAddress::AnyIPv4, kWebPort); }))
      << web.errorString().toStdString();
  const test::TestPki pki = test::makeTestPki(kResolver);
  test::TestDohServer resolver(pki);
  // The web server, the LAN host and the private host by name.
  resolver.names = {{"web.share.test", QByteArray("\xc6\x33\x64\x07", 4)},
                    {"lan.share.test", QByteArray("\xc0\xa8\x08\x14", 4)},
                    {"far.share.test", QByteArray("\x0a\x09\x09\x09", 4)}};
  ASSERT_TRUE(networks.inside(networks.router, [&] { return resolver.listen(QHostAddress(kResolver), 443); }))
      << resolver.errorString().toStdString();
  QProcess portal;
  portal.setProcessChannelMode(QProcess::MergedChannels);
  portal.start(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("exec"), networks.router,
                                      test::binDir() + QStringLiteral("/share_portal"), portalDevices(),
                                      QStringLiteral("203.0.113.1:%1").arg(kTunnelPort),
                                      QStringLiteral("127.0.0.1:%1").arg(kSocksPort)});
  QByteArray portalOutput;
  ASSERT_TRUE(pollUntil([&] {
    portalOutput += portal.readAll();
    return portalOutput.contains("socks") || portal.state() == QProcess::NotRunning;
  }));
  ASSERT_TRUE(portalOutput.contains("socks")) << portalOutput.constData();
  EXPECT_TRUE(remoteDeviceAsks(networks, QStringLiteral("198.51.100.7")).isEmpty()) << "no device tunnel yet";

  // At home the system's default route leads into the dead end, while the
  // private host is there to be reached through phys0: what keeps remote
  // devices from it is the sharing core alone.
  EXPECT_TRUE(ipTool({QStringLiteral("-n"), networks.home, QStringLiteral("route"), QStringLiteral("get"),
                      QStringLiteral("198.51.100.7")})
                  .contains(QStringLiteral("dev dead0")));
  const int direct = networks.connectInside(networks.home, "10.9.9.9", kWebPort, "phys0");
  EXPECT_GE(direct, 0) << "the private host is not reachable through phys0";
  if (direct >= 0) ::close(direct);

  // The program at home, its /sys/class/net the fixture's and its
  // /etc/ssl/certs the test's authority.
  UiDriver ui;
  ZelkProgram zelk;
  ASSERT_TRUE(ui.ready()) << ui.failure().toStdString();
  ASSERT_NO_FATAL_FAILURE(startAtHome(ui, zelk, networks, trustedAuthorities(pki.caPem)));
  // Settings that hold only configuration (the resolvers) and servers in the
  // protected store are no sign of use to the first-use check: the free offer
  // comes up, as on a fresh install, and is declined. Left open, it takes the
  // clicks meant for the page under it.
  ASSERT_TRUE(ui.declineFirstUseOffer()) << ui.failure().toStdString();
  const qint64 program = zelk.running().processId();

  const auto label = ui.waitFor({.name = QStringLiteral("Local sharing"), .role = kButton});
  ASSERT_TRUE(label) << ui.failure().toStdString();
  ASSERT_TRUE(pollUntil([&] { return ui.info(*label).description == QStringLiteral("Sharing off"); }))
      << ui.info(*label).description.toStdString();
  const auto quickSwitch = ui.waitFor({.name = QStringLiteral("Share local network"), .role = kCheckBox});
  ASSERT_TRUE(quickSwitch) << ui.dump().toStdString();
  ASSERT_TRUE(pollUntil([&] { return ui.info(*quickSwitch).enabled; })) << ui.dump().toStdString();
  EXPECT_TRUE(sharingCores(program).isEmpty());

  // On: no link leaves through this computer yet, so it asks; "Continue".
  const auto switchOn = [&] {
    ASSERT_TRUE(ui.activate(*quickSwitch));
    const auto go = ui.waitFor({.name = QStringLiteral("Continue"), .role = kButton});
    ASSERT_TRUE(go) << ui.dump().toStdString();
    ASSERT_TRUE(ui.activate(*go));
    ASSERT_TRUE(pollUntil([&] { return ui.info(*label).description == kOnline; }, 60000))
        << ui.info(*label).description.toStdString() << "\n"
        << zelk.log().toStdString();
  };
  ASSERT_NO_FATAL_FAILURE(switchOn());
  ASSERT_EQ(sharingCores(program).size(), 1);

  // Remote devices reach the internet, by address and by name, from this
  // computer's physical address, and their DNS questions are answered;
  // nothing private is theirs.
  const Destination webServer{"web server", QStringLiteral("198.51.100.7"), true};
  const Destination webByName{"web server by name", QStringLiteral("web.share.test"), true};
  const Destination farHost{"private host", QStringLiteral("10.9.9.9"), false};
  const Destination farByName{"private host by name", QStringLiteral("far.share.test"), false};
  expectDestinations(networks, "LAN access off",
                     {webServer,
                      webByName,
                      {"LAN host", QStringLiteral("192.168.8.20"), false},
                      {"LAN host as IPv4-mapped IPv6", QStringLiteral("::ffff:192.168.8.20"), false},
                      {"LAN host by name", QStringLiteral("lan.share.test"), false},
                      farHost,
                      farByName});
  EXPECT_EQ(remoteDeviceResolves(networks, QStringLiteral("web.share.test")), QStringLiteral("198.51.100.7"));

  // LAN access for home's subnet, from the settings the label opens: the
  // tunnel restarts with the LAN host allowed, in every form, and still
  // nothing else that is private.
  const QList<qint64> beforeLan = sharingCores(program);
  ASSERT_TRUE(ui.activate(*label));
  const auto field =
      ui.waitFor({.name = QStringLiteral("Allowed LAN subnets"), .role = QStringLiteral("text")});
  ASSERT_TRUE(field) << ui.dump().toStdString();
  ASSERT_TRUE(ui.type(*field, QStringLiteral("192.168.8.0/24")));
  const auto lan = ui.waitFor({.name = QStringLiteral("Allow LAN access"), .role = kCheckBox});
  ASSERT_TRUE(lan);
  ASSERT_TRUE(ui.activate(*lan));
  ASSERT_TRUE(pollUntil([&] { return ui.info(*lan).checked; })) << ui.dump().toStdString();
  // A restarted tunnel: a new core, online again.
  const auto restarted = [&](const QList<qint64>& before) {
    return pollUntil(
        [&] {
          const QList<qint64> now = sharingCores(program);
          return now.size() == 1 && now != before && ui.info(*label).description == kOnline;
        },
        60000);
  };
  ASSERT_TRUE(restarted(beforeLan)) << ui.info(*label).description.toStdString();
  expectDestinations(networks, "LAN access on",
                     {webServer,
                      {"LAN host", QStringLiteral("192.168.8.20"), true},
                      {"LAN host as IPv4-mapped IPv6", QStringLiteral("::ffff:192.168.8.20"), true},
                      {"LAN host by name", QStringLiteral("lan.share.test"), true},
                      farHost,
                      farByName});

  // A remote operation while sharing is on reaches the server over its own
  // sharing core and the physical adapter (the preferred route goes nowhere).
  const auto deployment = ui.waitFor({.name = QStringLiteral("Deployment"), .role = kButton});
  ASSERT_TRUE(deployment) << ui.dump().toStdString();
  ASSERT_TRUE(ui.activate(*deployment));
  const auto testSsh = ui.waitFor({.name = QStringLiteral("Test SSH"), .role = kButton});
  ASSERT_TRUE(testSsh) << ui.dump().toStdString();
  ASSERT_TRUE(ui.activate(*testSsh));
  EXPECT_TRUE(pollUntil(
      [&] { return sshd.log().contains(QStringLiteral("Accepted password for root from 192.168.8.10")); },
      60000))
      << sshd.log().right(3000).toStdString() << ui.dump().toStdString() << zelk.log().toStdString();
  EXPECT_TRUE(pollUntil([&] { return sshd.log().contains(QStringLiteral("req exec")); }, 30000))
      << "no command ran on the server";
  // The channel's own core ends with the operation; the tunnel's stays.
  EXPECT_TRUE(pollUntil([&] { return sharingCores(program).size() == 1; }, 60000))
      << "the control channel's core outlived its operation";

  // The tunnel starts again on a new physical address, and when its core is
  // killed; either way remote devices get through again.
  const struct {
    const char* what;
    std::function<void(qint64 core)> act;
  } restarts[] = {
      {"a new address on phys0",
       [&](qint64) {
         ipTool({QStringLiteral("-n"), networks.home, QStringLiteral("addr"), QStringLiteral("add"),
                 QStringLiteral("192.168.8.11/24"), QStringLiteral("dev"), QStringLiteral("phys0")});
       }},
      {"the core killed", [](qint64 core) { ::kill(pid_t(core), SIGKILL); }},
  };
  for (const auto& r : restarts) {
    const QList<qint64> before = sharingCores(program);
    ASSERT_EQ(before.size(), 1) << r.what;
    r.act(before.front());
    ASSERT_TRUE(restarted(before)) << r.what << ": " << ui.info(*label).description.toStdString();
    EXPECT_TRUE(pollUntil([&] { return remoteDeviceAsks(networks, webServer.host) == kThroughHome; }))
        << r.what;
  }

  // Off: the core ends and the device has no way through.
  ASSERT_TRUE(ui.activate(*quickSwitch));
  ASSERT_TRUE(pollUntil([&] { return ui.info(*label).description == QStringLiteral("Sharing off"); }))
      << ui.info(*label).description.toStdString();
  EXPECT_TRUE(pollUntil([&] { return sharingCores(program).isEmpty(); }))
      << "the sharing core outlived the switch";
  EXPECT_TRUE(remoteDeviceAsks(networks, webServer.host).isEmpty());

  // On again, then the program shuts down: no sharing core is left anywhere.
  ASSERT_NO_FATAL_FAILURE(switchOn());
  ASSERT_EQ(sharingCores(program).size(), 1);
  EXPECT_EQ(zelk.send("shutdownForUpdate"), 1);
  ASSERT_TRUE(zelk.running().waitForFinished(30000)) << zelk.log().toStdString();
  EXPECT_TRUE(pollUntil([&] { return sharingCores(std::nullopt).isEmpty(); }))
      << "a sharing core outlived the program";
  portal.kill();
  portal.waitForFinished();
}

// The server card's sharing switch prepares the server for this computer,
// over SSH through the sharing core and the physical adapter (the preferred
// route goes nowhere): the first time the server gets this computer's entry
// and only its port opened; switched off and on again, the entry in place
// is reused and nothing is applied; a server whose Xray is too old for the
// sharing routes is refused with the reason shown, its document untouched.
TEST(NetworkSharingNamespaces, TheServerSwitchPreparesTheServerOnceAndRefusesAnOldCore) {
  SharingNetworks networks;
  if (const QString why = networks.build(); !why.isEmpty()) ZELK_SKIP_OR_FAIL_IN_CI(why.toStdString());
  deploymenttest::RemoteServer remote;
  if (const QString why = remote.prepare(); !why.isEmpty()) ZELK_SKIP_OR_FAIL_IN_CI(why.toStdString());
  remote.login.listenAddress = QStringLiteral("203.0.113.1");
  ASSERT_TRUE(networks.inside(networks.router, [&] { return remote.launch(); }).isEmpty());

  // Deployed, nothing shared yet; sharing off and no server enabled.
  DeploymentServer server = remote.record();
  server.id = QStringLiteral("s1");
  server.name = QStringLiteral("Router box");
  server.host = QStringLiteral("203.0.113.1");
  server.fingerprint = remote.sshd.hostKeyFingerprint();
  server = remote.deploy(server);
  ASSERT_NO_FATAL_FAILURE(writeStores(server, sharingRecord({})));
  const std::string deployed = remote.config().dump();
  const std::string entryTag = "zelk-share-out-" + kDeviceId.toStdString();
  ASSERT_EQ(deployed.find(entryTag), std::string::npos);

  UiDriver ui;
  ZelkProgram zelk;
  ASSERT_TRUE(ui.ready()) << ui.failure().toStdString();
  ASSERT_NO_FATAL_FAILURE(startAtHome(ui, zelk, networks));
  const auto page = ui.waitFor({.name = QStringLiteral("Deployment"), .role = kButton});
  ASSERT_TRUE(page) << ui.dump().toStdString();
  ASSERT_TRUE(ui.activate(*page));
  const auto card = ui.waitFor({.name = server.name, .role = kButton});
  ASSERT_TRUE(card) << ui.dump().toStdString();
  ASSERT_TRUE(ui.activate(*card));
  const auto nodeSwitch =
      ui.waitFor({.name = QStringLiteral("Connect this computer’s network"), .role = kCheckBox});
  ASSERT_TRUE(nodeSwitch) << ui.dump().toStdString();
  const QString device = QSysInfo::machineHostName() + QStringLiteral(" · ");
  ASSERT_TRUE(pollUntil([&] {
    const ControlInfo info = ui.info(*nodeSwitch);
    return info.enabled &&
           info.description == device + "Enable local network sharing using the bottom-left switch";
  })) << ui.info(*nodeSwitch).description.toStdString();
  remote.takeCalls();

  // Flips the switch and waits until the operation it started has ended.
  const auto flip = [&](bool on) {
    ASSERT_TRUE(ui.activate(*nodeSwitch));
    ASSERT_TRUE(pollUntil(
        [&] {
          const ControlInfo info = ui.info(*nodeSwitch);
          return info.enabled && info.checked == on;
        },
        90000))
        << ui.info(*nodeSwitch).description.toStdString() << "\n"
        << remote.box.log().toStdString() << zelk.log().toStdString();
  };

  // On while sharing is off: it offers to switch sharing on first; "Continue".
  ASSERT_TRUE(ui.activate(*nodeSwitch));
  const auto go = ui.waitFor({.name = QStringLiteral("Continue"), .role = kButton});
  ASSERT_TRUE(go) << ui.dump().toStdString();
  ASSERT_TRUE(ui.activate(*go));
  ASSERT_TRUE(pollUntil(
      [&] {
        const ControlInfo info = ui.info(*nodeSwitch);
        return info.enabled && info.checked;
      },
      90000))
      << ui.info(*nodeSwitch).description.toStdString() << "\n"
      << remote.box.log().toStdString() << zelk.log().toStdString();
  // The session came in through the physical adapter.
  EXPECT_TRUE(remote.sshd.log().contains(QStringLiteral("from 192.168.8.10")))
      << remote.sshd.log().toStdString();
  const std::string prepared = remote.config().dump();
  EXPECT_NE(prepared.find(entryTag), std::string::npos) << prepared;
  const nlohmann::ordered_json shares = remote.config()["zelk"]["networkShares"];
  ASSERT_EQ(shares.size(), 1u) << shares.dump();
  EXPECT_EQ(shares[0].value("deviceId", ""), kDeviceId.toStdString());
  const int port = shares[0].value("port", 0);
  EXPECT_EQ(port, server.port);
  {
    QStringList firewall;
    const QString calls = remote.takeCalls();
    for (const QString& line : calls.split(QLatin1Char('\n')))
      if (line.startsWith(QStringLiteral("ufw"))) firewall << line;
    EXPECT_EQ(firewall, QStringList{QStringLiteral("ufw allow %1/tcp").arg(port)}) << calls.toStdString();
    EXPECT_TRUE(calls.contains(QStringLiteral("systemctl restart xray\n"))) << calls.toStdString();
  }

  // Off and on again: the server is asked, and its entry stands as it is.
  ASSERT_NO_FATAL_FAILURE(flip(false));
  ASSERT_NO_FATAL_FAILURE(flip(true));
  {
    const QString calls = remote.takeCalls();
    EXPECT_TRUE(calls.contains(QStringLiteral("systemctl is-active"))) << "the server was not inspected";
    EXPECT_FALSE(calls.contains(QStringLiteral("systemctl restart"))) << calls.toStdString();
    EXPECT_FALSE(calls.contains(QStringLiteral("ufw"))) << calls.toStdString();
  }
  EXPECT_EQ(remote.config().dump(), prepared);

  // An Xray of 26.3.26 cannot carry the sharing routes.
  {
    QFile version(remote.box.path(QStringLiteral("xray-version")));
    ASSERT_TRUE(version.open(QIODevice::WriteOnly));
    version.write("26.3.26");
  }
  ASSERT_NO_FATAL_FAILURE(flip(false));
  ASSERT_TRUE(ui.activate(*nodeSwitch));
  const QString refusal =
      QStringLiteral("Bad state: Sharing requires Xray 26.3.27 or later. Redeploy to update the core.");
  EXPECT_TRUE(ui.waitFor({.name = refusal}, 90000)) << ui.failure().toStdString();
  ASSERT_TRUE(pollUntil(
      [&] {
        const ControlInfo info = ui.info(*nodeSwitch);
        return info.enabled && !info.checked && info.description == device + refusal;
      },
      90000))
      << ui.info(*nodeSwitch).description.toStdString();
  EXPECT_EQ(remote.config().dump(), prepared);
  {
    const QString calls = remote.takeCalls();
    EXPECT_FALSE(calls.contains(QStringLiteral("systemctl restart"))) << calls.toStdString();
    EXPECT_FALSE(calls.contains(QStringLiteral("ufw"))) << calls.toStdString();
  }

  EXPECT_EQ(zelk.send("shutdownForUpdate"), 1);
  ASSERT_TRUE(zelk.running().waitForFinished(30000)) << zelk.log().toStdString();
  for (const QString& log : {zelk.log(), zelk.errors(), remote.sshd.log(), remote.box.log()})
    EXPECT_FALSE(log.contains(remote.login.password));
}

// With the sharing core we ship, which speaks no Reality, switching sharing
// on sends nothing to the server: the footer says why.
TEST(NetworkSharingNamespaces, TheShippedCoreRefusesRealityAndTheFooterSaysSo) {
  SharingNetworks networks;
  if (const QString why = networks.build(); !why.isEmpty()) ZELK_SKIP_OR_FAIL_IN_CI(why.toStdString());
  // The server's sharing entry: a listener that would see the account first.
  QTcpServer server;
  ASSERT_TRUE(networks.inside(networks.router, [&] {
    return server.listen(QHostAddress(QStringLiteral("203.0.113.1")), kTunnelPort);
  })) << server.errorString().toStdString();
  DeploymentServer record = deploymenttest::readyServer();
  record.id = QStringLiteral("s1");
  record.name = QStringLiteral("Router box");
  record.host = QStringLiteral("203.0.113.1");
  DeploymentNetworkShare share;
  share.deviceId = kDeviceId;
  share.deviceName = QStringLiteral("home");
  share.uuid = kAccount;
  share.port = kTunnelPort;
  share.publicKey = QStringLiteral("pk");
  share.shortId = QStringLiteral("0a1b");
  share.sni = QStringLiteral("www.example.com");
  record.networkShares.push_back(share);
  ASSERT_NO_FATAL_FAILURE(writeStores(record, sharingRecord({record.id})));

  UiDriver ui;
  ZelkProgram zelk;
  ASSERT_TRUE(ui.ready()) << ui.failure().toStdString();
  ASSERT_NO_FATAL_FAILURE(startAtHome(ui, zelk, networks, {}, true));
  const auto label = ui.waitFor({.name = QStringLiteral("Local sharing"), .role = kButton});
  ASSERT_TRUE(label) << ui.failure().toStdString();
  const auto quickSwitch = ui.waitFor({.name = QStringLiteral("Share local network"), .role = kCheckBox});
  ASSERT_TRUE(quickSwitch) << ui.dump().toStdString();
  ASSERT_TRUE(pollUntil([&] { return ui.info(*quickSwitch).enabled; })) << ui.dump().toStdString();
  ASSERT_TRUE(ui.activate(*quickSwitch));
  const auto go = ui.waitFor({.name = QStringLiteral("Continue"), .role = kButton});
  ASSERT_TRUE(go) << ui.dump().toStdString();
  ASSERT_TRUE(ui.activate(*go));
  const QString refused = QStringLiteral(
      "This sharing core cannot reach Reality servers; set an Xray program for network sharing (see "
      "README).");
  ASSERT_TRUE(pollUntil([&] { return ui.info(*label).description == refused; }, 60000))
      << ui.info(*label).description.toStdString() << "\n"
      << zelk.log().toStdString();
  EXPECT_FALSE(server.hasPendingConnections()) << "the account went out in clear";
}

}  // namespace
}  // namespace zelk::e2e
