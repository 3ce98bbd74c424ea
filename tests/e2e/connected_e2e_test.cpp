// The real program connected through our core program: a node that is a
// SOCKS5 upstream run by the test, the desktop's proxy settings in a keyfile
// store under the test's own config folder (the GNOME settings backend), and
// the ways the program can end while connected.
#include <signal.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include "core/storage/box.h"
#include "core/storage/box_store.h"
#include "core/storage/box_value.h"
#include "features/nodes/models/node.h"
#include "tests/e2e/box_seed.h"
#include "tests/e2e/probe_origin.h"
#include "tests/e2e/started_program.h"
#include "tests/e2e/ui_driver.h"
#include "tests/e2e/upstream_node.h"
#include "tests/e2e/x_server.h"
#include "tests/e2e/zelk_program.h"
#include "tests/support/free_port.h"
#include "tests/support/task_runner.h"
#include "tests/support/test_env.h"
#include "tests/tools/core/test_peers.h"

namespace zelk::e2e {
namespace {

const QString kProxySchema = QStringLiteral("org.gnome.system.proxy");

QProcessEnvironment settingsEnvironment() {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("GSETTINGS_BACKEND"), QStringLiteral("keyfile"));
  return env;
}

QString gsettings(const QStringList& arguments) {
  QProcess p;
  p.setProcessEnvironment(settingsEnvironment());
  p.start(QStringLiteral("gsettings"), arguments);
  p.waitForFinished(10000);
  return QString::fromUtf8(p.readAllStandardOutput());
}

// Every proxy key of the desktop, as gsettings prints them.
QString desktopProxy() { return gsettings({QStringLiteral("list-recursively"), kProxySchema}); }

// A proxy of the user's own, which every end of the program must give back
// exactly as it was.
void setForeignProxy() {
  const QList<QStringList> keys = {
      {kProxySchema, QStringLiteral("mode"), QStringLiteral("manual")},
      {kProxySchema, QStringLiteral("ignore-hosts"), QStringLiteral("['localhost', 'intranet.example']")},
      {kProxySchema + QStringLiteral(".http"), QStringLiteral("host"), QStringLiteral("proxy.example")},
      {kProxySchema + QStringLiteral(".http"), QStringLiteral("port"), QStringLiteral("3128")},
      {kProxySchema + QStringLiteral(".https"), QStringLiteral("host"), QStringLiteral("secure.example")},
      {kProxySchema + QStringLiteral(".https"), QStringLiteral("port"), QStringLiteral("3129")},
  };
  for (const QStringList& key : keys) gsettings(QStringList{QStringLiteral("set")} + key);
}

// Our proxy, wholly written: every scheme at the mixed port.
bool pointsAt(const QString& settings, int port) {
  if (!settings.contains(QStringLiteral("proxy mode 'manual'"))) return false;
  for (const char* scheme : {"http", "https", "socks"}) {
    if (!settings.contains(QStringLiteral(".%1 host '127.0.0.1'").arg(QLatin1String(scheme))) ||
        !settings.contains(QStringLiteral(".%1 port %2").arg(QLatin1String(scheme)).arg(port))) {
      return false;
    }
  }
  return true;
}

// Whether the process has ended (a zombie counts as ended).
bool ended(qint64 pid) {
  QFile status(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!status.open(QIODevice::ReadOnly)) return true;
  const QByteArray text = status.readAll();
  const qsizetype close = text.lastIndexOf(')');
  return close < 0 || text.mid(close + 2, 1) == "Z";
}

// Our core program started by the program: its child running the core.
qint64 corePid(qint64 parent) {
  const QString core = QFileInfo(QStringLiteral(ZELK_TEST_CORE)).canonicalFilePath();
  for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
    bool number = false;
    const qint64 pid = entry.toLongLong(&number);
    if (!number) continue;
    if (QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).canonicalFilePath() != core) continue;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) continue;
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() > 1 && fields[1].toLongLong() == parent && !ended(pid)) return pid;
  }
  return 0;
}

