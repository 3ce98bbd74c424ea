/*
 * Runs IP lookups for a node through a probe core, with a fake loopback proxy and a fake browser
 * in place of the real ones. The fake browser talks to the core's mixed port over real sockets,
 * and both fakes write what they saw into one shared LookupTrace that the test reads once the
 * lookup has ended. The tester is never handed the browser, so install() has to come before the
 * lookup and TearDown takes the browser out again. The tests cover when nothing may start, how the
 * core is protected, and what is cleaned up after a failure.
 */
#include <QTcpSocket>

#include <gtest/gtest.h>
#include <qcoro/qcoroabstractsocket.h>

#include "features/nodes/services/node_connectivity_tester.h"
#include "tests/features/nodes/services/node_probe_fixture.h"
#include "tests/tools/core/test_peers.h"

namespace zelk {
namespace {

using test::ProbeFixture;

// Sends each step's bytes on one connection and reads until the step's marker
// (or the connection ends); returns everything read.
QCoro::Task<QByteArray> converse(quint16 port, QList<std::pair<QByteArray, QByteArray>> steps) {
  QTcpSocket socket;
  socket.connectToHost(QHostAddress::LocalHost, port);
  auto connecting = qCoro(socket).waitForConnected(5000);
  const bool connected = co_await connecting;
  // This text matches none of the expected status lines, so a failed connection shows up in the
  // test's failure message.
  if (!connected) co_return QByteArray("not connected");
  QByteArray seen;
  for (const auto& [send, until] : steps) {
    socket.write(send);
    // The search starts where this step began; otherwise the blank line that ended the CONNECT
    // reply could satisfy a later step.
    const qsizetype from = seen.size();
    // The peer may close after a refusal, so the loop also ends with the connection and not only
    // at the marker.
    while (seen.indexOf(until, from) < 0 && socket.state() == QAbstractSocket::ConnectedState) {
      auto reading = qCoro(socket).waitForReadyRead(5000);
      const bool ready = co_await reading;
      seen += socket.readAll();
      // No data came within five seconds or the connection ended; what has arrived so far is still
      // returned.
      if (!ready) break;
    }
    // Picks up bytes still buffered when the loop ended, or never ran, because the connection was
    // closed.
    seen += socket.readAll();
  }
  co_return seen;
}

// What the fake loopback proxy and browser saw of one lookup.
struct LookupTrace {
  QString password;
  quint16 upstreamPort = 0;
  int proxiesStarted = 0;
  int proxiesClosed = 0;
  int lookups = 0;
  // Copied while the lookup runs, because the probe's files are expected to be gone afterwards.
  QJsonObject config;
  QByteArray withoutPassword;
  QByteArray withPassword;
};

class FakeLoopbackProxy final : public LoopbackIPBrowserProxy {
 public:
  explicit FakeLoopbackProxy(std::shared_ptr<LookupTrace> trace) : m_trace(std::move(trace)) {}
  // The fake opens no socket. 4321 only lets the browser check that it was handed this proxy.
  NodeIPBrowserProxy browserProxy() const override {
    return {4321, [](QString) -> QCoro::Task<bool> { co_return true; }};
  }
  QCoro::Task<> close() override {
    ++m_trace->proxiesClosed;
    co_return;
  }

 private:
  std::shared_ptr<LookupTrace> m_trace;
};

// Reads the probe configuration while the lookup runs, then talks to the
// probe core's mixed port itself: without the password, and with it through
// the node to the test's origin.
class FakeBrowser final : public NodeIPBrowser {
 public:
  FakeBrowser(std::shared_ptr<LookupTrace> trace, quint16 originPort,
              std::optional<NodeIPBrowserResult> answer)
      : m_trace(std::move(trace)), m_originPort(originPort), m_answer(std::move(answer)) {}

