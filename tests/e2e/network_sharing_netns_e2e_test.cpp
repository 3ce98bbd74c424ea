// Local network sharing for real: the program runs in a "home" network
// namespace whose only way out is its physical adapter phys0 (marked
// physical by a sysfs folder of the test's own), and the server half of the
// tunnel (share_portal) runs in a "router" namespace with a web server of the
// test. Switching sharing on in the footer starts the sharing core beside the
// program, and a remote device in the router namespace reaches the web server
// through the portal and this computer; switching off ends the core. Needs
// root (ip netns); skipped otherwise.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>

#include "core/storage/secure_storage.h"
#include "features/deployment/models/deployment_stored_list.h"
#include "tests/e2e/ui_driver.h"
#include "tests/e2e/zelk_program.h"
#include "tests/support/task_runner.h"
#include "tests/support/test_env.h"

namespace zelk::e2e {
namespace {

const QString kButton = QStringLiteral("push button");
const QString kCheckBox = QStringLiteral("check box");
const QString kDeviceId = QStringLiteral("5f0c1d2e-3a4b-4c5d-8e6f-708192a3b4c5");
const QString kAccount = QStringLiteral("0d9e8f7a-6b5c-4d3e-9f2a-1b0c9d8e7f6a");
constexpr quint16 kTunnelPort = 24443;
constexpr quint16 kSocksPort = 1080;
constexpr quint16 kWebPort = 8080;

// `ip` with its words; the output, or nothing with `ok` false.
QString ipTool(const QStringList& words, bool* ok = nullptr) {
  QProcess process;
  process.setProcessChannelMode(QProcess::MergedChannels);
  process.start(QStringLiteral("ip"), words);
  const bool done = process.waitForFinished(10000) && process.exitStatus() == QProcess::NormalExit &&
                    process.exitCode() == 0;
  if (ok != nullptr) *ok = done;
  return QString::fromUtf8(process.readAll());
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
        {"-n", home, "route", "add", "default", "via", "192.168.8.1", "dev", "phys0"},
        {"-n", router, "link", "set", peer, "name", "lan0"},
        {"-n", router, "link", "set", "lo", "up"},
        {"-n", router, "addr", "add", "192.168.8.1/24", "dev", "lan0"},
        {"-n", router, "link", "set", "lan0", "up"},
        // The server's address and a web server's, both far from home.
        {"-n", router, "addr", "add", "203.0.113.1/32", "dev", "lo"},
        {"-n", router, "addr", "add", "198.51.100.7/32", "dev", "lo"},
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

  const QString home;
  const QString router;
};

// Writes the folder the host's reader takes for /sys/class/net: phys0 is a
// wired adapter with hardware behind it.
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

// This computer's id, a server whose sharing entry belongs to it and the
// sharing record with that server enabled, sharing itself off.
void seedSecureStore() {
  DeploymentServer server;
  server.id = QStringLiteral("s1");
  server.name = QStringLiteral("Router box");
  server.host = QStringLiteral("203.0.113.1");
  server.status = QStringLiteral("ready");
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
  SecureStorage store;
  const QString record =
      QStringLiteral(R"({"deviceId":"%1","enabled":false,"allowLan":false,"lanNetworks":"",)"
                     R"("servers":["s1"],"serviceMode":false})")
          .arg(kDeviceId);
  for (SharedResult<> written :
       {store.write(QString::fromLatin1(SecureStorage::kDeviceIdKey), kDeviceId),
        store.writeDeployments(QString::fromStdString(writeStoredDeploymentServers({server}))),
        store.writeNetworkSharing(record)}) {
    ASSERT_TRUE(test::settle(written));
    written.get();
  }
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

// The program's sharing cores: processes of the built zelk-share whose
// parent it is.
int sharingCores(qint64 parent) {
  const QString core = QFileInfo(test::binDir() + QStringLiteral("/zelk-share")).canonicalFilePath();
  int found = 0;
  for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    if (QFileInfo(QStringLiteral("/proc/") + entry + QStringLiteral("/exe")).symLinkTarget() != core)
      continue;
    QFile stat(QStringLiteral("/proc/") + entry + QStringLiteral("/stat"));
    if (!stat.open(QIODevice::ReadOnly)) continue;
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    found += fields.size() > 1 && fields[1].toLongLong() == parent;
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

// A remote device: asks the portal's SOCKS5 entry (inside the router
// namespace) for the web server; what came back, or nothing.
QByteArray remoteDeviceAsks(SharingNetworks& networks) {
  const int fd = networks.inside(networks.router, [] {
    const int made = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kSocksPort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Loopback: connected or refused at once.
    if (made >= 0 && ::connect(made, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(made);
      return -1;
    }
    return made;
  });
  if (fd < 0) return {};
  QTcpSocket socket;
  socket.setSocketDescriptor(fd);
  socket.write(QByteArray("\x05\x01\x00\x05\x01\x00\x01\xc6\x33\x64\x07", 11) + char(kWebPort >> 8) +
               char(kWebPort & 0xff) + "ping");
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

TEST(NetworkSharingNamespaces, TheFooterSwitchRunsTheSharingCoreForRemoteDevices) {
  SharingNetworks networks;
  if (const QString why = networks.build(); !why.isEmpty()) GTEST_SKIP() << why.toStdString();
  ASSERT_NO_FATAL_FAILURE(seedSecureStore());

  // The router: the web server and the portal.
  WebServer web;
  ASSERT_TRUE(networks.inside(networks.router, [&] {
    return web.listen(QHostAddress(QStringLiteral("198.51.100.7")), kWebPort);
  })) << web.errorString().toStdString();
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
  EXPECT_TRUE(remoteDeviceAsks(networks).isEmpty()) << "no device tunnel yet";

  // The program at home, its /sys/class/net the fixture's.
  UiDriver ui;
  ZelkProgram zelk;
  ASSERT_TRUE(ui.ready()) << ui.failure().toStdString();
  zelk.setLauncher({QStringLiteral("ip"), QStringLiteral("netns"), QStringLiteral("exec"), networks.home,
                    QStringLiteral("sh"), QStringLiteral("-c"),
                    QStringLiteral("mount --bind \"$0\" /sys/class/net && exec \"$@\""), physicalFixture()});
  zelk.start({}, ui.programEnvironment());
  ASSERT_TRUE(zelk.waitUntilListening()) << zelk.errors().toStdString();
  ASSERT_TRUE(ui.attach(zelk.running())) << ui.failure().toStdString() << zelk.errors().toStdString();
  ASSERT_TRUE(ui.declineFirstUseOffer()) << ui.failure().toStdString() << ui.dump().toStdString();
  const qint64 program = zelk.running().processId();

  const auto label = ui.waitFor({.name = QStringLiteral("Local sharing"), .role = kButton});
  ASSERT_TRUE(label) << ui.failure().toStdString();
  ASSERT_TRUE(pollUntil([&] { return ui.info(*label).description == QStringLiteral("Sharing off"); }))
      << ui.info(*label).description.toStdString();
  const auto quickSwitch = ui.waitFor({.name = QStringLiteral("Share local network"), .role = kCheckBox});
  ASSERT_TRUE(quickSwitch) << ui.dump().toStdString();
  ASSERT_TRUE(pollUntil([&] { return ui.info(*quickSwitch).enabled; })) << ui.dump().toStdString();
  EXPECT_EQ(sharingCores(program), 0);

  // On: no link leaves through this computer yet, so it asks; "Continue".
  ASSERT_TRUE(ui.activate(*quickSwitch));
  const auto go = ui.waitFor({.name = QStringLiteral("Continue"), .role = kButton});
  ASSERT_TRUE(go) << ui.dump().toStdString();
  ASSERT_TRUE(ui.activate(*go));
  ASSERT_TRUE(pollUntil(
      [&] { return ui.info(*label).description == QStringLiteral("Sharing on · 1 online"); }, 60000))
      << ui.info(*label).description.toStdString() << "\n"
      << zelk.log().toStdString();
  EXPECT_EQ(sharingCores(program), 1);

  // A remote device reaches the web server, which sees this computer's
  // physical address.
  EXPECT_EQ(remoteDeviceAsks(networks), QByteArray("192.168.8.10\nping"));

  // Off: the core ends and the device has no way through.
  ASSERT_TRUE(ui.activate(*quickSwitch));
  ASSERT_TRUE(pollUntil([&] { return ui.info(*label).description == QStringLiteral("Sharing off"); }))
      << ui.info(*label).description.toStdString();
  EXPECT_TRUE(pollUntil([&] { return sharingCores(program) == 0; }))
      << "the sharing core outlived the switch";
  EXPECT_TRUE(remoteDeviceAsks(networks).isEmpty());

  EXPECT_EQ(zelk.send("shutdownForUpdate"), 1);
  ASSERT_TRUE(zelk.running().waitForFinished(30000)) << zelk.log().toStdString();
  portal.kill();
  portal.waitForFinished();
}

}  // namespace
}  // namespace zelk::e2e