// Whether anything listens on the loopback port now.
bool listening(int port) {
  QTcpSocket socket;
  socket.connectToHost(QHostAddress::LocalHost, quint16(port));
  return socket.waitForConnected(5000);
}

// The program's own gsettings, in front of the real one on its PATH: every
// change it makes to the desktop's proxy is written down with whether the
// mixed port took a connection at that moment. A change that points the
// desktop at a dead port, or leaves it pointing there, shows as "refused".
class ProxyWrites {
 public:
  explicit ProxyWrites(int mixedPort) : m_port(mixedPort) {
    QDir().mkpath(folder());
    const QString real = QStandardPaths::findExecutable(QStringLiteral("gsettings"));
    QFile script(folder() + QStringLiteral("/gsettings"));
    EXPECT_TRUE(script.open(QIODevice::WriteOnly | QIODevice::Truncate));
    script.write(QStringLiteral("#!/bin/bash\n"
                                "if [ \"$1\" = set ]; then\n"
                                "  if (exec 3<>/dev/tcp/127.0.0.1/%1) 2>/dev/null; then port=listening; "
                                "else port=refused; fi\n"
                                "  echo \"$* port=$port\" >>'%2'\n"
                                "fi\n"
                                "exec '%3' \"$@\"\n")
                     .arg(m_port)
                     .arg(logFile(), real)
                     .toUtf8());
    script.close();
    script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  }
  // The program's PATH with the recording copy first.
  QMap<QString, QString> environment() const {
    return {{QStringLiteral("PATH"), folder() + QLatin1Char(':') + qEnvironmentVariable("PATH")}};
  }
  // The changes since the last call.
  QStringList take() {
    QFile file(logFile());
    QStringList lines;
    if (file.open(QIODevice::ReadWrite)) {
      lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
      file.resize(0);
    }
    return lines;
  }

 private:
  static QString folder() { return test::sandboxRoot() + QStringLiteral("/proxy-writes"); }
  static QString logFile() { return folder() + QStringLiteral("/writes.log"); }
  int m_port;
};

// Every change was made while the mixed port listened.
void expectEveryChangeWithTheCoreListening(const QStringList& writes, const char* when) {
  EXPECT_FALSE(writes.isEmpty()) << when << ": the desktop's proxy was not changed";
  for (const QString& line : writes) {
    EXPECT_TRUE(line.endsWith(QLatin1String(" port=listening")))
        << when << ": a change while the core did not listen: " << line.toStdString();
  }
}

