#include "free_subscriptions/ip_browser/loopback_ip_browser_proxy.h"

#include <stdexcept>

#include <QHostAddress>
#include <QPointer>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>

#include "core/mihomo/loopback_proxy_credentials.h"

namespace zelk {

// One browser connection and, once its CONNECT is allowed, its upstream.
// It deletes itself when either side ends.
class TcpLoopbackIPBrowserProxy::Tunnel final : public QObject {
 public:
  Tunnel(TcpLoopbackIPBrowserProxy& proxy, QTcpSocket* browser)
      : QObject(&proxy),
        m_browser(browser),
        m_credentials(proxy.m_credentials),
        m_upstreamPort(proxy.m_upstreamPort),
        m_allowedHosts(proxy.m_allowedHosts),
        m_clock(proxy.m_clock),
        m_connected(proxy.m_connected) {
    browser->setParent(this);
    connect(browser, &QTcpSocket::readyRead, this, &Tunnel::readBrowser);
    connect(browser, &QTcpSocket::disconnected, this, &Tunnel::finish);
    connect(browser, &QTcpSocket::errorOccurred, this, &Tunnel::finish);
    readBrowser();
  }

  qsizetype waitingBytes() const { return m_stage == Stage::Connecting ? m_pending.size() : 0; }

 private:
  enum class Stage { BrowserHead, Connecting, UpstreamHead, Open, Done };

  void readBrowser() {
    if (m_stage == Stage::Done) return;
    const QByteArray bytes = m_browser->readAll();
    if (m_stage == Stage::Open || m_stage == Stage::UpstreamHead) {
      m_upstream->write(bytes);
      return;
    }
    // Bytes that came with or after the head, before the upstream is there,
    // follow the CONNECT to it.
    m_pending += bytes;
    if (m_stage == Stage::Connecting) {
      if (m_pending.size() > kWaitingBytesLimit) finish();
      return;
    }
    const qsizetype end = m_pending.indexOf("\r\n\r\n");
    if (end < 0) {
      if (m_pending.size() > kHeadLimit) finish();
      return;
    }
    if (end > kHeadLimit) {
      finish();
      return;
    }
    const QString head = QString::fromLatin1(m_pending.left(end));
    m_pending.remove(0, end + 4);
    if (m_pending.size() > kWaitingBytesLimit) {
      finish();
      return;
    }
    static const QRegularExpression connectLine(
        QStringLiteral("^CONNECT ([A-Za-z0-9.-]+):443 HTTP/1\\.[01]$"));
    const QRegularExpressionMatch match = connectLine.match(head.section(QStringLiteral("\r\n"), 0, 0));
    m_host = match.hasMatch() ? match.captured(1).toLower() : QString();
    if (m_host.isEmpty() || !m_allowedHosts.contains(m_host)) {
      m_browser->write("HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n");
      finish();
      return;
    }
    openUpstream();
  }

  void openUpstream() {
    m_stage = Stage::Connecting;
    m_upstream = new QTcpSocket(this);
    connect(m_upstream, &QTcpSocket::connected, this, &Tunnel::upstreamConnected);
    connect(m_upstream, &QTcpSocket::readyRead, this, &Tunnel::readUpstream);
    connect(m_upstream, &QTcpSocket::disconnected, this, &Tunnel::finish);
    connect(m_upstream, &QTcpSocket::errorOccurred, this, &Tunnel::finish);
    m_connectLimit = m_clock.createTimer();
    m_connectLimit->start(kUpstreamConnectLimit, false, [this] { finish(); });
    m_upstream->connectToHost(QHostAddress(QHostAddress::LocalHost), m_upstreamPort);
  }

  void upstreamConnected() {
    m_connectLimit.reset();
    m_stage = Stage::UpstreamHead;
    const QByteArray target = m_host.toLatin1() + ":443";
    m_upstream->write("CONNECT " + target + " HTTP/1.1\r\nHost: " + target +
                      "\r\nProxy-Authorization: Basic " + m_credentials + "\r\n\r\n" + m_pending);
    m_pending.clear();
  }

  void readUpstream() {
    if (m_stage == Stage::Done) return;
    const QByteArray bytes = m_upstream->readAll();
    if (m_stage == Stage::Open) {
      m_browser->write(bytes);
      return;
    }
    m_upstreamHead += bytes;
    const qsizetype end = m_upstreamHead.left(kHeadLimit).indexOf("\r\n\r\n");
    if (end < 0) {
      if (m_upstreamHead.size() > kHeadLimit) finish();
      return;
    }
    static const QRegularExpression established(QStringLiteral("^HTTP/1\\.[01] 200\\b"));
    if (!established.match(QString::fromLatin1(m_upstreamHead.left(end))).hasMatch()) {
      finish();
      return;
    }
    m_connected->insert(m_host);
    m_stage = Stage::Open;
    // The upstream's own answer goes to the browser, and whatever followed it.
    m_browser->write(m_upstreamHead);
    m_upstreamHead.clear();
  }

