/*
 * Checks the connectivity tester against real core processes, and the delay request beneath it
 * against scripted HTTP answers. In the live tests a probe core receives a delay request on its
 * controller and reaches the test URL through a local SOCKS5 upstream, so a positive latency
 * proves the whole path. The fixture's start log and its search for leftovers then show how many
 * cores ran and that none stayed behind. Shell scripts take the core's place where a start has to
 * fail or hang. The tests of time limits use a fake clock, which moves only when the test advances
 * it.
 */
#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include "core/base/fake_clock.h"
#include "core/mihomo/mihomo_exceptions.h"
#include "features/nodes/services/node_connectivity_tester.h"
#include "features/nodes/services/probe_http_client.h"
#include "tests/features/nodes/services/node_probe_fixture.h"
#include "tests/tools/core/test_peers.h"

namespace zelk {
namespace {

using namespace std::chrono_literals;
using test::ProbeFixture;

class ConnectivityTest : public ProbeFixture {
 protected:
  // Built on demand because the origin's listening port is part of it.
  QString probeUrl() const {
    return QStringLiteral("http://") + QLatin1String(test::kProbeHost) + QLatin1Char(':') +
           QString::number(m_origin.listenPort()) + QStringLiteral("/204");
  }
  // All nodes lead to the same upstream and differ only in their ids, which count up from firstId:
  // liveNodes(3) gives 1, 2 and 3.
  QList<Node> liveNodes(int count, std::int64_t firstId = 1) const {
    QList<Node> out;
    for (int i = 0; i < count; ++i)
      out << socksNode(firstId + i, QStringLiteral("127.0.0.1"), m_upstream.listenPort());
    return out;
  }
  NodeConnectivityTester tester() const { return NodeConnectivityTester(core(), probeUrl()); }

  // Writes an executable shell script that stands in for the core.
  QString fakeCore(const QString& body) const {
    // There is one fixed path, so each call replaces the script before it. A tester made from an
    // earlier call would run the newer body.
    const QString path = test::sandboxRoot() + QStringLiteral("/fake-core.sh");
    QFile file(path);
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write("#!/bin/sh\n" + body.toUtf8() + "\n");
    // Closing writes out what QFile still buffers, so the script is complete before anything runs
    // it.
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
  }