// The boxes a user who chose the upstream as their node would have: the
// node, the chosen ports and the choice to connect at start.
class ConnectedProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    apiPort = test::freePort();
    mixedPort = test::freePort();
    setForeignProxy();
    foreign = desktopProxy();
    ASSERT_TRUE(foreign.contains(QStringLiteral("proxy.example")))
        << "gsettings keyfile store: " << foreign.toStdString();
    ASSERT_NO_FATAL_FAILURE(seed({{"mihomo_api_port", BoxValue(std::int64_t(apiPort))},
                                  {"mihomo_mixed_port", BoxValue(std::int64_t(mixedPort))},
                                  {"last_node_id", BoxValue(std::int64_t(1))},
                                  {"auto_connect_on_start", BoxValue(true)}}));
    const Node node = upstreamNode(upstream.listenPort(), QStringLiteral("upstream"));
    ASSERT_NO_FATAL_FAILURE(seedBox(QStringLiteral("nodes_cache"),
                                    {{"nodes", BoxValue(BoxList{BoxValue::fromJson(node.toJson())})}}));
  }

  static void seed(std::vector<std::pair<BoxKey, BoxValue>> entries) {
    seedBox(QStringLiteral("settings"), std::move(entries));
  }

  QMap<QString, QString> environment() const {
    return {{QStringLiteral("TARNO_MIHOMO_PATH"), QStringLiteral(ZELK_TEST_CORE)},
            {QStringLiteral("GSETTINGS_BACKEND"), QStringLiteral("keyfile")},
            {QStringLiteral("XDG_CURRENT_DESKTOP"), QStringLiteral("GNOME")}};
  }

  // Starts the program and waits until it has connected: the desktop's
  // proxy points at the mixed port and the core runs under the program.
  void startConnected(ZelkProgram& zelk, const QStringList& arguments = {}) {
    QProcess& program = zelk.start(arguments, environment());
    ASSERT_NO_FATAL_FAILURE(waitConnected(zelk, program));
  }
  void waitConnected(ZelkProgram& zelk, QProcess& program) {
    ASSERT_TRUE(zelk.waitForLog(QStringLiteral("connecting -> connected"), 60000))
        << zelk.log().toStdString() << zelk.errors().toStdString();
    ASSERT_TRUE(pollUntil([&] { return pointsAt(desktopProxy(), mixedPort); }))
        << desktopProxy().toStdString() << zelk.log().toStdString();
    ASSERT_TRUE(pollUntil([&] { return (core = corePid(program.processId())) != 0; }))
        << "the core runs as the program's child";
    // The host took the core's id for watching: a refused id fails the start.
    EXPECT_TRUE(zelk.log().contains(QStringLiteral("Core started pid=%1").arg(core)))
        << zelk.log().toStdString();
    ASSERT_TRUE(zelk.waitUntilListening()) << zelk.errors().toStdString();
  }

  // Starts the program on the driver's display and waits until it has
  // connected, as `startConnected` does.
  void startConnectedOnDisplay(ZelkProgram& zelk, UiDriver& ui, const QMap<QString, QString>& extra = {}) {
    QMap<QString, QString> env = environment();
    env.insert(extra);
    ASSERT_NO_FATAL_FAILURE(startAttached(zelk, ui, env));
    ASSERT_NO_FATAL_FAILURE(waitConnected(zelk, zelk.running()));
  }

  // A request for a name only the upstream resolves, through the desktop's
  // proxy, reaches the test's server through the upstream.
  void expectTrafficThroughTheUpstream() {
    const QString url =
        QStringLiteral("http://%1:%2/hello").arg(QLatin1String(test::kProbeHost)).arg(origin.listenPort());
    EXPECT_EQ(fetchThrough(mixedPort, url), QStringLiteral("hello"));
    EXPECT_TRUE(upstream.requestedTargets().contains(
        QStringLiteral("%1:%2").arg(QLatin1String(test::kProbeHost)).arg(origin.listenPort())));
  }

  test::HttpTestServer origin;
  test::UpstreamProxy upstream{test::UpstreamProxy::Kind::Socks5};
  int apiPort = 0;
  int mixedPort = 0;
  QString foreign;
  qint64 core = 0;
};

TEST_F(ConnectedProgram, SigtermWhileConnectedGivesTheDesktopProxyBackAndStopsTheCore) {
  ZelkProgram zelk;
  ASSERT_NO_FATAL_FAILURE(startConnected(zelk));
  expectTrafficThroughTheUpstream();

  QProcess& program = zelk.running();
  ::kill(pid_t(program.processId()), SIGTERM);
  ASSERT_TRUE(program.waitForFinished(30000)) << zelk.log().toStdString();
  EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(program.exitCode(), 0) << zelk.errors().toStdString();
  EXPECT_EQ(desktopProxy().toStdString(), foreign.toStdString())
      << "the user's own proxy, exactly\n"
      << zelk.log().toStdString() << zelk.errors().toStdString();
  EXPECT_TRUE(pollUntil([&] { return ended(core); }, 10000)) << "no core outlives the program";
  EXPECT_TRUE(zelk.log().contains(QLatin1String("Application ended: terminated")))
      << zelk.log().toStdString();
  EXPECT_EQ(zelk.leftovers().join(QLatin1Char(' ')).toStdString(), "");
}

