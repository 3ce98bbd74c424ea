// The browser program ("zelk-ip-browser" in bin/) as the lookup drives it:
// real pages through a real proxy, on the loopback interface only.
#include <csignal>
#include <memory>

#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include "core/base/fake_clock.h"
#include "free_subscriptions/ip_browser/loopback_ip_browser_proxy.h"
#include "free_subscriptions/ip_browser/process_ip_browser.h"
#include "tests/free_subscriptions/ip_browser/ip_page_peers.h"
#include "tests/support/task_runner.h"
#include "tests/support/test_env.h"
#include "tests/tools/core/test_peers.h"
#include "tests/tools/core/test_pki.h"

namespace zelk {
namespace {

QString browserProgram() { return test::binDir() + QStringLiteral("/zelk-ip-browser"); }

// A plain HTTP proxy that is also the whole web: it serves `page` for
// "http://page.test/" and an empty answer for anything else, and keeps every
// request line it was asked.
class PageProxy : public QTcpServer {
 public:
  QByteArray page;
  QList<QByteArray> requests;
  PageProxy() {
    listen(QHostAddress::LocalHost, 0);
    connect(this, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* socket = nextPendingConnection()) {
        test::serveHeads(socket, [this](const QByteArray& line) {
          requests << line;
          return line == "GET http://page.test/ HTTP/1.1" ? test::httpPage(page) : test::httpPage({});
        });
      }
    });
  }
};

// An address that must never be reached straight from the browser.
class Listener : public QTcpServer {
 public:
  int connections = 0;
  Listener() {
    listen(QHostAddress::LocalHost, 0);
    connect(this, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* socket = nextPendingConnection()) {
        ++connections;
        socket->deleteLater();
      }
    });
  }
};

bool processGone(const QString& pidFile) {
  QFile file(pidFile);
  if (!file.open(QIODevice::ReadOnly)) return false;
  const pid_t pid = static_cast<pid_t>(file.readAll().trimmed().toLongLong());
  return pid > 0 && ::kill(pid, 0) != 0;
}

QStringList leftBrowserFolders() {
  return QDir(QDir::tempPath()).entryList({QStringLiteral("zelk-ip-browser-*")}, QDir::Dirs);
}

class IPBrowserProgramTest : public ::testing::Test {
 protected:
  QTemporaryDir folder;
};

TEST_F(IPBrowserProgramTest, LoadsPagesOnlyThroughItsProxyAndAnswersScripts) {
  PageProxy proxy;
  Listener direct;
  const QByteArray leak = "http://127.0.0.1:" + QByteArray::number(direct.serverPort()) + "/leak";
  proxy.page = "<html><body><h1>203.0.113.9</h1><script>fetch('" + leak +
               "', {mode: 'no-cors'}).catch(function () {});</script></body></html>";

  auto making = ipBrowserProcessMaker(browserProgram(), Clock::system(), test::browserEnvironment())(
      folder.path(), ZelkNodeIPBrowser::browserArguments(proxy.serverPort()));
  ASSERT_TRUE(test::settle(making));
  const std::shared_ptr<IPBrowserEnvironment> browser = making.get();
  auto starting = browser->startView(QUrl(QStringLiteral("http://page.test/")));
  ASSERT_TRUE(test::settle(starting));
  const std::shared_ptr<IPBrowserView> view = starting.get();

  // The page's own request to a loopback address went to the proxy too: it
  // ran after the heading was in the document.
  ASSERT_TRUE(test::waitUntil([&] { return proxy.requests.contains("GET " + leak + " HTTP/1.1"); }));
  EXPECT_EQ(direct.connections, 0);
  const struct {
    QString script;
    std::optional<QString> value;
  } cases[] = {
      {QStringLiteral("document.querySelector('h1').textContent + ' ' + location.hostname"),
       QStringLiteral("203.0.113.9 page.test")},
      {QStringLiteral("1 + 1"), std::nullopt},         // not text
      {QStringLiteral("no_such_name"), std::nullopt},  // throws
  };
  for (const auto& c : cases) {
    auto evaluating = view->evaluate(c.script);
    ASSERT_TRUE(test::settle(evaluating)) << c.script.toStdString();
    EXPECT_EQ(evaluating.get(), c.value) << c.script.toStdString();
  }

  auto closing = view->dispose();
  ASSERT_TRUE(test::settle(closing));
  EXPECT_FALSE(closing.isFailed());
  auto afterClose = view->evaluate(QStringLiteral("'x'"));
  ASSERT_TRUE(test::settle(afterClose));
  EXPECT_TRUE(afterClose.isFailed());
  auto ending = browser->dispose();
  ASSERT_TRUE(test::settle(ending));
  EXPECT_FALSE(ending.isFailed());
}

class IPBrowserLookupTest : public IPBrowserProgramTest {
 protected:
  static constexpr char kPassword[] = "lookup-password-0123456789abcdef";
  test::TestPki pki = test::makeTestPki(QStringLiteral("ping0.test"));
  test::TlsPageServer pageServer{pki};
  test::UpstreamProxy node{test::UpstreamProxy::Kind::HttpConnect, QStringLiteral("zelk"),
                           QString::fromLatin1(kPassword)};
  IPBrowserSettings settings;
  std::unique_ptr<TcpLoopbackIPBrowserProxy> proxy;

