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
#include "tests/support/task_runner.h"
#include "tests/support/test_env.h"
#include "tests/tools/core/test_peers.h"
#include "tests/tools/core/test_pki.h"

namespace zelk {
namespace {

QString browserProgram() { return test::binDir() + QStringLiteral("/zelk-ip-browser"); }

// Chromium's sandbox refuses to run as root; only then is it switched off,
// and only for the browser program.
QProcessEnvironment browserEnvironment() {
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  if (::geteuid() == 0)
    environment.insert(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"), QStringLiteral("1"));
  return environment;
}

QByteArray httpPage(const QByteArray& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
         QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Reads one request head from each connection and answers it with `answer`.
template <typename Answer>
void serveHeads(QTcpSocket* socket, Answer answer) {
  auto head = std::make_shared<QByteArray>();
  QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, head, answer] {
    head->append(socket->readAll());
    if (!head->contains("\r\n\r\n")) return;
    socket->write(answer(head->left(head->indexOf("\r\n"))));
    socket->disconnectFromHost();
  });
  QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
}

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
        serveHeads(socket, [this](const QByteArray& line) {
          requests << line;
          return line == "GET http://page.test/ HTTP/1.1" ? httpPage(page) : httpPage({});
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

// The page host's HTTPS server with a certificate of the test CA; it counts
// the requests it answered and the handshakes that failed.
class TlsPageServer : public QTcpServer {
 public:
  QByteArray page;
  int requests = 0;
  int refusedHandshakes = 0;
  explicit TlsPageServer(const test::TestPki& pki) : m_pki(pki) { listen(QHostAddress::LocalHost, 0); }

 protected:
  void incomingConnection(qintptr fd) override {
    auto* socket = new QSslSocket(this);
    socket->setSocketDescriptor(fd);
    socket->setLocalCertificate(m_pki.serverCert);
    socket->setPrivateKey(m_pki.serverKey);
    auto encrypted = std::make_shared<bool>(false);
    connect(socket, &QSslSocket::encrypted, socket, [encrypted] { *encrypted = true; });
    connect(socket, &QSslSocket::disconnected, this, [this, encrypted] {
      if (!*encrypted) ++refusedHandshakes;
    });
    serveHeads(socket, [this](const QByteArray& line) {
      ++requests;
      return line == "GET / HTTP/1.1" ? httpPage(page) : httpPage({});
    });
    socket->startServerEncryption();
  }

 private:
  const test::TestPki& m_pki;
};

// Trusts the test CA the way the system's browsers do: in the NSS database
// of the (test's own) home folder. The browser has no other way to trust it.
void trustInHome(const QByteArray& caPem) {
  const QString database = QDir::homePath() + QStringLiteral("/.pki/nssdb");
  ASSERT_TRUE(QDir().mkpath(database));
  const QString caFile = database + QStringLiteral("/test-ca.pem");
  QFile file(caFile);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(caPem);
  file.close();
  const QString target = QStringLiteral("sql:") + database;
  for (const QStringList& arguments :
       {QStringList{QStringLiteral("-N"), QStringLiteral("-d"), target, QStringLiteral("--empty-password")},
        QStringList{QStringLiteral("-A"), QStringLiteral("-d"), target, QStringLiteral("-n"),
                    QStringLiteral("zelk-test-ca"), QStringLiteral("-t"), QStringLiteral("C,,"),
                    QStringLiteral("-i"), caFile}}) {
    QProcess certutil;
    certutil.start(QStringLiteral("certutil"), arguments);
    ASSERT_TRUE(certutil.waitForFinished(30000));
    ASSERT_EQ(certutil.exitCode(), 0) << certutil.readAllStandardError().toStdString();
  }
}

bool processGone(const QString& pidFile) {
  QFile file(pidFile);
  if (!file.open(QIODevice::ReadOnly)) return false;
  const pid_t pid = static_cast<pid_t>(file.readAll().trimmed().toLongLong());
  return pid > 0 && ::kill(pid, 0) != 0;
}

QStringList leftBrowserFolders() {
  return QDir(QDir::tempPath()).entryList({QStringLiteral("zelk-ip-browser-*")}, QDir::Dirs);
}

const QByteArray kPing0Page =
    R"(<html><head><link rel="canonical" href="https://ping0.test/ip/8.8.4.4"></head>
<body><h1>8.8.4.4</h1>
<div class="line-iptype"><span class="label">IDC机房IP</span></div>
<div class="line-risk"><div class="riskcurrent"><span class="value">37%</span></div></div>
</body></html>)";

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

  auto making = ipBrowserProcessMaker(browserProgram(), Clock::system(), browserEnvironment())(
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
  TlsPageServer pageServer{pki};
  test::UpstreamProxy node{test::UpstreamProxy::Kind::HttpConnect, QStringLiteral("zelk"),
                           QString::fromLatin1(kPassword)};
  IPBrowserSettings settings;
  std::unique_ptr<TcpLoopbackIPBrowserProxy> proxy;

  void SetUp() override {
    pageServer.page = kPing0Page;
    node.redirect(QStringLiteral("ping0.test"), 443, pageServer.serverPort());
    settings.ping0Host = QStringLiteral("ping0.test");
    proxy = TcpLoopbackIPBrowserProxy::start(QString::fromLatin1(kPassword), node.listenPort(),
                                             settings.allowedHosts(), Clock::system());
  }
  ZelkNodeIPBrowser browser() {
    return ZelkNodeIPBrowser(
        Clock::system(), [s = settings] { return s; },
        ipBrowserProcessMaker(browserProgram(), Clock::system(), browserEnvironment()));
  }
};

TEST_F(IPBrowserLookupTest, ReadsTheVerdictOverTlsThroughTheLoopbackProxyAndTheNode) {
  trustInHome(pki.caPem);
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
  auto making = ipBrowserProcessMaker(browserProgram(), Clock::system(), browserEnvironment())(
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

    auto making = ipBrowserProcessMaker(script, clock, browserEnvironment())(data, QStringList());
    const QString pidFile = data + QStringLiteral("/pid");
    ASSERT_TRUE(test::waitUntil([&] { return QFileInfo(pidFile).size() > 0; })) << c.name;
    if (c.needsTime) {
      test::drainEvents();
      EXPECT_FALSE(making.isDone()) << c.name;
      clock.advance(ZelkNodeIPBrowser::kEnvironmentLimit);
    }
    ASSERT_TRUE(test::settle(making)) << c.name;
    EXPECT_TRUE(making.isFailed()) << c.name;
    EXPECT_TRUE(processGone(pidFile)) << c.name;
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

  auto making = ipBrowserProcessMaker(script, clock, browserEnvironment())(folder.path(), QStringList());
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