// Killed outright, nothing of the program runs: the core dies with it, the
// desktop keeps pointing at the dead port until the next start repairs it.
// The repair is part of start-up, not of a connect: a start that does not
// connect shows its window with the user's proxy already back. The user then
// connects again, and that run is killed too; the start after an update
// ("--updated") connects again as that run was, and its clean end gives the
// user's proxy back exactly.
TEST_F(ConnectedProgram, AfterAKillTheNextStartRepairsTheProxyAndConnectsAgain) {
  const auto killConnected = [this](QProcess& program) {
    ::kill(pid_t(program.processId()), SIGKILL);
    ASSERT_TRUE(program.waitForFinished(10000));
    EXPECT_TRUE(pollUntil([&] { return ended(core); }, 10000)) << "the core dies with the program";
    EXPECT_TRUE(pointsAt(desktopProxy(), mixedPort)) << "nothing of a killed program runs";
  };
  {
    ZelkProgram zelk;
    ASSERT_NO_FATAL_FAILURE(startConnected(zelk));
    ASSERT_NO_FATAL_FAILURE(killConnected(zelk.running()));
  }
  // The connection comes back from the record of the last run, not from the
  // choice to connect at every start.
  ASSERT_NO_FATAL_FAILURE(seed({{"auto_connect_on_start", BoxValue(false)}}));
  {
    QFile::remove(ZelkProgram::logFile());
    UiDriver ui;
    ZelkProgram zelk;
    ASSERT_NO_FATAL_FAILURE(startAttached(zelk, ui, environment()));
    const auto connect = ui.waitFor({.name = QStringLiteral("Connect"), .role = role::kButton}, 30000);
    ASSERT_TRUE(connect) << ui.failure().toStdString() << ui.dump().toStdString();
    EXPECT_EQ(desktopProxy().toStdString(), foreign.toStdString())
        << "the user's own proxy, before any connect\n"
        << zelk.log().toStdString();
    EXPECT_FALSE(zelk.log().contains(QLatin1String("-> connecting"))) << zelk.log().toStdString();

    // A press before the node list has loaded finds no node: the user
    // presses once the card names the node.
    ASSERT_TRUE(ui.waitFor({.name = QStringLiteral("Exit node: upstream")}, 30000))
        << ui.failure().toStdString();
    ASSERT_TRUE(ui.activate(*connect));
    ASSERT_NO_FATAL_FAILURE(waitConnected(zelk, zelk.running()));
    ASSERT_NO_FATAL_FAILURE(killConnected(zelk.running()));
  }

  QFile::remove(ZelkProgram::logFile());
  ZelkProgram zelk;
  QProcess& program = zelk.start({QStringLiteral("--updated")}, environment());
  ASSERT_NO_FATAL_FAILURE(waitConnected(zelk, program));
  expectTrafficThroughTheUpstream();

  EXPECT_EQ(zelk.send("shutdownForUpdate"), 1);
  ASSERT_TRUE(program.waitForFinished(30000)) << zelk.log().toStdString();
  EXPECT_EQ(program.exitCode(), 0) << zelk.errors().toStdString();
  EXPECT_EQ(desktopProxy().toStdString(), foreign.toStdString()) << "the user's own proxy, exactly";
  EXPECT_TRUE(pollUntil([&] { return ended(core); }, 10000));
}

