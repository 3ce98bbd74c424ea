// The runtime against the real sharing core ("zelk-share" in bin/) and its
// server half ("share_portal"): the documents the runtime writes are served,
// the probe comes back through the tunnel, and remote devices reach only what
// the rules allow. Everything stays on 127.0.0.1, leaving through "lo".
//
// Each case runs again inside a network namespace of its own. The runtime
// picks the core's ports by binding port 0 and releasing it; on a machine
// where other programs keep opening listeners (the other tests, in parallel),
// one of them can take such a port before the core binds it, and the case
// then talks to a stranger.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QNetworkDatagram>
#include <QProcess>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUdpSocket>

#include "core/base/fake_clock.h"
#include "features/network_sharing/services/windows_sharing_runtime.h"
#include "tests/features/network_sharing/support/sharing_fakes.h"
#include "tests/support/free_port.h"
#include "tests/support/network_namespace.h"
#include "tests/support/task_runner.h"
#include "tests/support/test_env.h"
#include "tests/tools/core/test_pki.h"
#include "tests/tools/share/test_doh_server.h"

namespace zelk {
namespace {

using sharingtest::sharedServer;

class CoreControlConnection final : public DeploymentConnection {
 public:
  QCoro::Task<QString> run(QString, DeploymentRunOptions) override { co_return QString(); }
  void close() override {}
  QString fingerprint() const override { return {}; }
};

// Echoes every byte back.
class CoreEchoServer : public QTcpServer {
 public:
  CoreEchoServer() {
    listen(QHostAddress::LocalHost);
    connect(this, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* socket = nextPendingConnection()) {
        ++accepted;
        connect(socket, &QTcpSocket::readyRead, socket, [socket] { socket->write(socket->readAll()); });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
      }
    });
  }
  int accepted = 0;
};

// The test's resolver, on 127.0.0.1.
class CoreDohServer : public test::TestDohServer {
 public:
  explicit CoreDohServer(const test::TestPki& pki) : TestDohServer(pki) { listen(QHostAddress::LocalHost); }
};

class SharingCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::inside()) return test::runInsideNamespace();
    ASSERT_TRUE(test::ip(QStringLiteral("link set lo up")));
    doh.names.insert("echo.test", QByteArray("\x7f\x00\x00\x01", 4));
    QFile ca(m_folder.filePath(QStringLiteral("ca.pem")));
    ASSERT_TRUE(ca.open(QIODevice::WriteOnly));
    ca.write(pki.caPem);
    ca.close();
    qputenv("ZELK_SHARE_CA", ca.fileName().toLocal8Bit());
    server.host = QStringLiteral("127.0.0.1");
    server.sshPort = echo.serverPort();
    server.networkShares[0].port = test::freePort();
    socksPort = test::freePort();
    const DeploymentNetworkShare& share = server.networkShares[0];
    QFile devices(m_folder.filePath(QStringLiteral("devices.json")));
    ASSERT_TRUE(devices.open(QIODevice::WriteOnly));
    devices.write(
        QByteArray::fromStdString(nlohmann::json{{"devices",
                                                  {{{"name", "desk"},
                                                    {"account", share.uuid.toStdString()},
                                                    {"probeAccount", share.probeUuid().toStdString()},
                                                    {"healthDomain", share.healthDomain().toStdString()}}}}}
                                      .dump()));
    devices.close();
    portal.setProcessChannelMode(QProcess::MergedChannels);
    portal.start(test::binDir() + QStringLiteral("/share_portal"),
                 {devices.fileName(), QStringLiteral("127.0.0.1:%1").arg(share.port),
                  QStringLiteral("127.0.0.1:%1").arg(socksPort)});
    ASSERT_TRUE(test::waitUntil([&] { return portalOutput().contains("socks"); }))
        << portalOutput().constData();
  }
  void TearDown() override {
    portal.kill();
    portal.waitForFinished();
  }
  QByteArray portalOutput() {
    m_portalOutput += portal.readAll();
    return m_portalOutput;
  }
  // Our core speaks no Reality and refuses the runtime's documents as they
  // are; the portal pair runs them with plain VLESS, which it serves only on
  // loopback. The core is started through a script that changes just that.
  QString plainOnLoopback(const QString& core) {
    const QString path = m_folder.filePath(QStringLiteral("plain-%1").arg(++m_wrappers));
    QFile script(path);
    if (!script.open(QIODevice::WriteOnly)) return {};
    script.write("#!/bin/bash\nexec '" + QFile::encodeName(core) +
                 "' \"$@\" < <(sed 's/\"security\":\"reality\"/\"security\":\"none\"/g')\n");
    script.close();
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
  }
  // The tests' build of the core, which trusts the test's authority.
  std::unique_ptr<WindowsSharingRuntime> runtime(const QString& core = QStringLiteral(ZELK_TEST_SHARE_CORE)) {
    return runtimeOf(plainOnLoopback(core));
  }
  std::unique_ptr<WindowsSharingRuntime> runtimeOf(const QString& core) {
    const QString resolver = QStringLiteral("https://127.0.0.1:%1/dns-query").arg(doh.serverPort());
    return std::make_unique<WindowsSharingRuntime>(
        [this](const std::string& method, engine::ChannelValue) {
          if (method == "physicalNetwork") return SharedResult<engine::ChannelValue>::completed(physical);
          return SharedResult<engine::ChannelValue>::completed(engine::ChannelValue());
        },
        clock,
        [resolver] {
          return SharingResolvers{resolver, resolver, resolver};
        },
        core,
        [this](DeploymentServer, int port) -> QCoro::Task<std::shared_ptr<DeploymentConnection>> {
          controlPorts.push_back(port);
          co_return std::make_shared<CoreControlConnection>();
        });
  }
  // Settles with the clock moving about as fast as real time: the runtime
  // paces its attempts on it.
  template <typename T>
  bool settleMoving(const SharedResult<T>& result) {
    QElapsedTimer real;
    real.start();
    qint64 moved = 0;
    return test::waitUntil([&] {
      const qint64 now = real.elapsed();
      clock.advance(Millis(now - moved));
      moved = now;
      return result.isDone();
    });
  }
  std::shared_ptr<SharingTunnel> startTunnel(WindowsSharingRuntime& sharing, const QStringList& lan) {
    SharedResult<std::shared_ptr<SharingTunnel>> started =
        sharing.start(server, server.networkShares[0], kLoopback, lan);
    EXPECT_TRUE(test::settle(started));
    std::shared_ptr<SharingTunnel> tunnel = started.get();
    // Online once the probe comes back through the portal and the tunnel.
    EXPECT_TRUE(test::waitUntil([&] {
      SharedResult<bool> probed = tunnel->probe();
      return settleMoving(probed) && probed.get();
    }));
    return tunnel;
  }

  // Asks the portal's SOCKS5 entry for a destination (address type, address
  // bytes) and says whether "ping" came back from the echo server.
  bool reachesEcho(char type, const QByteArray& address) {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, socksPort);
    if (!test::waitUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; })) return false;
    const quint16 port = echo.serverPort();
    socket.write(QByteArray("\x05\x01\x00\x05\x01\x00", 6) + type + address + char(port >> 8) +
                 char(port & 0xff) + "ping");
    QByteArray received;
    test::waitUntil(
        [&] {
          received += socket.readAll();
          return received.endsWith("ping") || socket.state() == QAbstractSocket::UnconnectedState;
        },
        3000);
    return received.size() == 2 + 10 + 4 && received.endsWith("ping");
  }

  const SharingNetwork kLoopback{"lo", "lo|127.0.0.1", true, false};
  QTemporaryDir m_folder;
  int m_wrappers = 0;
  test::TestPki pki = test::makeTestPki(QStringLiteral("127.0.0.1"));
  CoreEchoServer echo;
  CoreDohServer doh{pki};
  DeploymentServer server = sharedServer("a1");  // an id that keeps the account a UUID
  quint16 socksPort = 0;
  QProcess portal;
  QByteArray m_portalOutput;
  FakeClock clock;
  std::vector<int> controlPorts;
  engine::ChannelValue physical = engine::ChannelValue(engine::ChannelMap{
      {engine::ChannelValue(std::string("name")), engine::ChannelValue(std::string("lo"))},
      {engine::ChannelValue(std::string("signature")), engine::ChannelValue(std::string("lo|127.0.0.1"))},
      {engine::ChannelValue(std::string("ipv4")), engine::ChannelValue(true)},
      {engine::ChannelValue(std::string("ipv6")), engine::ChannelValue(false)},
  });
};