  QCoro::Task<std::optional<NodeIPBrowserResult>> lookup(NodeIPBrowserProxy proxy) override {
    ++m_trace->lookups;
    // EXPECT and not ASSERT, since a fatal assertion uses a plain return, which a coroutine does
    // not allow.
    EXPECT_EQ(proxy.port, 4321);
    m_trace->config = ProbeFixture::currentProbeConfig(QStringLiteral("zelk-ip-probe-*"));
    const auto mixed = static_cast<quint16>(m_trace->config.value(QStringLiteral("mixed-port")).toInt());
    const QByteArray target = QByteArray(test::kProbeHost) + ':' + QByteArray::number(m_originPort);
    // Ends without the blank line that closes the headers, so the password header can still be
    // added for the second attempt.
    const QByteArray connect = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
    auto refused = converse(mixed, {{connect + "\r\n", "\r\n\r\n"}});
    m_trace->withoutPassword = co_await refused;
    const QByteArray auth =
        "Proxy-Authorization: Basic " + ("zelk:" + m_trace->password).toUtf8().toBase64() + "\r\n";
    // The second step is sent inside the tunnel that the first one opened, so one reply text holds
    // both the proxy's 200 and the origin's 204.
    auto through = converse(mixed, {{connect + auth + "\r\n", "\r\n\r\n"},
                                    {"GET /204 HTTP/1.1\r\nHost: " + target + "\r\n\r\n", "HTTP/1.1 204"}});
    m_trace->withPassword = co_await through;
    // The scripted verdict is returned whatever the sockets saw; the test judges that from the
    // trace.
    co_return m_answer;
  }

 private:
  std::shared_ptr<LookupTrace> m_trace;
  quint16 m_originPort;
  std::optional<NodeIPBrowserResult> m_answer;
};

class IPLookupTest : public ProbeFixture {
 protected:
  void TearDown() override {
    uninstallIPBrowser();
    ProbeFixture::TearDown();
  }
  // Each start is counted before the failure is thrown, so a proxy that cannot listen still counts
  // as started. The callbacks share ownership of the trace. Leaving hasPages empty does not hold a
  // lookup back, as the tests that omit it show.
  void install(std::optional<NodeIPBrowserResult> answer, bool proxyFails = false,
               std::function<bool()> hasPages = {}) {
    installIPBrowser(
        {[trace = m_trace, proxyFails](
             QString password, quint16 upstream) -> QCoro::Task<std::unique_ptr<LoopbackIPBrowserProxy>> {
           trace->password = password;
           trace->upstreamPort = upstream;
           ++trace->proxiesStarted;
           if (proxyFails) throw std::runtime_error("cannot listen");
           co_return std::make_unique<FakeLoopbackProxy>(trace);
         },
         std::make_shared<FakeBrowser>(m_trace, m_origin.listenPort(), std::move(answer)), std::move(hasPages)});
  }
  NodeConnectivityTester tester() const {
    return NodeConnectivityTester(core(), QStringLiteral("http://x/"));
  }
  // The node points at the local SOCKS5 upstream, whose list of requested targets then proves what
  // went through the node.
  Node node() const { return socksNode(9, QStringLiteral("127.0.0.1"), m_upstream.listenPort()); }