// Disconnect gives the desktop's proxy back while the program keeps running:
// the user's own proxy exactly, the core ended and its port closed. The
// proxy goes first, so no request meets a dead port; Connect points it back
// once the new core listens.
TEST_F(ConnectedProgram, DisconnectGivesTheDesktopProxyBackAndConnectPointsItBack) {
  ProxyWrites writes(mixedPort);
  UiDriver ui;
  ZelkProgram zelk;
  ASSERT_NO_FATAL_FAILURE(startConnectedOnDisplay(zelk, ui, writes.environment()));
  QProcess& program = zelk.running();
  expectEveryChangeWithTheCoreListening(writes.take(), "connect");
  const qint64 first = core;

  const auto disconnect = ui.waitFor({.name = QStringLiteral("Disconnect"), .role = role::kButton}, 30000);
  ASSERT_TRUE(disconnect) << ui.failure().toStdString() << ui.dump().toStdString();
  ASSERT_TRUE(ui.activate(*disconnect));
  const auto connect = ui.waitFor({.name = QStringLiteral("Connect"), .role = role::kButton}, 30000);
  ASSERT_TRUE(connect) << ui.failure().toStdString() << zelk.log().toStdString();
  ASSERT_TRUE(zelk.waitForLog(QStringLiteral("disconnecting -> disconnected"))) << zelk.log().toStdString();
  EXPECT_EQ(desktopProxy().toStdString(), foreign.toStdString()) << "the user's own proxy, exactly\n"
                                                                 << zelk.log().toStdString();
  EXPECT_TRUE(pollUntil([&] { return ended(first); }, 10000)) << "the core has ended";
  EXPECT_EQ(corePid(program.processId()), 0);
  EXPECT_FALSE(listening(mixedPort)) << "the mixed port refuses";
  expectEveryChangeWithTheCoreListening(writes.take(), "disconnect");
  EXPECT_EQ(program.state(), QProcess::Running) << "the program keeps running";

  ASSERT_TRUE(ui.activate(*connect));
  ASSERT_TRUE(ui.waitFor({.name = QStringLiteral("Disconnect"), .role = role::kButton}, 60000))
      << ui.failure().toStdString() << zelk.log().toStdString();
  ASSERT_TRUE(pollUntil([&] { return pointsAt(desktopProxy(), mixedPort); }))
      << desktopProxy().toStdString() << zelk.log().toStdString();
  ASSERT_TRUE(pollUntil([&] { return (core = corePid(program.processId())) != 0; }));
  EXPECT_NE(core, first);
  expectEveryChangeWithTheCoreListening(writes.take(), "connect again");
  expectTrafficThroughTheUpstream();

  EXPECT_EQ(zelk.send("shutdownForUpdate"), 1);
  ASSERT_TRUE(program.waitForFinished(30000)) << zelk.log().toStdString();
  EXPECT_EQ(desktopProxy().toStdString(), foreign.toStdString());
}

// The core dies under the running program: the health checks notice it and
// start it again with the same document, and traffic flows through the node
// once more, with the desktop still pointing at the mixed port. The checks
// pass again (the egress probe reaches the test's stand-in through the node),
// so the program reads as connected again.
TEST_F(ConnectedProgram, AKilledCoreComesBackAndTrafficFlowsAgain) {
  LocalProbeOrigin probe(upstream);
  ASSERT_TRUE(probe.ready());
  QMap<QString, QString> env = environment();
  env.insert(QStringLiteral("ZELK_STANDIN_CA"), probe.caFile());
  ZelkProgram zelk;
  QProcess& program = zelk.start({}, env);
  ASSERT_NO_FATAL_FAILURE(waitConnected(zelk, program));
  const qint64 first = core;
  ::kill(pid_t(first), SIGKILL);
  ASSERT_TRUE(pollUntil([&] { return ended(first); }, 10000));

  // The checks run every 30 s: the first reports, the next restarts.
  ASSERT_TRUE(zelk.waitForLog(QStringLiteral("Restarting the configured core after health failure"), 120000))
      << zelk.log().toStdString();
  ASSERT_TRUE(zelk.waitForLog(QStringLiteral("recovering -> connected"), 60000)) << zelk.log().toStdString();
  ASSERT_TRUE(pollUntil([&] { return (core = corePid(program.processId())) != 0; }));
  EXPECT_NE(core, first);
  EXPECT_TRUE(pointsAt(desktopProxy(), mixedPort)) << desktopProxy().toStdString();
  expectTrafficThroughTheUpstream();

  EXPECT_EQ(zelk.send("shutdownForUpdate"), 1);
  ASSERT_TRUE(program.waitForFinished(30000)) << zelk.log().toStdString();
  EXPECT_EQ(desktopProxy().toStdString(), foreign.toStdString());
  EXPECT_TRUE(pollUntil([&] { return ended(core); }, 10000));
}

}  // namespace
}  // namespace zelk::e2e