  void SetUp() override {
    pageServer.page = test::kPing0TestPage;
    node.redirect(QStringLiteral("ping0.test"), 443, pageServer.serverPort());
    settings.ping0Host = QStringLiteral("ping0.test");
    proxy = TcpLoopbackIPBrowserProxy::start(QString::fromLatin1(kPassword), node.listenPort(),
                                             settings.allowedHosts(), Clock::system());
  }
  ZelkNodeIPBrowser browser() {
    return ZelkNodeIPBrowser(
        Clock::system(), [s = settings] { return s; },
        ipBrowserProcessMaker(browserProgram(), Clock::system(), test::browserEnvironment()));
  }
};

TEST_F(IPBrowserLookupTest, ReadsTheVerdictOverTlsThroughTheLoopbackProxyAndTheNode) {
  test::trustInHome(pki.caPem);
  ZelkNodeIPBrowser lookup = browser();
  const std::optional<NodeIPBrowserResult> result = test::await(lookup.lookup(proxy->browserProxy()));
  EXPECT_EQ(result, (NodeIPBrowserResult{QStringLiteral("idc"), 37, QStringLiteral("ping0")}));
  EXPECT_TRUE(proxy->wasRequested(QStringLiteral("ping0.test")));
  EXPECT_TRUE(node.requestedTargets().contains(QStringLiteral("ping0.test:443")));
  EXPECT_EQ(node.authFailures(), 0);
  EXPECT_GE(pageServer.requests, 1);
  EXPECT_TRUE(leftBrowserFolders().isEmpty());
}

TEST_F(IPBrowserLookupTest, NeverAcceptsACertificateItDoesNotTrust) {
  auto making = ipBrowserProcessMaker(browserProgram(), Clock::system(), test::browserEnvironment())(
      folder.path(), ZelkNodeIPBrowser::browserArguments(proxy->port()));
  ASSERT_TRUE(test::settle(making));
  const std::shared_ptr<IPBrowserEnvironment> environment = making.get();
  auto starting = environment->startView(QUrl(QStringLiteral("https://ping0.test/")));
  ASSERT_TRUE(test::settle(starting));
  // The tunnel is made, the handshake refused, and the page never asked for.
  ASSERT_TRUE(test::waitUntil([&] { return pageServer.refusedHandshakes > 0; }));
  EXPECT_TRUE(proxy->wasRequested(QStringLiteral("ping0.test")));
  EXPECT_EQ(pageServer.requests, 0);
  auto ending = environment->dispose();
  EXPECT_TRUE(test::settle(ending));
}

// Programs that break the protocol: each start fails and leaves no process.
TEST_F(IPBrowserProgramTest, EndsABrowserThatNeverStartsFloodsOrDies) {
  const struct {
    const char* name;
    const char* body;
    bool needsTime;
  } cases[] = {
      {"silent", "exec sleep 600", true},
      {"flood", "exec cat /dev/zero", false},
      {"dies", "exit 3", false},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    const QString script = folder.filePath(QString::fromLatin1(c.name));
    QFile file(script);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray("#!/bin/sh\ndir=${1#--data-folder=}\necho $$ > \"$dir/pid\"\n") + c.body + "\n");
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QString data = folder.filePath(QString::fromLatin1(c.name) + QStringLiteral("-data"));
    ASSERT_TRUE(QDir().mkpath(data));

    auto making = ipBrowserProcessMaker(script, clock, test::browserEnvironment())(data, QStringList());
    const QString pidFile = data + QStringLiteral("/pid");
    ASSERT_TRUE(test::waitUntil([&] { return QFileInfo(pidFile).size() > 0; })) << c.name;
    if (c.needsTime) {
      test::drainEvents();
      EXPECT_FALSE(making.isDone()) << c.name;
      clock.advance(ZelkNodeIPBrowser::kEnvironmentLimit);
    }
    ASSERT_TRUE(test::settle(making)) << c.name;
    EXPECT_TRUE(making.isFailed()) << c.name;
    // The browser is ended without blocking the event loop: it goes a few turns later.
    EXPECT_TRUE(test::waitUntil([&] { return processGone(pidFile); })) << c.name;
  }
}

TEST_F(IPBrowserProgramTest, KillsABrowserThatDoesNotEndWhenDisposed) {
  FakeClock clock;
  const QString script = folder.filePath(QStringLiteral("stubborn"));
  QFile file(script);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(
      "#!/bin/sh\ndir=${1#--data-folder=}\necho $$ > \"$dir/pid\"\necho '{\"ready\":true}'\n"
      "trap '' TERM\nexec sleep 600\n");
  file.close();
  file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

  auto making =
      ipBrowserProcessMaker(script, clock, test::browserEnvironment())(folder.path(), QStringList());
  ASSERT_TRUE(test::settle(making));
  const std::shared_ptr<IPBrowserEnvironment> environment = making.get();
  auto ending = environment->dispose();
  test::drainEvents();
  EXPECT_FALSE(ending.isDone());  // it ignores the end of its input
  clock.advance(Millis(2000));
  ASSERT_TRUE(test::settle(ending));
  EXPECT_TRUE(processGone(folder.filePath(QStringLiteral("pid"))));
}

}  // namespace
}  // namespace zelk