QByteArray coreName(const char* name) { return char(strlen(name)) + QByteArray(name); }

TEST_F(SharingCoreTest, RemoteDevicesReachOnlyWhatTheLanAllowanceOpens) {
  if (!test::inside()) return;
  const struct {
    const char* name;
    char type;
    QByteArray address;
  } destinations[] = {
      {"address", 1, QByteArray("\x7f\x00\x00\x01", 4)},
      {"IPv4-mapped IPv6", 4, QByteArray(10, '\0') + QByteArray("\xff\xff\x7f\x00\x00\x01", 6)},
      {"integer host", 3, coreName("2130706433")},
      {"name resolving to it", 3, coreName("echo.test")},
  };
  auto sharing = runtime();
  {
    std::shared_ptr<SharingTunnel> tunnel = startTunnel(*sharing, {QStringLiteral("127.0.0.1/32")});
    for (const auto& d : destinations) EXPECT_TRUE(reachesEcho(d.type, d.address)) << d.name;
    EXPECT_GT(doh.questions, 0);
    SharedResult<> stopped = tunnel->stop();
    ASSERT_TRUE(test::settle(stopped));
  }
  const int reached = echo.accepted;
  std::shared_ptr<SharingTunnel> tunnel = startTunnel(*sharing, {});
  for (const auto& d : destinations) EXPECT_FALSE(reachesEcho(d.type, d.address)) << d.name;
  EXPECT_EQ(echo.accepted, reached) << "a blocked destination was dialled";
  SharedResult<> stopped = tunnel->stop();
  ASSERT_TRUE(test::settle(stopped));
}

TEST_F(SharingCoreTest, TheCoreBesideTheProgramTrustsNoAuthorityFromTheEnvironment) {
  if (!test::inside()) return;
  // ZELK_SHARE_CA names the test's authority (SetUp), yet the program that
  // ships ignores it: the resolver's certificate fails, no question is asked
  // and the name stays unreachable while the address works.
  auto sharing = runtime(test::binDir() + QStringLiteral("/zelk-share"));
  std::shared_ptr<SharingTunnel> tunnel = startTunnel(*sharing, {QStringLiteral("127.0.0.1/32")});
  EXPECT_TRUE(reachesEcho(1, QByteArray("\x7f\x00\x00\x01", 4)));
  EXPECT_FALSE(reachesEcho(3, coreName("echo.test")));
  EXPECT_EQ(doh.questions, 0);
  SharedResult<> stopped = tunnel->stop();
  ASSERT_TRUE(test::settle(stopped));
}