  std::shared_ptr<LookupTrace> m_trace = std::make_shared<LookupTrace>();
  test::HttpTestServer m_origin;
  test::UpstreamProxy m_upstream{test::UpstreamProxy::Kind::Socks5};
};

TEST_F(IPLookupTest, WithoutABrowserAnswersNoneAndStartsNothing) {
  NodeConnectivityTester probe = tester();
  auto run = SharedResult<std::optional<NodeIPBrowserResult>>::run(probe.lookupIPInfo(node()));
  ASSERT_TRUE(run.isDone());  // at once, without an event loop turn
  EXPECT_FALSE(run.get());
  EXPECT_TRUE(starts().isEmpty());
}

// The pages are settings: while none is configured a lookup starts no probe
// core and no proxy, and once one is, the next lookup runs.
TEST_F(IPLookupTest, WithoutAConfiguredPageStartsNoProbeCore) {
  bool configured = false;
  const NodeIPBrowserResult verdict{QStringLiteral("home"), 5, QStringLiteral("ippure")};
  // Captured by reference, so the change below takes effect without installing the browser again.
  install(verdict, false, [&configured] { return configured; });
  NodeConnectivityTester probe = tester();
  auto run = SharedResult<std::optional<NodeIPBrowserResult>>::run(probe.lookupIPInfo(node()));
  // Already finished without an event loop turn, so there was nothing to wait for.
  ASSERT_TRUE(run.isDone());
  EXPECT_FALSE(run.get());
  EXPECT_TRUE(starts().isEmpty());
  EXPECT_EQ(m_trace->proxiesStarted, 0);

  configured = true;
  EXPECT_EQ(test::await(probe.lookupIPInfo(node()), 30000), verdict);
  EXPECT_EQ(starts().size(), 1);
}

TEST_F(IPLookupTest, RunsAPasswordProtectedProbeCoreForTheBrowser) {
  const NodeIPBrowserResult verdict{QStringLiteral("idc"), 37, QStringLiteral("ping0")};
  install(verdict);
  NodeConnectivityTester probe = tester();
  const std::optional<NodeIPBrowserResult> result = test::await(probe.lookupIPInfo(node()), 30000);
  EXPECT_EQ(result, verdict);

  EXPECT_EQ(m_trace->password.size(), 32);
  // These characters leave out the colon, which separates user and password in Basic credentials.
  EXPECT_FALSE(m_trace->password.contains(QRegularExpression(QStringLiteral("[^A-Za-z0-9_-]"))));
  const QJsonObject& config = m_trace->config;
  EXPECT_EQ(config.keys().size(), 13);
  // Its controller has a secret of its own, apart from the browser's password.
  const QString secret = config.value(QStringLiteral("secret")).toString();
  EXPECT_GE(secret.size(), 43);
  EXPECT_NE(secret, m_trace->password);
  EXPECT_EQ(config.value(QStringLiteral("bind-address")).toString(), QStringLiteral("127.0.0.1"));
  EXPECT_EQ(config.value(QStringLiteral("authentication")).toArray().first().toString(),
            QStringLiteral("zelk:") + m_trace->password);
  const int mixed = config.value(QStringLiteral("mixed-port")).toInt();
  // The loopback proxy must be told the core's mixed port as its upstream, and the controller has
  // to listen on a different one.
  EXPECT_EQ(mixed, m_trace->upstreamPort);
  EXPECT_NE(QStringLiteral("127.0.0.1:") + QString::number(mixed),
            config.value(QStringLiteral("external-controller")).toString());

  // 407 is the proxy asking for credentials, so the mixed port is closed to a client that lacks
  // the password.
  EXPECT_TRUE(m_trace->withoutPassword.startsWith("HTTP/1.1 407")) << m_trace->withoutPassword.toStdString();
  EXPECT_TRUE(m_trace->withPassword.startsWith("HTTP/1.1 200")) << m_trace->withPassword.toStdString();
  EXPECT_TRUE(m_trace->withPassword.contains("HTTP/1.1 204")) << m_trace->withPassword.toStdString();
  EXPECT_EQ(m_upstream.requestedTargets().size(), 1);  // the tunnel went through the node
  EXPECT_EQ(m_trace->proxiesClosed, 1);
  EXPECT_EQ(startSizes(), QList<int>({1}));
}

// The counts show how far each lookup got. Only the first row reaches the browser, and its proxy
// is closed once. When the proxy cannot start there is no proxy object to close, so that count
// stays at zero, as it does when the core exits or the link is rejected before a browser is asked.
TEST_F(IPLookupTest, EveryFailureAfterTheFolderGivesNoneAndCleansUp) {
  const struct {
    const char* what;
    const char* faults;
    bool proxyFails;
    bool rejected;
    int proxiesClosed;
    int lookups;
  } rows[] = {
      {"browser_finds_nothing", "", false, false, 1, 1},
      {"proxy_cannot_start", "", true, false, 0, 0},
      {"core_exits_at_once", "exit-at-start=4", false, false, 0, 0},
      {"link_rejected", "", false, true, 0, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    *m_trace = LookupTrace();
    setFaults(QString::fromLatin1(row.faults));
    install(std::nullopt, row.proxyFails);
    Node target = node();
    if (row.rejected) target.link = QStringLiteral("nonsense");
    NodeConnectivityTester probe = tester();
    EXPECT_FALSE(test::await(probe.lookupIPInfo(target), 30000));
    EXPECT_EQ(m_trace->proxiesClosed, row.proxiesClosed);
    EXPECT_EQ(m_trace->lookups, row.lookups);
    // Checked for every row, so a lookup that stops halfway must tidy up just as one that ran to
    // its end.
    EXPECT_EQ(leftovers(), QStringList());
  }
}

}  // namespace
}  // namespace zelk