  void finish() {
    if (m_stage == Stage::Done) return;
    m_stage = Stage::Done;
    m_connectLimit.reset();
    if (m_upstream) {
      m_upstream->disconnect(this);
      m_upstream->abort();
    }
    // The browser socket outlives the tunnel until what was written to it
    // (the 403 reply, the upstream's last bytes) has gone out.
    QTcpSocket* browser = m_browser;
    browser->disconnect(this);
    browser->setParent(nullptr);
    connect(browser, &QTcpSocket::disconnected, browser, &QObject::deleteLater);
    connect(browser, &QTcpSocket::errorOccurred, browser, &QObject::deleteLater);
    browser->disconnectFromHost();
    if (browser->state() == QAbstractSocket::UnconnectedState) browser->deleteLater();
    deleteLater();
  }

  QTcpSocket* m_browser;
  QTcpSocket* m_upstream = nullptr;
  QByteArray m_credentials;
  quint16 m_upstreamPort;
  QStringList m_allowedHosts;
  Clock& m_clock;
  std::shared_ptr<std::set<QString>> m_connected;
  std::unique_ptr<Timer> m_connectLimit;
  Stage m_stage = Stage::BrowserHead;
  QByteArray m_pending;
  QByteArray m_upstreamHead;
  QString m_host;
};

TcpLoopbackIPBrowserProxy::TcpLoopbackIPBrowserProxy(QByteArray credentials, quint16 upstreamPort,
                                                     QStringList allowedHosts, Clock& clock)
    : m_credentials(std::move(credentials)),
      m_upstreamPort(upstreamPort),
      m_allowedHosts(std::move(allowedHosts)),
      m_clock(clock),
      m_server(new QTcpServer(this)) {}

TcpLoopbackIPBrowserProxy::~TcpLoopbackIPBrowserProxy() = default;

std::unique_ptr<TcpLoopbackIPBrowserProxy> TcpLoopbackIPBrowserProxy::start(const QString& password,
                                                                            quint16 upstreamPort,
                                                                            QStringList allowedHosts,
                                                                            Clock& clock) {
  const QByteArray credentials = (QByteArray(kLoopbackProxyUser) + ':' + password.toUtf8()).toBase64();
  std::unique_ptr<TcpLoopbackIPBrowserProxy> proxy(
      new TcpLoopbackIPBrowserProxy(credentials, upstreamPort, std::move(allowedHosts), clock));
  if (!proxy->m_server->listen(QHostAddress(QHostAddress::LocalHost), 0))
    throw std::runtime_error("The IP browser's proxy cannot listen");
  proxy->m_port = proxy->m_server->serverPort();
  connect(proxy->m_server, &QTcpServer::newConnection, proxy.get(), [p = proxy.get()] { p->accept(); });
  return proxy;
}

void TcpLoopbackIPBrowserProxy::accept() {
  while (QTcpSocket* socket = m_server->nextPendingConnection()) new Tunnel(*this, socket);
}

namespace {

QCoro::Task<bool> loopbackProxyConnectedTo(std::weak_ptr<std::set<QString>> connected, QString host) {
  const std::shared_ptr<std::set<QString>> hosts = connected.lock();
  co_return hosts && hosts->contains(host.toLower());
}

}  // namespace

NodeIPBrowserProxy TcpLoopbackIPBrowserProxy::browserProxy() const {
  std::weak_ptr<std::set<QString>> connected = m_connected;
  return NodeIPBrowserProxy{
      m_port, [connected](QString host) { return loopbackProxyConnectedTo(connected, std::move(host)); }};
}

QCoro::Task<> TcpLoopbackIPBrowserProxy::close() {
  m_server->close();
  co_return;
}

quint16 TcpLoopbackIPBrowserProxy::port() const { return m_port; }

bool TcpLoopbackIPBrowserProxy::wasRequested(const QString& host) const {
  return m_connected->contains(host.toLower());
}

qsizetype TcpLoopbackIPBrowserProxy::waitingBytes() const {
  qsizetype total = 0;
  for (const QObject* child : children()) {
    if (const auto* tunnel = dynamic_cast<const Tunnel*>(child)) total += tunnel->waitingBytes();
  }
  return total;
}

}  // namespace zelk