TEST_F(SharingCoreTest, DnsQueriesOfRemoteDevicesAreAnsweredThroughTheResolvers) {
  if (!test::inside()) return;
  auto sharing = runtime();
  std::shared_ptr<SharingTunnel> tunnel = startTunnel(*sharing, {});
  QTcpSocket control;
  control.connectToHost(QHostAddress::LocalHost, socksPort);
  ASSERT_TRUE(test::waitUntil([&] { return control.state() == QAbstractSocket::ConnectedState; }));
  control.write(QByteArray("\x05\x01\x00\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 13));
  QByteArray reply;
  ASSERT_TRUE(test::waitUntil([&] {
    reply += control.readAll();
    return reply.size() >= 12;
  }));
  const quint16 relayPort = quint16(uint8_t(reply[10]) << 8 | uint8_t(reply[11]));
  QUdpSocket udp;
  ASSERT_TRUE(udp.bind(QHostAddress::LocalHost, 0));
  // To a private resolver address on port 53: answered, never dialled.
  const QByteArray query = QByteArray("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12) +
                           coreName("echo") + coreName("test") + QByteArray("\x00\x00\x01\x00\x01", 5);
  udp.writeDatagram(QByteArray("\x00\x00\x00\x01\x0a\x00\x00\x35\x00\x35", 10) + query,
                    QHostAddress::LocalHost, relayPort);
  QByteArray answer;
  ASSERT_TRUE(test::waitUntil([&] {
    while (udp.hasPendingDatagrams()) answer = udp.receiveDatagram().data();
    return !answer.isEmpty();
  }));
  EXPECT_TRUE(answer.startsWith(QByteArray("\x00\x00\x00\x01\x0a\x00\x00\x35\x00\x35\x12\x34", 12)));
  EXPECT_TRUE(answer.endsWith(QByteArray("\x7f\x00\x00\x01", 4)));
  SharedResult<> stopped = tunnel->stop();
  ASSERT_TRUE(test::settle(stopped));
}

TEST_F(SharingCoreTest, TheControlChannelReachesTheServersSshPort) {
  if (!test::inside()) return;
  auto sharing = runtime();
  SharedResult<std::shared_ptr<DeploymentConnection>> opened =
      SharedResult<std::shared_ptr<DeploymentConnection>>::run(sharing->control(server));
  ASSERT_TRUE(settleMoving(opened));
  try {
    opened.get();
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
  ASSERT_EQ(controlPorts.size(), 1u);
  QTcpSocket socket;
  socket.connectToHost(QHostAddress::LocalHost, quint16(controlPorts[0]));
  ASSERT_TRUE(test::waitUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; }))
      << "the core's port refused: " << socket.errorString().toStdString();
  socket.write("ssh?");
  QByteArray received;
  EXPECT_TRUE(test::waitUntil([&] {
    received += socket.readAll();
    return received == "ssh?";
  }));
  opened.get()->close();
}

TEST_F(SharingCoreTest, ARealityDocumentSendsNothingAndTheRefusalIsReported) {
  if (!test::inside()) return;
  // The server end is a listener of the test's own: with plain VLESS the
  // account would be its first bytes.
  QTcpServer listener;
  ASSERT_TRUE(listener.listen(QHostAddress::LocalHost));
  DeploymentServer target = server;
  target.networkShares[0].port = listener.serverPort();
  auto sharing = runtimeOf(test::binDir() + QStringLiteral("/zelk-share"));
  SharedResult<std::shared_ptr<SharingTunnel>> started =
      sharing->start(target, target.networkShares[0], kLoopback, {});
  ASSERT_TRUE(test::settle(started));
  std::shared_ptr<SharingTunnel> tunnel = started.get();
  ASSERT_TRUE(test::waitUntil([&] { return !tunnel->alive(); }));
  EXPECT_FALSE(listener.hasPendingConnections());
  EXPECT_EQ(doh.questions, 0);

  SharedResult<std::shared_ptr<SharingTunnel>> again =
      sharing->start(target, target.networkShares[0], kLoopback, {});
  ASSERT_TRUE(test::settle(again));
  ASSERT_TRUE(again.isFailed());
  try {
    std::rethrow_exception(again.error());
  } catch (const SharingCoreRefusal& refusal) {
    EXPECT_EQ(refusal.message(),
              "This sharing core cannot reach Reality servers; set an Xray program for network sharing (see "
              "README).");
  } catch (...) {
    ADD_FAILURE() << "not the refusal";
  }
  EXPECT_FALSE(listener.hasPendingConnections());
}

}  // namespace
}  // namespace zelk
