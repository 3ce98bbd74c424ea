#include <memory>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QTcpServer>
#include <QTcpSocket>

#include "core/base/fake_clock.h"
#include "free_subscriptions/ip_browser/loopback_ip_browser_proxy.h"
#include "tests/support/task_runner.h"

namespace zelk {
namespace {

const QByteArray kForbidden = "HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n";

// The node's authenticated proxy listener: it records what each connection
// sent, answers the CONNECT head with `answer` and then echoes in upper case.
class FakeUpstream {
 public:
  QByteArray answer = "HTTP/1.1 200 Connection established\r\n\r\n";
  std::vector<std::shared_ptr<QByteArray>> received;

  FakeUpstream() {
    m_server.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
      while (QTcpSocket* socket = m_server.nextPendingConnection()) {
        auto bytes = std::make_shared<QByteArray>();
        received.push_back(bytes);
        auto answered = std::make_shared<bool>(false);
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, bytes, answered] {
          const QByteArray chunk = socket->readAll();
          *bytes += chunk;
          if (*answered) {
            socket->write(chunk.toUpper());
          } else if (bytes->contains("\r\n\r\n")) {
            *answered = true;
            socket->write(answer);
          }
        });
      }
    });
  }
  quint16 port() const { return m_server.serverPort(); }

 private:
  QTcpServer m_server;
};

// A browser connection to the proxy; `bytes` holds all it got.
struct BrowserConnection {
  QTcpSocket socket;
  QByteArray bytes;
  bool closed = false;

  explicit BrowserConnection(quint16 port) {
    QObject::connect(&socket, &QTcpSocket::readyRead, [this] { bytes += socket.readAll(); });
    QObject::connect(&socket, &QTcpSocket::disconnected, [this] { closed = true; });
    socket.connectToHost(QHostAddress::LocalHost, port);
  }
  bool waitClosed() {
    return test::waitUntil([this] { return closed; });
  }
};

class LoopbackIPBrowserProxyTest : public ::testing::Test {
 protected:
  FakeClock clock;
  FakeUpstream upstream;
  std::unique_ptr<TcpLoopbackIPBrowserProxy> proxy =
      TcpLoopbackIPBrowserProxy::start(QStringLiteral("pw-1"), upstream.port(),
                                       {QStringLiteral("ip.page.test"), QStringLiteral("echo.test")}, clock);
};

TEST_F(LoopbackIPBrowserProxyTest, RefusesAnythingButAnAllowedConnectToPort443) {
  const char* heads[] = {
      "CONNECT other.test:443 HTTP/1.1\r\n\r\n",         // not on the list
      "CONNECT ip.page.test:80 HTTP/1.1\r\n\r\n",        // not port 443
      "connect ip.page.test:443 HTTP/1.1\r\n\r\n",       // method in lower case
      "GET http://ip.page.test/ HTTP/1.1\r\n\r\n",       // plain request
      "CONNECT ip.page.test:443 HTTP/2.0\r\n\r\n",       // another version
      "CONNECT ip.page.test.evil:443 HTTP/1.1\r\n\r\n",  // longer name
      "CONNECT ip.page.test:443 HTTP/1.1 \r\n\r\n",      // anything after the line
      "\x01\xff\xfe garbage\r\n\r\n",                    // not HTTP at all
  };
  for (const char* head : heads) {
    BrowserConnection browser(proxy->port());
    browser.socket.write(head);
    ASSERT_TRUE(browser.waitClosed()) << head;
    EXPECT_EQ(browser.bytes, kForbidden) << head;
  }
  EXPECT_TRUE(upstream.received.empty());
  EXPECT_FALSE(proxy->wasRequested(QStringLiteral("ip.page.test")));
}

TEST_F(LoopbackIPBrowserProxyTest, CarriesAnAllowedTunnelThroughTheNodeWithTheCredentials) {
  BrowserConnection browser(proxy->port());
  // The upper-case name is accepted and asked for in lower case; the bytes
  // after the head follow the CONNECT.
  browser.socket.write("CONNECT IP.Page.TEST:443 HTTP/1.1\r\nUser-Agent: x\r\n\r\nhello");
  ASSERT_TRUE(test::waitUntil([&] { return browser.bytes.size() >= 39; }));
  EXPECT_EQ(browser.bytes, "HTTP/1.1 200 Connection established\r\n\r\n");
  ASSERT_EQ(upstream.received.size(), 1u);
  // base64 of "zelk:pw-1"
  EXPECT_EQ(*upstream.received[0],
            "CONNECT ip.page.test:443 HTTP/1.1\r\nHost: ip.page.test:443\r\n"
            "Proxy-Authorization: Basic emVsazpwdy0x\r\n\r\nhello");
  EXPECT_TRUE(proxy->wasRequested(QStringLiteral("ip.page.test")));
  EXPECT_FALSE(proxy->wasRequested(QStringLiteral("echo.test")));
  const NodeIPBrowserProxy forBrowser = proxy->browserProxy();
  EXPECT_EQ(forBrowser.port, proxy->port());
  EXPECT_TRUE(test::await(forBrowser.wasRequested(QStringLiteral("IP.page.test"))));
  EXPECT_FALSE(test::await(forBrowser.wasRequested(QStringLiteral("echo.test"))));

  browser.bytes.clear();
  browser.socket.write("ping");
  ASSERT_TRUE(test::waitUntil([&] { return browser.bytes == "PING"; }));
}