  test::HttpTestServer m_origin;
  test::UpstreamProxy m_upstream{test::UpstreamProxy::Kind::Socks5};
};

// The status a running probe core's controller gives a GET; the core is a
// process of its own, so the call may block.
int controllerStatus(const QString& controller, const QByteArray& path, const QByteArray& bearer) {
  QTcpSocket socket;
  // The port is what follows the last colon of the controller's address; the host part is ignored
  // because the core runs on this machine.
  socket.connectToHost(QHostAddress::LocalHost, quint16(controller.section(QLatin1Char(':'), -1).toInt()));
  if (!socket.waitForConnected(10000)) return 0;
  QByteArray request =
      "GET " + path + " HTTP/1.1\r\nHost: " + controller.toLatin1() + "\r\nConnection: close\r\n";
  // An empty bearer sends no Authorization header at all, which is a different case from sending a
  // wrong one.
  if (!bearer.isEmpty()) request += "Authorization: Bearer " + bearer + "\r\n";
  socket.write(request + "\r\n");
  QByteArray answer;
  while (!answer.contains("\r\n") && socket.waitForReadyRead(10000)) answer += socket.readAll();
  // "HTTP/1.1 " is nine characters long, so the three from index 9 are the code: "HTTP/1.1 401
  // Unauthorized" gives 401. A failed connection or any other answer gives 0, which no expected
  // status equals.
  return answer.startsWith("HTTP/1.1 ") ? answer.mid(9, 3).toInt() : 0;
}

TEST_F(ConnectivityTest, AnEmptyListNeedsNoCoreAndAMissingCoreFails) {
  // No core path is given at all, yet the empty list must return an empty result and not the
  // missing-core failure.
  NodeConnectivityTester missing(std::nullopt, probeUrl());
  EXPECT_TRUE(test::await(missing.test({})).empty());
  NodeConnectivityTester nowhere(test::sandboxRoot() + QStringLiteral("/no-such-core"), probeUrl());
  try {
    test::await(nowhere.test(liveNodes(1)));
    FAIL() << "no failure";
  } catch (const MihomoUnavailableException& e) {
    EXPECT_EQ(e.message(), QStringLiteral("未找到 Mihomo 内核，无法执行真连接检测。"));
  }
  // A file that cannot run is no start failure to halve away: the test fails.
  const QString inert = fakeCore(QStringLiteral("exit 0"));
  // Without its execute permission the script cannot be started by any batch, so splitting the
  // three nodes would only repeat the failure. The exception has to come through instead of three
  // zero latencies.
  QFile::setPermissions(inert, QFile::ReadOwner | QFile::WriteOwner);
  NodeConnectivityTester cannotRun(inert, probeUrl());
  EXPECT_THROW(test::await(cannotRun.test(liveNodes(3))), MihomoUnavailableException);
  EXPECT_TRUE(starts().isEmpty());
}

TEST_F(ConnectivityTest, TestsBatchesOfFiftyEachWithItsOwnCoreFolderAndPort) {
  QList<std::pair<std::int64_t, int>> progress;
  QMap<QString, QJsonObject> configs;  // probe folder -> its configuration, seen while it ran
  NodeConnectivityTester probe = tester();
  const NodeLatencies result = test::await(
      probe.test(liveNodes(120),
                 [&](std::int64_t id, int ms) {
                   // The callback runs while the batch's core is still up, which is the only time
                   // its folder, configuration and controller can be looked at.
                   progress.append({id, ms});
                   QString folder;
                   const QJsonObject config = currentProbeConfig(QStringLiteral("zelk-*-probe-*"), &folder);
                   EXPECT_FALSE(config.isEmpty()) << "one probe folder while a batch runs";
                   // It holds node credentials: for this user's eyes only.
                   const QString path = QDir::tempPath() + QLatin1Char('/') + folder;
                   const auto others = QFileDevice::ReadGroup | QFileDevice::WriteGroup |
                                       QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                       QFileDevice::WriteOther | QFileDevice::ExeOther;
                   EXPECT_FALSE(QFile::permissions(path) & others);
                   EXPECT_FALSE(QFile::permissions(path + QStringLiteral("/config.json")) & others);
                   // The first report from a folder triggers the controller checks, so they run
                   // once for each batch and not 120 times.
                   if (!configs.contains(folder)) {
                     // Its controller answers the tester alone: no other local
                     // program reconfigures it while it runs.
                     const QString controller =
                         config.value(QStringLiteral("external-controller")).toString();
                     const QByteArray secret = config.value(QStringLiteral("secret")).toString().toLatin1();
                     EXPECT_GE(secret.size(), 43);
                     for (const QByteArray& target : {QByteArray("/version"), QByteArray("/configs")}) {
                       EXPECT_EQ(controllerStatus(controller, target, {}), 401) << target.constData();
                       // The wrong token contains the right one, so a controller that merely
                       // searched for the secret inside the header would be caught too.
                       EXPECT_EQ(controllerStatus(controller, target, "not-" + secret), 401)
                           << target.constData();
                       EXPECT_EQ(controllerStatus(controller, target, secret), 200) << target.constData();
                     }
                   }
                   configs.insert(folder, config);
                 }),
      60000);
  ASSERT_EQ(result.size(), 120u);
  for (const auto& [id, ms] : result) EXPECT_GT(ms, 0) << id;
  EXPECT_EQ(progress.size(), 120);
  // 120 nodes split into 50, 50 and the remaining 20, in that order.
  EXPECT_EQ(startSizes(), QList<int>({50, 50, 20}));
  ASSERT_EQ(configs.size(), 3);
  // Sets drop duplicates, so a size of 3 after three insertions proves that no two cores shared a
  // controller address or a secret.
  QSet<QString> controllers;
  QSet<QString> secrets;
  for (const QJsonObject& config : configs) {
    controllers.insert(config.value(QStringLiteral("external-controller")).toString());
    secrets.insert(config.value(QStringLiteral("secret")).toString());
    // In Mihomo, mixed-port opens a local proxy listener. The probes go through the controller, so
    // the configuration must not open one.
    EXPECT_FALSE(config.contains(QStringLiteral("mixed-port")));
  }
  EXPECT_EQ(controllers.size(), 3);
  EXPECT_EQ(secrets.size(), 3);  // each core its own
  QSet<QString> folders;
  for (const auto& s : starts()) folders.insert(s.folder);
  EXPECT_EQ(folders.size(), 3);
  // Every delay test went through the node to the test URL.
  EXPECT_EQ(m_upstream.requestedTargets().size(), 120);
}

TEST_F(ConnectivityTest, ABatchOfRejectedLinksStartsNoCore) {
  QList<Node> nodes = liveNodes(3);
  for (Node& node : nodes) node.link = QStringLiteral("not a share link");
  QList<std::int64_t> reported;
  NodeConnectivityTester probe = tester();
  // Id and latency are packed into one number so that a single list checks both, along with the
  // order: id 2 with 0 ms gives 2000, and any other latency would shift it.
  const NodeLatencies result =
      test::await(probe.test(nodes, [&](std::int64_t id, int ms) { reported << id * 1000 + ms; }));
  EXPECT_EQ(result, (NodeLatencies{{1, 0}, {2, 0}, {3, 0}}));
  EXPECT_EQ(reported, QList<std::int64_t>({1000, 2000, 3000}));
  EXPECT_TRUE(starts().isEmpty());
}

TEST_F(ConnectivityTest, ANodeThatStopsItsCoreIsHalvedOutAndReportedOnce) {
  // By id, {1,2,3,4,5} fails and splits into {1,2} and {3,4,5}; {1,2} fails again and splits into
  // {1} and {2}. Node 1 then fails alone and gets 0, while 2, 3 and 5 are measured. Node 4 is left
  // out of every plan because its link is rejected.
  setFaults(QStringLiteral("fatal-fail-invalid"));
  QList<Node> nodes = liveNodes(5);
  nodes[0] = socksNode(1, QStringLiteral("fail.invalid"), 1080);
  nodes[3].link = QStringLiteral("garbage");  // rejected: reported, never planned
  QList<std::pair<std::int64_t, int>> progress;
  NodeConnectivityTester probe = tester();
  const NodeLatencies result = test::await(probe.test(nodes,
                                                      [&](std::int64_t id, int ms) {
                                                        progress.append({id, ms});
                                                      }),
                                           30000);
  EXPECT_EQ(result.at(1), 0);
  EXPECT_GT(result.at(2), 0);
  EXPECT_GT(result.at(3), 0);
  EXPECT_EQ(result.at(4), 0);
  EXPECT_GT(result.at(5), 0);
  // 5 (4 planned) fails; 2 fails; the lone bad node fails; then 1, then 3 (2 planned).
  EXPECT_EQ(startSizes(), QList<int>({4, 2, 1, 1, 2}));
  // Nodes 1 and 4 both belong to batches that are tried more than once, so a report made on each
  // attempt would show up here as a second entry.
  EXPECT_EQ(std::count(progress.begin(), progress.end(), std::pair<std::int64_t, int>(1, 0)), 1);
  EXPECT_EQ(std::count(progress.begin(), progress.end(), std::pair<std::int64_t, int>(4, 0)), 1);
  EXPECT_EQ(progress.size(), 5);
}

TEST_F(ConnectivityTest, ACoreThatEndsAtOnceExplainsWhy) {
  // A row sets either faults for the real core or a script that replaces it. An empty message
  // means that the expected text is picked by the row's name further down.
  const struct {
    const char* what;
    const char* faults;
    const char* script;  // a stand-in core instead of ours
    QString message;
  } rows[] = {
      {"silent_exit_gives_the_code", "exit-at-start=3", nullptr,
       QStringLiteral("真连接检测内核启动失败，退出码 3")},
      {"last_thirty_lines", nullptr,
       "i=1; while [ $i -le 40 ]; do echo \"line $i\"; echo; i=$((i+1)); done; exit 2", QString()},
      {"lines_of_both_channels_trimmed", nullptr, "echo '  out  '; echo err >&2; exit 1", QString()},
  };
  QStringList lastThirty;
  for (int i = 11; i <= 40; ++i) lastThirty << QStringLiteral("line %1").arg(i);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Called for every row, also for those without faults, so that the exit code set by the first
    // row does not carry over to the next.
    setFaults(QString::fromLatin1(row.faults));
    NodeConnectivityTester probe(row.script ? fakeCore(QString::fromLatin1(row.script)) : core(), probeUrl());
    try {
      // The batch is run directly because test() would turn a lone node's failed start into a
      // latency of 0, and the exception with its message would never be seen.
      test::await(probe.testBatch(*probe.executablePath, liveNodes(1), {}));
      ADD_FAILURE() << "no failure";
    } catch (const MihomoStartException& e) {
      if (!row.message.isEmpty()) {
        EXPECT_EQ(e.message(), row.message);
      } else if (QLatin1String(row.what) == QLatin1String("last_thirty_lines")) {
        EXPECT_EQ(e.message(), lastThirty.join(QLatin1Char('\n')));
      } else {
        // Standard output and standard error arrive through separate channels, so their order is
        // not fixed and both are accepted.
        EXPECT_TRUE(e.message() == QStringLiteral("out\nerr") || e.message() == QStringLiteral("err\nout"))
            << e.message().toStdString();
      }
    }
    // A failed start has to clean up after itself as well, and the check is made in each row so
    // that a leftover is traced to its case.
    EXPECT_EQ(leftovers(), QStringList());
  }
}

TEST_F(ConnectivityTest, ACoreThatPrintsGarbageOrNeverAnswersEndsCleanly) {
  FakeClock clock;
  const struct {
    const char* what;
    const char* script;
    const char* messageStart;
  } rows[] = {
      {"megabytes_of_invalid_utf8", "head -c 4000000 /dev/urandom; exit 5", ""},
      {"never_answers", "exec sleep 600", "真连接检测内核未就绪: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    NodeConnectivityTester probe(fakeCore(QString::fromLatin1(row.script)), probeUrl(), clock);
    auto run = SharedResult<NodeLatencies>::run(probe.testBatch(*probe.executablePath, liveNodes(2), {}));
    // Real processes, fake time: time moves only while nothing else is to be done.
    for (int i = 0; i < 400 && !run.isDone(); ++i) {
      test::waitUntil([&] { return run.isDone(); }, 20);
      // Each round first gives the real process a short while, then moves the fake clock by 100
      // ms. The 400 rounds allow up to 40 s of fake time for the tester to give up on a core that
      // never answers.
      clock.advance(100ms);
    }
    ASSERT_TRUE(run.isDone());
    try {
      run.get();
      ADD_FAILURE() << "no failure";
    } catch (const MihomoStartException& e) {
      EXPECT_TRUE(e.message().startsWith(QString::fromUtf8(row.messageStart))) << e.message().toStdString();
      EXPECT_LE(e.message().size(), 30 * 4200);
      // 29 line breaks mean at most 30 lines. Together with the length limit above, this keeps
      // megabytes of output from ending up in the message.
      EXPECT_LE(e.message().count(QLatin1Char('\n')), 29);
    }
    EXPECT_EQ(leftovers(), QStringList());
  }
}

// A cancel at any moment of a test: no probe core is left and none starts
// after it, the test returns at once with what it measured before, and
// nothing is reported after it. The nodes' upstream never answers, and each
// delay request waits 30 s (the core's longest): only the cancel ends the
// test before its first requests would.
TEST_F(ConnectivityTest, ACancelEndsEveryProbeCoreAndStartsNoOther) {
  test::SilentServer silent;
  const QString scriptStarts = test::sandboxRoot() + QStringLiteral("/script-starts.log");
  enum class When { beforeTheTest, whileTheCoreComesUp, withProbesInFlight, betweenBatches };
  const struct {
    const char* what;
    int liveNodes;    // answered at once, first in the list
    int silentNodes;  // never answered
    When when;
    int coreStarts;
  } rows[] = {
      {"before_the_test", 0, 3, When::beforeTheTest, 0},
      // A core that never answers its controller is no start failure to halve.
      {"while_the_core_comes_up", 0, 3, When::whileTheCoreComesUp, 1},
      {"with_probes_in_flight", 0, 60, When::withProbesInFlight, 1},
      {"between_batches", 50, 10, When::betweenBatches, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Both logs are removed so that the start counts below belong to this row alone.
    QFile::remove(m_startLog);
    QFile::remove(scriptStarts);
    QList<Node> nodes = liveNodes(row.liveNodes);
    for (int i = 0; i < row.silentNodes; ++i)
      nodes << socksNode(row.liveNodes + 1 + i, QStringLiteral("127.0.0.1"), silent.serverPort());
    const bool scripted = row.when == When::whileTheCoreComesUp;
    // The script notes its process id and then becomes sleep, so it counts as started but never
    // opens a controller. The tester is still waiting for it when the cancel comes.
    NodeConnectivityTester probe(
        scripted ? fakeCore(QStringLiteral("echo $$ >> '%1'\nexec sleep 600").arg(scriptStarts)) : core(),
        probeUrl());
    probe.timeout = Millis(30000);
    auto cancel = std::make_shared<CancelToken>();
    probe.cancel = cancel;
    int reported = 0;
    int reportedAfterCancel = 0;
    if (row.when == When::beforeTheTest) cancel->cancel();
    auto run = SharedResult<NodeLatencies>::run(probe.test(nodes, [&](std::int64_t, int) {
      // Anything reported once the token is cancelled is counted separately and must stay at zero.
      // The report that triggers the cancel is not among them, as it passes this check first.
      if (cancel->isCancelled()) {
        ++reportedAfterCancel;
        return;
      }
      // From inside the test, as the last node of the first batch is reported.
      if (++reported == row.liveNodes && row.when == When::betweenBatches) cancel->cancel();
    }));
    QStringList scriptPids;  // the stand-in keeps its pid through its exec
    const auto readScriptPids = [&] {
      QFile log(scriptStarts);
      scriptPids = log.open(QIODevice::ReadOnly)
                       ? QString::fromUtf8(log.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts)
                       : QStringList();
      return scriptPids;
    };
    if (row.when == When::whileTheCoreComesUp) {
      ASSERT_TRUE(test::waitUntil([&] { return readScriptPids().size() == 1; }));
    } else if (row.when == When::withProbesInFlight) {
      // Ten connections at the silent server prove that delay requests are really under way before
      // the cancel is sent.
      ASSERT_TRUE(test::waitUntil([&] { return silent.connections() >= 10; }));
    }
    // The batch case has already cancelled from inside the callback. For the case that cancelled
    // before the test, this is a second cancel of the same token.
    if (row.when != When::betweenBatches) cancel->cancel();
    ASSERT_TRUE(test::settle(run, 20000)) << "the test ran on after its cancel";

    const NodeLatencies result = run.get();
    // Only nodes measured before the cancel may appear: 50 in the batch case and none in the
    // others. An aborted request must be left out and not entered as 0.
    EXPECT_EQ(result.size(), std::size_t(row.liveNodes)) << "aborted delay requests measured nothing";
    for (const auto& [id, ms] : result) EXPECT_GT(ms, 0) << id;
    EXPECT_EQ(reportedAfterCancel, 0);
    EXPECT_EQ(leftovers(), QStringList());
    // Scripted cores are counted from the log they write themselves, the real core from the
    // fixture's log. The local name hides the fixture's method, hence the explicit this.
    const int starts = scripted ? int(readScriptPids().size()) : int(this->starts().size());
    EXPECT_EQ(starts, row.coreStarts);
    // On Linux a process keeps its /proc entry until its parent has collected it, so this asks for
    // the core to be reaped as well as killed. The list is empty in rows without a script.
    for (const QString& pid : std::as_const(scriptPids))
      EXPECT_FALSE(QFile::exists(QStringLiteral("/proc/") + pid)) << "stand-in core " << pid.toStdString();
  }
}

// A controller of the test's own that answers each request with a script.
class ScriptedController : public QTcpServer {
 public:
  // With an empty answer and closeAfter false, a request is recorded but gets no reply and its
  // connection stays open, which is how the time limit tests stall a client.
  explicit ScriptedController(QByteArray answer, bool closeAfter = true)
      : m_answer(std::move(answer)), m_closeAfter(closeAfter) {
    // Port 0 lets the system choose a free port, which the tests read back through serverPort().
    listen(QHostAddress::LocalHost, 0);
    connect(this, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* s = nextPendingConnection()) {
        // Each connection has its own buffer, shared with its handler, because a request head may
        // arrive in several reads.
        auto buffer = std::make_shared<QByteArray>();
        connect(s, &QTcpSocket::readyRead, s, [this, s, buffer] {
          buffer->append(s->readAll());
          const qsizetype end = buffer->indexOf("\r\n\r\n");
          // Nothing is recorded or answered until the blank line that ends the request head has
          // arrived.
          if (end < 0 || buffer->isEmpty()) return;
          requests << buffer->left(buffer->indexOf("\r\n"));
          buffer->clear();
          s->write(m_answer);
          if (m_closeAfter) s->disconnectFromHost();
        });
      }
    });
  }
  QList<QByteArray> requests;

 private:
  QByteArray m_answer;
  bool m_closeAfter;
};

// The length always matches the body. Rows that need broken or unusual framing write their
// response out by hand.
QByteArray answer(const QByteArray& status, const QByteArray& body) {
  return "HTTP/1.1 " + status +
         "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) +
         "\r\n\r\n" + body;
}

TEST(ProbeNodeDelay, ReadsOnlyAPositiveNumberOfAnOkObject) {
  // Each row that is not a usable measurement must give 0. The 504 row carries a valid delay, so
  // the status has to count before the body, and the huge body also holds a valid delay but is
  // refused for its size. The chunks of 6 and 7 bytes join to {"delay": 42}. The half-closed row
  // promises 100 bytes and sends 11, whereas a response without any length properly ends when the
  // connection closes.
  const struct {
    const char* what;
    QByteArray answer;
    int latency;
  } rows[] = {
      {"measured", answer("200 OK", R"({"delay": 153})"), 153},
      {"fraction_truncated", answer("200 OK", R"({"delay": 153.7})"), 153},
      {"zero", answer("200 OK", R"({"delay": 0})"), 0},
      {"negative", answer("200 OK", R"({"delay": -5})"), 0},
      {"huge", answer("200 OK", R"({"delay": 1e300})"), 0},
      {"beyond_int", answer("200 OK", R"({"delay": 4294967296})"), 0},
      {"text", answer("200 OK", R"({"delay": "153"})"), 0},
      {"null", answer("200 OK", R"({"delay": null})"), 0},
      {"not_an_object", answer("200 OK", "[153]"), 0},
      {"not_json", answer("200 OK", "<html>153</html>"), 0},
      {"failed_test",
       answer("503 Service Unavailable", R"({"message":"An error occurred in the delay test"})"), 0},
      {"timed_out_test", answer("504 Gateway Timeout", R"({"delay": 153})"), 0},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\n{\"dela\r\n7\r\ny\": 42}\r\n0\r\n\r\n", 42},
      {"until_close", "HTTP/1.1 200 OK\r\n\r\n{\"delay\": 77}", 77},
      {"half_closed", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"delay\": 9", 0},
      {"huge_head", "HTTP/1.1 200 OK\r\nX-Pad: " + QByteArray(40000, 'a') + "\r\n\r\n{}", 0},
      {"huge_body", answer("200 OK", R"({"delay": 5, "pad": ")" + QByteArray(3'000'000, 'a') + "\"}"), 0},
      {"not_http", "SSH-2.0-OpenSSH\r\n\r\n", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ScriptedController controller(row.answer);
    ProbeHttpClient client(Clock::system());
    const int ms = test::await(
        probeNodeDelay(client, controller.serverPort(), QStringLiteral("zelk-probe-7-0"),
                       QStringLiteral("http://probe.test:80/204?a=b c"), 8000ms, Clock::system()));
    EXPECT_EQ(ms, row.latency);
    // Exactly one request is expected even for the failing rows, so a bad answer must not be
    // retried.
    ASSERT_EQ(controller.requests.size(), 1);
    // The test URL is a query value here, so its own ":", "/", "?" and "=" must be escaped and the
    // space must become %20. Otherwise parts of it could be read as parameters of the controller's
    // request.
    EXPECT_EQ(
        controller.requests.first(),
        "GET /proxies/zelk-probe-7-0/delay?url=http%3A%2F%2Fprobe.test%3A80%2F204%3Fa%3Db%20c&timeout=8000 "
        "HTTP/1.1");
  }
}

TEST(ProbeNodeDelay, AStalledAnswerEndsAtItsLimits) {
  const struct {
    const char* what;
    QByteArray answer;
    // With a delay timeout of 8000 ms, a missing head ends the request after 9000 ms, one second
    // later than the core's own limit. Once a head has arrived, the body has 8000 ms.
    Millis endsAfter;
  } rows[] = {
      {"no_head", QByteArray(), 9000ms},
      {"stalled_body", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"delay\"", 8000ms},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ScriptedController controller(row.answer, false);
    FakeClock clock;
    ProbeHttpClient client(clock);
    auto run = SharedResult<int>::run(probeNodeDelay(client, controller.serverPort(), QStringLiteral("p"),
                                                     QStringLiteral("http://x/"), 8000ms, clock));
    ASSERT_TRUE(test::waitUntil([&] { return controller.requests.size() == 1; }));
    // What the controller sent has arrived once the client's timer is set
    // to the row's limit (the head's, or the body's after a head).
    ASSERT_TRUE(test::waitUntil([&] { return clock.nextDueIn() == row.endsAfter; }));
    // One millisecond before the limit the request must still be open, and draining the events
    // gives an early end the chance to show. The last millisecond then has to finish it, with 0
    // and not an exception.
    clock.advance(row.endsAfter - 1ms);
    test::drainEvents();
    EXPECT_FALSE(run.isDone());
    clock.advance(1ms);
    ASSERT_TRUE(test::settle(run));
    EXPECT_EQ(run.get(), 0);
  }
}

TEST(ProbeHttpClient, ClosingForciblyEndsOpenRequestsAtOnce) {
  ScriptedController controller(QByteArray(), false);
  FakeClock clock;
  ProbeHttpClient client(clock);
  auto run = SharedResult<ProbeHttpClient::Response>::run(
      client.get(controller.serverPort(), "/version", {1000ms, 1000ms, 1000ms}));
  // The request has to have reached the controller first, or the close would hit a client with
  // nothing open.
  ASSERT_TRUE(test::waitUntil([&] { return controller.requests.size() == 1; }));
  client.closeForcibly();
  // The fake clock is never advanced, so none of the three 1000 ms limits can expire. If the
  // request ends, the forced close ended it, and it must end as a failure and not as an empty
  // response.
  ASSERT_TRUE(test::settle(run, 1000));
  EXPECT_TRUE(run.isFailed());
}

}  // namespace
}  // namespace zelk