TEST_F(LoopbackIPBrowserProxyTest, AnUpstreamRefusalClosesTheBrowserConnectionWithoutAReply) {
  struct Case {
    const char* name;
    QByteArray answer;
  } cases[] = {
      {"wrong credentials", "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"},
      {"head over the limit", "HTTP/1.1 200 OK\r\nX: " + QByteArray(9000, 'a') + "\r\n\r\n"},
      {"not HTTP", "SSH-2.0-x\r\n\r\n"},
  };
  for (const Case& c : cases) {
    upstream.answer = c.answer;
    BrowserConnection browser(proxy->port());
    browser.socket.write("CONNECT echo.test:443 HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(browser.waitClosed()) << c.name;
    EXPECT_TRUE(browser.bytes.isEmpty()) << c.name;
  }
  EXPECT_FALSE(proxy->wasRequested(QStringLiteral("echo.test")));
}

TEST_F(LoopbackIPBrowserProxyTest, ClosesWithoutAReplyOnAnOverlongHeadOrNoUpstream) {
  {
    BrowserConnection browser(proxy->port());
    browser.socket.write("CONNECT echo.test:443 HTTP/1.1\r\nX: " + QByteArray(9 * 1024, 'a') + "\r\n\r\n");
    ASSERT_TRUE(browser.waitClosed());
    EXPECT_TRUE(browser.bytes.isEmpty());
  }
  {
    // Never a blank line: closed once more than 8 KiB wait for one.
    BrowserConnection browser(proxy->port());
    browser.socket.write(QByteArray(8193, 'a'));
    ASSERT_TRUE(browser.waitClosed());
    EXPECT_TRUE(browser.bytes.isEmpty());
  }
  EXPECT_TRUE(upstream.received.empty());

  // Nothing listens on the upstream port any more.
  quint16 gone = 0;
  {
    QTcpServer closed;
    closed.listen(QHostAddress::LocalHost, 0);
    gone = closed.serverPort();
  }
  auto lonely =
      TcpLoopbackIPBrowserProxy::start(QStringLiteral("pw"), gone, {QStringLiteral("echo.test")}, clock);
  BrowserConnection browser(lonely->port());
  browser.socket.write("CONNECT echo.test:443 HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(browser.waitClosed());
  EXPECT_TRUE(browser.bytes.isEmpty());
}

// A listener on 127.0.0.1 whose accept queue is full: the kernel drops every
// further connection attempt, which then hangs as one to a silent host would.
class FullListener {
 public:
  FullListener() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(m_listener, 0);
    ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
    // The one connection a queue of length zero holds, never accepted.
    m_filler = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(m_filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  ~FullListener() {
    ::close(m_filler);
    ::close(m_listener);
  }
  quint16 port() const { return m_port; }

 private:
  int m_listener = -1;
  int m_filler = -1;
  quint16 m_port = 0;
};

TEST_F(LoopbackIPBrowserProxyTest, AnUpstreamThatDoesNotAnswerIsGivenUpAfterThreeSeconds) {
  FullListener silent;
  auto waiting = TcpLoopbackIPBrowserProxy::start(QStringLiteral("pw"), silent.port(),
                                                  {QStringLiteral("echo.test")}, clock);
  BrowserConnection browser(waiting->port());
  browser.socket.write("CONNECT echo.test:443 HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(test::waitUntil([this] { return clock.activeTimers() == 1; }));
  clock.advance(TcpLoopbackIPBrowserProxy::kUpstreamConnectLimit - Millis(1));
  test::drainEvents();
  EXPECT_FALSE(browser.closed);
  clock.advance(Millis(1));
  ASSERT_TRUE(browser.waitClosed());
  EXPECT_TRUE(browser.bytes.isEmpty());
}

TEST_F(LoopbackIPBrowserProxyTest, ABrowserThatSendsTooMuchWhileTheUpstreamConnectsIsClosed) {
  FullListener silent;
  auto waiting = TcpLoopbackIPBrowserProxy::start(QStringLiteral("pw"), silent.port(),
                                                  {QStringLiteral("echo.test")}, clock);
  BrowserConnection browser(waiting->port());
  browser.socket.write("CONNECT echo.test:443 HTTP/1.1\r\n\r\n" + QByteArray(1000, 'a'));
  ASSERT_TRUE(test::waitUntil([this] { return clock.activeTimers() == 1; }));
  browser.socket.write(QByteArray(TcpLoopbackIPBrowserProxy::kWaitingBytesLimit - 1000, 'b'));
  // Taken whole and held: up to the limit waits for the upstream.
  ASSERT_TRUE(test::waitUntil([&] {
    return waiting->waitingBytes() == TcpLoopbackIPBrowserProxy::kWaitingBytesLimit;
  })) << waiting->waitingBytes();
  EXPECT_FALSE(browser.closed);
  browser.socket.write("c");
  ASSERT_TRUE(browser.waitClosed());
  EXPECT_TRUE(browser.bytes.isEmpty());
}

TEST_F(LoopbackIPBrowserProxyTest, CloseStopsAcceptingButOpenTunnelsGoOn) {
  BrowserConnection open(proxy->port());
  open.socket.write("CONNECT echo.test:443 HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(test::waitUntil([&] { return !open.bytes.isEmpty(); }));
  test::await(proxy->close());
  BrowserConnection late(proxy->port());
  ASSERT_TRUE(test::waitUntil([&] { return late.socket.state() == QAbstractSocket::UnconnectedState; }));
  open.bytes.clear();
  open.socket.write("still");
  ASSERT_TRUE(test::waitUntil([&] { return open.bytes == "STILL"; }));
}

}  // namespace
}  // namespace zelk
